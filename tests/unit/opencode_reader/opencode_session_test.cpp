/*
 * Checks how an OpenCode report in JSON becomes turns with a prompt, a response, model calls, tool
 * calls and times. Small builders make the messages, `report` wraps them, and `parse` writes the
 * result out as text and runs the parser on it. Messages come in two shapes: one with `info` and
 * `parts`, and a flat one with `type` and `content`. Where a JSON value cannot hold the input,
 * such as repeated keys or trailing characters, the tests write the text by hand.
 */
#include "coding_agents/agents/opencode/opencode_session.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "coding_agents/agents/hook_hub.hpp"

using namespace torvel::coding_agents;
using namespace torvel::coding_agents::agents::opencode;
using Json = nlohmann::json;

namespace {

Json user(const std::string& id, std::int64_t created, Json parts) {
  return {{"info", {{"id", id}, {"role", "user"}, {"time", {{"created", created}}}}}, {"parts", std::move(parts)}};
}
// Keys in `extra` add to or replace the base ones, which is how a part becomes synthetic or
// ignored.
Json text_part(const std::string& text, Json extra = Json::object()) {
  Json p = {{"type", "text"}, {"text", text}};
  p.update(extra);
  return p;
}
Json assistant(const std::string& id, const std::string& parent, std::int64_t created, std::int64_t completed,
               Json parts, Json extra = Json::object()) {
  Json info = {{"id", id},
               {"role", "assistant"},
               {"parentID", parent},
               {"providerID", "fake"},
               {"modelID", "m1"},
               {"time", {{"created", created}, {"completed", completed}}}};
  // Replaces whole top-level keys and merges nothing below them: a null providerID overwrites
  // "fake", and a `time` in `extra` would drop both times set above.
  info.update(extra);
  if (parts.is_null()) parts = Json::array();  // `{}` in a call
  return {{"info", std::move(info)}, {"parts", std::move(parts)}};
}
Json report(Json messages, Json extra = Json::object()) {
  Json r = {{"session_id", "ses_1"}, {"messages", std::move(messages)}};
  r.update(extra);
  return r;
}
// A failure records the whole error chain and is then thrown on, as there is no session to return
// and the calling test cannot continue.
CapturedSession parse(const Json& r) {
  try {
    return parse_opencode_session(r.dump());
  } catch (const torvel::base::Error& e) {
    ADD_FAILURE() << e.format_chain();
    throw;
  }
}
Timestamp ms(std::int64_t v) { return *Timestamp::from_unix_millis(v); }

// The part of a turn that grouping decides, with calls and tools reduced to their ids. The
// defaulted == compares the lists in order, so a call in the wrong place fails too.
struct TurnSummary {
  std::string id;
  std::string prompt;
  std::optional<std::string> response;
  std::vector<std::string> calls;
  std::vector<std::string> tools;
  bool operator==(const TurnSummary&) const = default;
};
std::vector<TurnSummary> summary(const CapturedSession& s) {
  std::vector<TurnSummary> out;
  for (const auto& t : s.turns) {
    TurnSummary ts{t.id, t.prompt, t.response, {}, {}};
    for (const auto& c : t.llm_calls) ts.calls.push_back(c.id);
    for (const auto& c : t.tool_calls) ts.tools.push_back(c.id);
    out.push_back(std::move(ts));
  }
  return out;
}
// GoogleTest finds this by argument-dependent lookup, so it has to stay in TurnSummary's
// namespace. It prints only counts of calls and tools; a mismatch in ids alone shows equal
// numbers.
void PrintTo(const TurnSummary& t, std::ostream* os) {
  *os << t.id << " prompt=" << t.prompt << " response=" << t.response.value_or("<none>") << " calls=" << t.calls.size()
      << " tools=" << t.tools.size();
}

}  // namespace

TEST(OpenCodeSession, TurnGrouping) {
  // Holds two calls, c1 and c2, and no text. It cannot answer the question by itself, but its
  // calls belong to the turn once a later answer arrives.
  const Json tool_step = assistant("a1", "u1", 20, 30,
                                   {{{"type", "step-start"}},
                                    {{"type", "tool"}, {"callID", "c1"}, {"tool", "bash"}},
                                    {{"type", "tool"}, {"callID", "c2"}, {"tool", "read"}}},
                                   {{"finish", "tool-calls"}});
  struct Case {
    const char* name;
    Json messages;
    std::vector<TurnSummary> expected;
  };
  // In these cases a turn needs a prompt with visible text and an answer that has text and did not
  // fail. Prompt parts "  a  ", " " and " b " are trimmed, the blank one is dropped and the rest
  // joined as "a\nb". The synthetic question u2 opens no turn, so its answer a2 joins u1's turn
  // and replaces the response "one". Creation times that tie keep the listed order. Flat messages
  // name no parent, so fa at 30 goes to fu2 at 20, not to fu1 at 10.
  const Case cases[] = {
      {"one answer",
       {user("u1", 10, {text_part("hi")}), assistant("a1", "u1", 20, 30, {text_part("hello")})},
       {{"u1", "hi", "hello", {"a1"}, {}}}},
      {"no answer", {user("u1", 10, {text_part("hi")})}, {}},
      {"tool-calls step alone",
       {user("u1", 10, {text_part("hi")}), assistant("a1", "u1", 20, 30, {}, {{"finish", "tool-calls"}})},
       {}},
      {"tool step then answer",
       {user("u1", 10, {text_part("hi")}), tool_step,
        assistant("a2", "u1", 40, 50, {text_part("done")}, {{"finish", "stop"}})},
       {{"u1", "hi", "done", {"a1", "a2"}, {"c1", "c2"}}}},
      {"later answer wins",
       {user("u1", 10, {text_part("hi")}), assistant("a1", "u1", 20, 30, {text_part("one")}),
        assistant("a2", "u1", 40, 50, {text_part("two")})},
       {{"u1", "hi", "two", {"a1", "a2"}, {}}}},
      {"failed answer gives no response",
       {user("u1", 10, {text_part("hi")}), assistant("a1", "u1", 20, 30, {text_part("x")}, {{"error", {{"m", 1}}}})},
       {}},
      {"null error is no error",
       {user("u1", 10, {text_part("hi")}), assistant("a1", "u1", 20, 30, {text_part("x")}, {{"error", nullptr}})},
       {{"u1", "hi", "x", {"a1"}, {}}}},
      {"synthetic user message continues the last turn",
       {user("u1", 10, {text_part("hi")}), assistant("a1", "u1", 20, 30, {text_part("one")}),
        user("u2", 40, {text_part("  ", {{"synthetic", true}})}), assistant("a2", "u2", 50, 60, {text_part("two")})},
       {{"u1", "hi", "two", {"a1", "a2"}, {}}}},
      {"synthetic first message starts nothing",
       {user("u0", 5, {text_part("auto", {{"synthetic", true}})}), assistant("a0", "u0", 6, 7, {text_part("x")})},
       {}},
      {"blank and ignored prompt parts",
       {user("u1", 10, {text_part("  "), text_part("x", {{"ignored", true}})}),
        assistant("a1", "u1", 20, 30, {text_part("y")})},
       {}},
      {"prompt parts trimmed and joined",
       {user("u1", 10, {text_part("  a  "), text_part(" "), text_part(" b ")}),
        assistant("a1", "u1", 20, 30, {text_part(" r ", {{"synthetic", true}}), text_part("s", {{"ignored", true}})})},
       {{"u1", "a\nb", "r", {"a1"}, {}}}},
      {"summary left out",
       {user("u1", 10, {text_part("hi")}), assistant("a1", "u1", 20, 30, {text_part("one")}),
        assistant("a2", "u1", 40, 50, {text_part("sum")}, {{"summary", true}})},
       {{"u1", "hi", "one", {"a1"}, {}}}},
      {"out of order by creation time",
       {assistant("a1", "u1", 20, 30, {text_part("late")}), user("u1", 10, {text_part("hi")})},
       {{"u1", "hi", "late", {"a1"}, {}}}},
      {"answer created before its question finds no turn",
       {assistant("a1", "u1", 10, 30, {text_part("x")}), user("u1", 10, {text_part("hi")})},
       {}},
      {"not objects passed over",
       {"text", 5, user("u1", 10, {text_part("hi")}), assistant("a1", "u1", 20, 30, {text_part("y")})},
       {{"u1", "hi", "y", {"a1"}, {}}}},
      {"flat messages take the latest user in creation order",
       {{{"type", "assistant"}, {"id", "fa"}, {"time", {{"created", 30}}}, {"content", {{{"type", "text"}, {"text", "B"}}}}},
        {{"type", "user"}, {"id", "fu2"}, {"text", "second"}, {"time", {{"created", 20}}}},
        {{"type", "user"}, {"id", "fu1"}, {"text", "first"}, {"time", {{"created", 10}}}},
        {{"type", "system"}, {"id", "x"}}},
       {{"fu2", "second", "B", {"fa"}, {}}}},
      {"flat null error fails the answer",
       {{{"type", "user"}, {"id", "fu"}, {"text", "q"}},
        {{"type", "assistant"}, {"id", "fa"}, {"error", nullptr}, {"content", {{{"type", "text"}, {"text", "B"}}}}}},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(parse(report(c.messages))), c.expected) << c.name;
  }
}

TEST(OpenCodeSession, CallsToolsAndTimes) {
  // a0 is listed after a1 but created earlier, 500 against 2000, so it must come first in the
  // turn. The tool parts after c1 each lack an id, a name or a usable state.
  const Json messages = {
      {{"info", {{"id", "u1"}, {"role", "user"}}}, {"parts", {text_part("hi")}}},  // undated: epoch
      assistant("a1", "u1", 2000, 3000,
                {{{"type", "tool"}, {"callID", "c1"}, {"tool", "bash"}, {"messageID", "a1"},
                  {"state", {{"status", "completed"}, {"input", {{"command", "ls"}}}, {"output", "x"},
                             {"time", {{"start", 1000}, {"end", 400}}}}}},
                 {{"type", "tool"}, {"name", "read"},
                  {"state", {{"status", "Completed"}, {"error", {{"e", 1}}},
                             {"time", {{"start", "nope"}, {"created", 5}, {"end", "2025-01-01 10:00:00+02:00"}}}}}},
                 {{"type", "tool"}, {"state", {{"status", "running"}, {"time", {{"created", 7}}}}}},
                 {{"type", "tool"}, {"callId", "c4"}, {"state", "weird"}},
                 text_part("ok")},
                {{"tokens", {{"input", 10.9}, {"output", 5}, {"reasoning", 2}, {"cache", {{"read", -3}, {"write", 1e30}}}}}}),
      assistant("a0", "u1", 500, 700, {}, {{"finish", "tool-calls"}, {"providerID", nullptr}, {"modelID", nullptr}}),
  };
  const CapturedSession s = parse(report(messages));
  ASSERT_EQ(s.turns.size(), 1u);
  const CapturedTurn& t = s.turns[0];
  EXPECT_EQ(t.started_at, Timestamp{});
  EXPECT_EQ(t.ended_at, ms(3000));
  ASSERT_EQ(t.llm_calls.size(), 2u);
  EXPECT_EQ(t.llm_calls[0].id, "a0");
  EXPECT_EQ(t.llm_calls[0].provider, "unknown");
  EXPECT_EQ(t.llm_calls[0].model, "unknown");
  const CodingAgentLlmCall& c = t.llm_calls[1];
  EXPECT_EQ(std::tie(c.provider, c.model), std::make_tuple(std::string("fake"), std::string("m1")));
  // Counts are cut and clamped to the unsigned 64-bit range: 10.9 gives 10, output 5 plus
  // reasoning 2 gives 7, -3 gives 0, and 1e30 gives the maximum, 2^64 - 1.
  EXPECT_EQ(c.input_tokens, 10u);
  EXPECT_EQ(c.output_tokens, 7u);
  EXPECT_EQ(c.cache_read_tokens, 0u);
  EXPECT_EQ(c.cache_creation_tokens, 18446744073709551615u);
  EXPECT_EQ(std::tie(c.started_at, c.ended_at), std::make_tuple(ms(2000), ms(3000)));

  ASSERT_EQ(t.tool_calls.size(), 4u);
  const auto& t0 = t.tool_calls[0];
  EXPECT_EQ(t0.id, "c1");
  EXPECT_EQ(t0.name, "bash");
  EXPECT_EQ(t0.status, ToolCallStatus::Succeeded);
  EXPECT_EQ(t0.model_call_id, "a1");
  // The part names its message in `messageID`, which makes the link exact. The next tool has no
  // such key and is tied only to the turn.
  EXPECT_EQ(t0.association, ToolCallAssociation::Exact);
  EXPECT_EQ(t0.arguments, Json({{"command", "ls"}}));
  EXPECT_EQ(t0.output, Json("x"));
  EXPECT_EQ(t0.duration_ms, 0u);  // end before start
  EXPECT_EQ(std::tie(t0.started_at, t0.ended_at), std::make_tuple(std::optional(ms(1000)), std::optional(ms(400))));
  EXPECT_EQ(t0.timestamp_quality, TimestampQuality::Exact);

  const auto& t1 = t.tool_calls[1];
  // Without a call id, one is made from the message id and a position counted from 0, so the
  // second tool of a1 gets a1:tool:1 and the third a1:tool:2.
  EXPECT_EQ(t1.id, "a1:tool:1");
  EXPECT_EQ(t1.name, "read");
  // Status words are matched with their case: "Completed" is not "completed".
  EXPECT_EQ(t1.status, ToolCallStatus::Unknown);
  EXPECT_EQ(t1.error, R"({"e":1})");
  EXPECT_EQ(t1.association, ToolCallAssociation::Turn);
  EXPECT_EQ(t1.started_at, std::nullopt);  // an unusable start hides `created`
  // 10:00 at +02:00 is 08:00 UTC, which is 1735718400 seconds after the epoch; a time given as
  // text ends up in milliseconds like a numeric one.
  EXPECT_EQ(t1.ended_at, ms(1735718400000));
  // A duration needs both ends, and the start is unusable here. The quality is still Exact, as the
  // end could be read.
  EXPECT_EQ(t1.duration_ms, std::nullopt);
  EXPECT_EQ(t1.timestamp_quality, TimestampQuality::Exact);

  EXPECT_EQ(t.tool_calls[2].id, "a1:tool:2");
  EXPECT_EQ(t.tool_calls[2].name, "unknown");
  EXPECT_EQ(t.tool_calls[2].status, ToolCallStatus::Running);
  EXPECT_EQ(t.tool_calls[2].started_at, ms(7));
  EXPECT_EQ(t.tool_calls[3].id, "c4");
  // A state that is plain text gives neither a known status nor times, so the quality is Unknown
  // as well.
  EXPECT_EQ(t.tool_calls[3].status, ToolCallStatus::Unknown);
  EXPECT_EQ(t.tool_calls[3].timestamp_quality, TimestampQuality::Unknown);
}

// The flat shape is more lenient with bad values: the text "bad" as input tokens counts as 0,
// while a null count in the other shape fails the whole report.
TEST(OpenCodeSession, FlatToolItems) {
  const Json messages = {
      {{"type", "user"}, {"id", "u"}, {"text", "q"}, {"time", {{"created", 1}}}},
      {{"type", "assistant"},
       {"id", "a"},
       {"time", {{"created", 2}, {"completed", "bad"}}},
       {"model", {{"providerID", "p"}, {"id", "m"}}},
       {"tokens", {{"input", "bad"}}},
       {"content",
        {{{"type", "tool"}, {"id", "t1"}, {"name", "bash"}, {"time", {{"start", 3}}},
          {"state", {{"status", "completed"}, {"content", "out"}}}},
         {{"type", "tool"}, {"id", "t2"}, {"state", {{"status", "error"}, {"content", "c"}, {"output", "own"}}}},
         {{"type", "image"}},
         {{"type", "text"}, {"text", "answer"}}}}},
  };
  const CapturedSession s = parse(report(messages));
  ASSERT_EQ(s.turns.size(), 1u);
  const auto& t = s.turns[0];
  EXPECT_EQ(t.response, "answer");
  EXPECT_EQ(t.llm_calls[0].provider, "p");
  EXPECT_EQ(t.llm_calls[0].input_tokens, 0u);
  // One bad field spoils the whole time object: `created` is a readable 2, yet the start falls
  // back to the epoch because `completed` is not a time.
  EXPECT_EQ(t.llm_calls[0].started_at, Timestamp{});  // an unreadable time gives none
  ASSERT_EQ(t.tool_calls.size(), 2u);
  // `content` inside the state serves as output when there is no `output`; t2 has both, and its
  // own `output` wins.
  EXPECT_EQ(t.tool_calls[0].output, Json("out"));
  EXPECT_EQ(t.tool_calls[0].started_at, ms(3));
  EXPECT_EQ(t.tool_calls[0].model_call_id, "a");
  EXPECT_EQ(t.tool_calls[1].output, Json("own"));
  EXPECT_EQ(t.tool_calls[1].status, ToolCallStatus::Failed);
}

TEST(OpenCodeSession, Parent) {
  const Json answered = {user("u1", 10, {text_part("hi")}), assistant("a1", "u1", 20, 30, {text_part("y")})};
  struct Case {
    Json extra;
    std::optional<CodingAgentSessionParent> expected;
  };
  // " ses_0 " is trimmed. The agent may be text or an object with a name; an object without one
  // leaves the agent empty but keeps the parent. A parent equal to the report's own id, ses_1,
  // counts as none, and without `parent_id` the other keys give nothing.
  const Case cases[] = {
      {{{"parent_id", " ses_0 "}, {"agent", "explore"}, {"tool_call_id", "call_1"}},
       CodingAgentSessionParent{"ses_0", "call_1", "explore"}},
      {{{"parent_id", "ses_0"}, {"agent", {{"name", "general"}}}}, CodingAgentSessionParent{"ses_0", std::nullopt, "general"}},
      {{{"parent_id", "ses_0"}, {"agent", {{"id", 1}}}}, CodingAgentSessionParent{"ses_0", std::nullopt, std::nullopt}},
      {{{"parent_id", "ses_1"}}, std::nullopt},
      {{{"tool_call_id", "call_1"}, {"agent", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const CapturedSession s = parse(report(answered, c.extra));
    EXPECT_EQ(s.parent, c.expected) << c.extra.dump();
    EXPECT_EQ(s.session_id, "ses_1");
    EXPECT_EQ(s.title, std::nullopt);
    EXPECT_EQ(s.turns.size(), 1u);
  }
}

TEST(OpenCodeSession, Errors) {
  const std::string prefix = "OpenCode hook payload is not expected JSON; got: ";
  const std::string long_text = std::string(300, 'x');
  // Each of these characters takes two bytes, so a limit of 200 characters keeps 400 bytes. A
  // limit counted in bytes would keep only 100 of them.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";
  struct Case {
    std::string text;
    // Empty stands for the prefix followed by the whole text, which suits texts short enough not
    // to be cut.
    std::string message;
  };
  // Valid JSON is not enough: a repeated top-level `session_id`, `messages` that is absent or no
  // array, and a `session_id` that is no string are refused with the same message as text that
  // does not parse.
  const Case payload_cases[] = {
      {long_text, prefix + std::string(200, 'x')},
      {accents, prefix + accents.substr(0, 400)},
      {R"({"session_id":"s","messages":[],"session_id":"t"})", ""},
      {R"({"session_id":"s"})", ""},
      {R"({"session_id":"s","messages":{}})", ""},
      {R"({"session_id":1,"messages":[]})", ""},
      {R"({"session_id":"s","messages":[]} x)", ""},
  };
  for (const auto& c : payload_cases) {
    try {
      parse_opencode_session(c.text);
      ADD_FAILURE() << c.text;
    } catch (const torvel::base::Error& e) {
      EXPECT_EQ(e.message(), c.message.empty() ? prefix + c.text : c.message);
      EXPECT_GE(e.chain().size(), 2u);
    }
  }
  const std::string shape = "OpenCode V1 session message has an unexpected shape";
  // In order: no role, a fractional time, a null time, a null token count, a null flag, one id
  // under two spellings, and a null `info`. Null differs from absent: a message with no `time` at
  // all is accepted.
  const Json bad_messages[] = {
      {{"info", {{"id", "u"}}}},
      {{"info", {{"id", "u"}, {"role", "user"}, {"time", {{"created", 1.5}}}}}},
      {{"info", {{"id", "u"}, {"role", "user"}, {"time", nullptr}}}},
      {{"info", {{"id", "u"}, {"role", "assistant"}, {"tokens", {{"input", nullptr}}}}}},
      {{"info", {{"id", "u"}, {"role", "user"}}}, {"parts", {{{"type", "text"}, {"ignored", nullptr}}}}},
      {{"info", {{"id", "u"}, {"role", "user"}}}, {"parts", {{{"type", "tool"}, {"callID", "a"}, {"call_id", "b"}}}}},
      {{"info", nullptr}},
  };
  for (const auto& bad : bad_messages) {
    // One bad message fails the report, whatever the others.
    const Json r = report({user("u1", 10, {text_part("hi")}), assistant("a1", "u1", 20, 30, {text_part("y")}), bad});
    try {
      parse_opencode_session(r.dump());
      ADD_FAILURE() << bad.dump();
    } catch (const torvel::base::Error& e) {
      EXPECT_EQ(e.message(), shape) << bad.dump();
      EXPECT_EQ(e.chain().size(), 2u);
    }
  }
  // A repeated key inside a message keeps its last value; a bare info reads with defaults.
  const std::string repeated =
      R"({"session_id":"s","messages":[{"info":{"id":"u","role":"user","role":"user"},"parts":[{"type":"text","text":"q"}]},)"
      R"({"info":{"id":"a","role":"assistant","parentID":"u"},"parts":[{"type":"text","text":"r"}]}]})";
  // One turn shows that `role` given twice is accepted inside a message, unlike a repeated
  // `session_id` at the top level. Neither message has a time, so they tie and the question stays
  // first.
  EXPECT_EQ(parse_opencode_session(repeated).turns.size(), 1u);
}

TEST(OpenCodeSession, HookHubReadsTheReportAtOnce) {
  const Json r = report({user("u1", 10, {text_part("hi")}), assistant("a1", "u1", 20, 30, {text_part("y")})});
  // A deadline already passed changes nothing: the report holds everything.
  const CapturedSession s = torvel::coding_agents::agents::capture_hook_payload(
      AgentKind::OpenCode, r.dump(), std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(s, parse(r));
  // Guards against the two sessions being equal only because both are empty.
  EXPECT_EQ(s.turns.size(), 1u);
}

// A report is read straight from its text when it can be; every shape gives what the general
// reader gives, the same turns or the same error.
TEST(OpenCodeSession, ReadingStraightFromTheTextAgreesWithTheGeneralReader) {
  const std::string u = R"({"info":{"id":"u","role":"user","time":{"created":10}},"parts":[{"type":"text","text":"go"}]})";
  // Joins the texts by hand. `extra` sits between `session_id` and `messages`, so it must be empty
  // or begin with its own comma.
  auto with = [&](const std::string& messages, const std::string& extra = "") {
    return R"({"session_id":"s")" + extra + R"(,"messages":[)" + messages + "]}";
  };
  // `info` lands inside the info object after `time`, so passing another `time` makes a repeated
  // key. `parts` must not be empty, as a comma and the closing text part follow it directly.
  auto answer = [](const std::string& info, const std::string& parts) {
    return R"({"info":{"id":"a","role":"assistant","parentID":"u","time":{"created":20})" + info + R"(},"parts":[)" +
           parts + R"(,{"type":"text","text":"done"}]})";
  };
  const std::string tool = R"({"type":"tool","callID":"c","tool":"bash","state":{"status":"completed","output":"x","time":{"start":1,"end":2}}})";
  const std::vector<std::string> reports = {
      with(u + "," + answer("", tool)),
      with(R"({"type":"user","id":"u","text":"go","time":{"created":10}},{"type":"assistant","id":"a","content":[{"type":"text","text":"ok"}]})"),
      with(u + "," + answer("", R"({"type":"tool","callID":"c","messageId":"a","tool":"bash"})")),
      with(u + "," + answer("", R"({"type":"tool","callID":"c","messageID":"a","message_id":"b","tool":"bash"})")),
      with(u + "," + answer("", R"({"type":"tool","callID":"c","call_id":"d","tool":"bash"})")),
      with(u + "," + answer("", R"({"type":"tool","callID":"c","state":"running"})")),
      with(u + "," + answer(R"(,"tokens":{"input":10.9,"output":1e30,"reasoning":2,"cache":{"read":-3,"write":18446744073709551616}})", tool)),
      with(u + "," + answer(R"(,"error":null,"summary":"yes","finish":"stop")", tool)),
      with(u + "," + answer(R"(,"tokens":null)", tool)),
      with(u + "," + answer(R"(,"time":{"created":9223372036854775808})", tool)),
      with(R"({"info":{"id":"u","role":"user"},"time":{"created":30},"parts":[{"type":"text","text":"go"}]},)" + answer("", tool)),
      with(u + ",42,\"x\",null," + answer("", tool)),
      with(u + "," + answer("", tool), R"(,"parent_id":"p","agent":{"name":"explore"},"tool_call_id":"t")"),
      with(u + "," + answer("", tool), R"(,"session_id":"again")"),
      with(u + "," + answer("", tool)) + " x",
      with(R"({"\u0069nfo":{"id":"u","role":"user","time":{"created":10}},"parts":[{"type":"text","text":"go"}]},)" + answer("", tool)),
      with(R"({"info":{"id":"u","role":"user"},"parts":null})"),
      with(u + "," + answer("", R"({"type":"text","text":"a","ignored":null})")),
      with(std::string(200, '[') + std::string(200, ']')),
  };
  for (const auto& text : reports) {
    // Each stays empty when its reader throws, so two failures compare equal here and the error
    // texts then tell whether they failed alike.
    std::optional<CapturedSession> straight, general;
    std::string straight_error, general_error;
    try {
      straight = parse_opencode_session(text);
    } catch (const torvel::base::Error& e) {
      // The formatted chain is kept, so the causes must agree and not only the top message.
      straight_error = e.format_chain();
    }
    try {
      general = opencode_session_from_payload(read_opencode_payload(text));
    } catch (const torvel::base::Error& e) {
      general_error = e.format_chain();
    }
    EXPECT_EQ(straight, general) << text;
    EXPECT_EQ(straight_error, general_error) << text;
  }
}
