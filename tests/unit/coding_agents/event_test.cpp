/*
 * Pins the JSON form of a coding-agent event in both directions. Events from minimal_event or
 * valid_event are serialized and compared with exact text, and edited copies of that text go
 * through parse or read_error to show what the reader accepts and refuses. The last tests cover
 * two checks on single JSON values, for NUL characters and for size. A change to a member name,
 * the member order or a default shows up here as a changed golden text.
 */
#include "coding_agents/events/event.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/coding_agent_events.hpp"

namespace torvel::coding_agents {
namespace {

using test::ts;

// The document is destroyed on return, so the event has to own all its strings and values and may
// not point into the text.
CodingAgentEventV1 parse(std::string_view text) {
  const base::JsonDocument doc = base::parse_json_document(text);
  return deserialize_coding_agent_event(base::JsonView(doc));
}

// Gives the whole chain of messages, since the telling part may be in an inner cause. Text that
// parses gives "no error", which callers compare against. Other exception types are not caught and
// fail the test.
std::string read_error(std::string_view text) {
  try {
    parse(text);
  } catch (const base::Error& e) {
    return e.format_chain();
  }
  return "no error";
}

// Sets only what an event needs. Optional fields, both call lists, the version and the capture
// policy keep their defaults, so the golden text below pins those defaults too.
CodingAgentEventV1 minimal_event() {
  CodingAgentEventV1 e;
  e.event_id = "93f6a38b-45c0-5db8-a502-811e3a69e11f";
  e.captured_at = ts();
  e.source = {"claude", "Claude Code"};
  e.session.id = "claude:abc";
  e.session.source_id = "abc";
  e.turn.id = "t1";
  e.turn.started_at = ts();
  e.turn.ended_at = ts(0, 250'000'000);
  return e;
}

TEST(EventJson, MinimalEventGolden) {
  // Optional fields that are not set are left out instead of written as null, but the two empty
  // lists are written. A fraction of a second appears only when there is one: 250 ms becomes .250.
  EXPECT_EQ(serialize_event(minimal_event()),
            R"({"version":1,"event_id":"93f6a38b-45c0-5db8-a502-811e3a69e11f","captured_at":"2025-03-01T08:15:00Z",)"
            R"("source":{"agent_id":"claude","agent_name":"Claude Code"},"session":{"id":"claude:abc","source_id":"abc"},)"
            R"("turn":{"id":"t1","started_at":"2025-03-01T08:15:00Z","ended_at":"2025-03-01T08:15:00.250Z",)"
            R"("llm_calls":[],"tool_calls":[]},"capture_policy":"metadata_only"})");
}

TEST(EventJson, MinimalToolCallAndAccountingGolden) {
  CodingAgentEventV1 e = minimal_event();
  CodingAgentToolCall t;
  t.id = "tc";
  t.name = "Bash";
  t.status = ToolCallStatus::TimedOut;
  t.association = ToolCallAssociation::Turn;
  t.timestamp_quality = TimestampQuality::Receipt;
  e.turn.tool_calls.push_back(t);
  CodingAgentLlmCall c = test::llm_call("m1");
  // Even an accounting with nothing filled in writes its version, 2, and the conflict flag. The
  // tool call above likewise gets its kind "tool" without the test setting it.
  c.accounting = CodingAgentCallAccounting{};
  e.turn.llm_calls.push_back(c);
  const std::string text = serialize_event(e);
  EXPECT_NE(text.find(R"("tool_calls":[{"id":"tc","name":"Bash","kind":"tool","status":"timed_out",)"
                      R"("association":"turn","timestamp_quality":"receipt"}])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("accounting":{"version":2,"conflicting_observations":false},"started_at")"),
            std::string::npos)
      << text;
}

TEST(EventJson, RoundTripKeepsEveryField) {
  CodingAgentEventV1 e = test::valid_event();
  e.session.title = "title \"quoted\" \x01 é / \\";
  e.session.parent = CodingAgentSessionParent{"parent", "tool-1", std::nullopt};
  CodingAgentLlmCall& c = e.turn.llm_calls[0];
  // The largest 64-bit count does not fit a double exactly, so it would change if the number
  // passed through floating point on the way.
  c.input_tokens = UINT64_MAX;
  c.accounting = CodingAgentCallAccounting{2, "req", "msg", 5, 6, "fast", "priority", "us", true};
  CodingAgentToolCall t;
  t.id = "tc";
  t.name = "Read";
  t.model_call_id = "m1";
  t.status = ToolCallStatus::Succeeded;
  t.arguments = base::Json::parse(R"({"b":[1,null,{"z":true}],"a":"x"})");
  t.output = base::Json("plain");
  t.raw = "raw";
  t.error = "err";
  t.started_at = ts(0, 123'456'789);
  t.ended_at = ts(1, 120'000'000);
  t.duration_ms = 997;
  t.association = ToolCallAssociation::Exact;
  t.timestamp_quality = TimestampQuality::Exact;
  e.turn.tool_calls.push_back(t);

  const std::string text = serialize_event(e);
  // Both directions are needed: equal events show that no field is lost, and equal text shows that
  // writing what was read changes nothing.
  EXPECT_EQ(parse(text), e);
  EXPECT_EQ(serialize_event(parse(text)), text);
  // Escapes of the writer; object members of JSON values sorted by name.
  EXPECT_NE(text.find(R"("title":"title \"quoted\" \u0001 é / \\")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("arguments":{"a":"x","b":[1,null,{"z":true}]})"), std::string::npos) << text;
  // Fractions have nine digits when nanoseconds are needed and three when milliseconds are enough:
  // .123456789 and .120.
  EXPECT_NE(text.find(R"("started_at":"2025-03-01T08:15:00.123456789Z","ended_at":"2025-03-01T08:15:01.120Z")"),
            std::string::npos)
      << text;
  // The second way to JSON, through a value, has to give the same bytes as the direct writer.
  EXPECT_EQ(event_to_json_value(e).dump(), text);
}

TEST(EventJson, ReadingRules) {
  const std::string good = serialize_event(minimal_event());
  // Works on a fresh copy each time, so edits do not add up. Only the first match is replaced. If
  // the text is not found, the check names it before replace throws std::out_of_range.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };

  // Unknown members are skipped; null optional fields are absent; tool_calls may be missing.
  CodingAgentEventV1 e = parse(with(R"("source_id":"abc")",
                                    R"("source_id":"abc","title":null,"parent":null,"extra":{"deep":[1]})"));
  EXPECT_EQ(e, minimal_event());
  EXPECT_EQ(parse(with(R"(,"tool_calls":[])", "")), minimal_event());
  EXPECT_EQ(parse(with(R"("turn":{"id":"t1",)", R"("turn":{"id":"t1","prompt":null,)")), minimal_event());

  // An offset is converted to UTC and written back with Z.
  e = parse(with(R"("captured_at":"2025-03-01T08:15:00Z")", R"("captured_at":"2025-03-01T10:15:00+02:00")"));
  EXPECT_EQ(e.captured_at, ts());
  // A space instead of T and a lower-case utc are accepted as well.
  e = parse(with(R"("captured_at":"2025-03-01T08:15:00Z")", R"("captured_at":"2025-03-01 08:15:00 utc")"));
  EXPECT_EQ(e.captured_at, ts());

  // Inside a tool's arguments a repeated member name is no error: the last value stays.
  CodingAgentEventV1 with_tool = minimal_event();
  CodingAgentToolCall t;
  t.id = "tc";
  t.name = "n";
  t.arguments = base::Json::object();
  with_tool.turn.tool_calls.push_back(t);
  std::string tool_text = serialize_event(with_tool);
  // 14 is the length of the text searched for, and so is the 10 further down. Both have to change
  // together with their search text.
  tool_text.replace(tool_text.find(R"("arguments":{})"), 14, R"("arguments":{"a":1,"a":2})");
  EXPECT_EQ(parse(tool_text).turn.tool_calls[0].arguments, base::Json::parse(R"({"a":2})"));
  // The tool call's own members are stricter than the free JSON in its arguments: here a repeated
  // name is an error.
  tool_text.replace(tool_text.find(R"("name":"n")"), 10, R"("name":"n","name":"m")");
  EXPECT_NE(read_error(tool_text).find("duplicate field `name`"), std::string::npos);

  struct Case {
    std::string_view from, to, error;
  };
  // An empty error text means that any failure will do, because find("") succeeds at once and only
  // the comparison with "no error" counts. 4294967296 is 2^32, one more than an unsigned 32-bit
  // version can hold.
  const Case cases[] = {
      {R"(,"llm_calls":[])", "", "missing field `llm_calls`"},
      {R"("version":1,)", R"("version":1,"version":1,)", "duplicate field `version`"},
      {R"("capture_policy":"metadata_only")", R"("capture_policy":"Metadata_only")",
       "unknown variant `Metadata_only`"},
      {R"("version":1)", R"("version":-1)", ""},
      {R"("version":1)", R"("version":1.0)", ""},
      {R"("version":1)", R"("version":4294967296)", ""},
      {R"("agent_name":"Claude Code")", R"("agent_name":null)", ""},
      {R"("captured_at":"2025-03-01T08:15:00Z")", R"("captured_at":"yesterday")", ""},
  };
  for (const auto& c : cases) {
    const std::string error = read_error(with(c.from, c.to));
    EXPECT_NE(error, "no error") << c.to;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(EventJson, TokenCountsAndStatusTextsAreStrict) {
  const std::string base_call = serialize_event(test::valid_event());
  auto with_tokens = [&](std::string_view tokens) {
    std::string t = base_call;
    const std::string from = R"("input_tokens":10)";
    return t.replace(t.find(from), from.size(), std::string(R"("input_tokens":)") + std::string(tokens));
  };
  // 2^64 - 1 is the largest count that fits. The first bad value is one more, and 1e3 is refused
  // although it equals a whole number, because of how it is written.
  EXPECT_EQ(parse(with_tokens("18446744073709551615")).turn.llm_calls[0].input_tokens, UINT64_MAX);
  for (const auto* bad : {"18446744073709551616", "-1", "1.5", "1e3"}) {
    EXPECT_NE(read_error(with_tokens(bad)), "no error") << bad;
  }

  EXPECT_EQ(parse_tool_call_status("cancelled"), ToolCallStatus::Cancelled);
  try {
    parse_tool_call_status("Succeeded");
    FAIL() << "a status in another letter case was read";
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("unknown variant `Succeeded`"), std::string::npos) << e.what();
  }
}

TEST(EventJson, NulCheckLooksAtValuesNotMemberNames) {
  base::Json output = base::Json::parse(R"({"a":[{"b":"x"}]})");
  EXPECT_FALSE(json_value_has_nul(output));
  // The explicit length of 3 is needed: without it the string would end at the NUL and hold only
  // x. The changed value lies inside an array and an object, so the check has to go through both.
  output["a"][0]["b"] = std::string("x\0y", 3);
  EXPECT_TRUE(json_value_has_nul(output));

  base::Json args = base::Json::object();
  args[std::string("k\0ey", 4)] = "v";
  EXPECT_FALSE(json_value_has_nul(args));
}

TEST(EventJson, TooLargeCountsCompactBytesWithEscapes) {
  EXPECT_FALSE(json_value_too_large(std::nullopt));
  // A string of n bytes is n + 2 bytes of JSON.
  EXPECT_FALSE(json_value_too_large(base::Json(std::string(1048574, 'x'))));
  // The limit of 1048576 bytes is itself allowed: 1048574 + 2 just fits, and 1048575 + 2 is one
  // over.
  EXPECT_TRUE(json_value_too_large(base::Json(std::string(1048575, 'x'))));
  // A newline is written as two bytes, é as two UTF-8 bytes.
  EXPECT_TRUE(json_value_too_large(base::Json(std::string(1048573, 'x') + "\n")));
  // The same sum with two-byte characters: 1048573 + 2 + 2 with the newline is one over, and
  // 1048572 + 2 + 2 with é is exactly the limit.
  EXPECT_FALSE(json_value_too_large(base::Json(std::string(1048572, 'x') + "é")));
  EXPECT_EQ(cache_ttl_overflow_error(), "cache creation TTL counts overflow");

  // Nested values count members, escapes, numbers and keys exactly as the writer writes them.
  auto nested = [](std::size_t n) {
    return base::Json{{"k\"ey", base::Json::array({std::string(n, 'x') + "\t\x01", 1.5, -2, nullptr, true,
                                                   base::Json::object(), base::Json::array()})},
                      {"a", {{"b", 18446744073709551615u}}}};
  };
  const std::size_t fixed = base::to_compact_json(nested(0)).size();
  // Filling up to exactly 1048576 bytes and then one more shows that the check agrees with
  // to_compact_json to the byte. A miscount of a comma or an escape would shift the border and
  // fail one of the two.
  EXPECT_FALSE(json_value_too_large(nested(1048576 - fixed)));
  EXPECT_EQ(base::to_compact_json(nested(1048576 - fixed)).size(), 1048576u);
  EXPECT_TRUE(json_value_too_large(nested(1048577 - fixed)));
}

}  // namespace
}  // namespace torvel::coding_agents
