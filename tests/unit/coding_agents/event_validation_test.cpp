/*
 * Pins down how a coding-agent event gets its identity, how oversized or dirty fields are trimmed,
 * and which message a bad event earns. Ids are derived from source, session and turn, so a
 * validator can recompute them and refuse an event whose stored ids differ. Sanitising repairs
 * what can be repaired and returns a new event, while validation only reports the first fault it
 * meets, as an optional message that is empty when the event passes. The order of the checks is
 * therefore part of the behaviour, and several cases carry two faults to hold it in place. Most
 * cases start from the same valid event and change one thing.
 */
#include "coding_agents/events/event_validation.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "support/coding_agent_events.hpp"

namespace torvel::coding_agents {
namespace {

using test::ts;

TEST(EventIdentity, StableIds) {
  // Each part is written as its length, a colon and its text, joined by bars after a "v1" tag.
  // Changing any character of this layout changes every id derived from it.
  EXPECT_EQ(stable_identity_text("claude", "abc", "t1"), "v1|6:claude|3:abc|2:t1");
  // A fixed value rather than a recomputed one, so a change in the derivation shows up here. The
  // third group starts with 5, the mark of a name-based UUID: equal input gives an equal id on
  // every run.
  EXPECT_EQ(stable_event_id("claude", "abc", "t1"), "93f6a38b-45c0-5db8-a502-811e3a69e11f");
  EXPECT_EQ(stable_session_id("claude", "abc"), "claude:abc");
  // Lengths count bytes, and carry the parts apart: no two triples share an identity text.
  EXPECT_EQ(stable_identity_text("codex", "é", "x"), "v1|5:codex|2:é|1:x");
  // The bars and colons inside the parts are chosen to imitate the separators. The texts are
  // "v1|1:a|5:b|1:c|1:d" and "v1|1:a|1:b|5:c|1:d", which differ only in where the 5 stands.
  // Without correct lengths the two events would share one id.
  EXPECT_NE(stable_event_id("a", "b|1:c", "d"), stable_event_id("a", "b", "c|1:d"));
}

TEST(EventCuts, TruncateWithEllipsis) {
  // Text within the limit comes back unchanged, with no dots added.
  EXPECT_EQ(truncate_with_ellipsis("short", 512), "short");
  const std::string ascii(600, 'a');
  // The limit covers the dots as well: 509 bytes of text and 3 dots make exactly 512.
  EXPECT_EQ(truncate_with_ellipsis(ascii, 512), std::string(509, 'a') + "...");
  // Byte 509 falls inside "é": the cut moves back to the character's start.
  const std::string mixed = std::string(508, 'a') + "é" + std::string(100, 'b');
  // "é" takes bytes 508 and 509, so a cut at 509 would keep half of it and leave invalid UTF-8.
  // Falling back to 508 gives 508 + 3 = 511 bytes, one below the limit.
  const std::string cut = truncate_with_ellipsis(mixed, 512);
  EXPECT_EQ(cut, std::string(508, 'a') + "...");
}

TEST(EventCuts, CapRawJson) {
  // An absent value stays absent; it does not turn into a JSON null.
  EXPECT_EQ(cap_raw_json(std::nullopt), std::nullopt);
  const base::Json fits(std::string(1048574, 'x'));  // compact text exactly 1 MiB
  EXPECT_EQ(cap_raw_json(fits), fits);
  // One letter more than above: 1048575 and the two quotes make 1048577 bytes, the smallest size
  // that is cut.
  const base::Json over(std::string(1048575, 'x'));
  const auto capped = cap_raw_json(over);
  // The result is a JSON string whatever type the value had, because a cut JSON text can no longer
  // be parsed as that value. The assertion stops the test before the optional is dereferenced
  // below.
  ASSERT_TRUE(capped && capped->is_string());
  const std::string& text = capped->get_ref<const std::string&>();
  // Anything over 1 MiB drops to half of that, dots included: one quote, 524284 letters and 3
  // dots. The size therefore falls sharply just past the limit.
  EXPECT_EQ(text.size(), 524288u);
  EXPECT_EQ(text.substr(0, 2), "\"x");  // the value's own JSON text, cut
  EXPECT_EQ(text.substr(text.size() - 3), "...");
  // A value the writer refuses is refused, however short it is.
  EXPECT_THROW(cap_raw_json(base::Json::array({"ok", std::string("\xFF")})), base::Error);
  // Keys are held to the same rule as values: 0xC3 opens a two-byte character that never ends.
  EXPECT_THROW(cap_raw_json(base::Json::object({{std::string("k\xC3"), 1}})), base::Error);
}

TEST(EventCuts, BuildSessionParent) {
  // Three ways to end up without a parent: the id equals the session's own once trimmed, it is
  // blank (U+3000, the ideographic space, counts as white space), or it is longer than 512 bytes.
  // An overlong parent id is dropped rather than cut, since a shortened id would name another
  // session.
  EXPECT_EQ(build_session_parent("abc", "  abc  ", std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(build_session_parent("abc", " \u3000 ", std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(build_session_parent("abc", std::string(513, 'p'), std::nullopt, std::nullopt), std::nullopt);
  // The three texts are treated differently: the parent id is trimmed, the tool call id is kept as
  // given, and the agent type is trimmed and then cut from 300 to 256 bytes without dots.
  const auto p = build_session_parent("xyz", "  abc  ", std::string(" tool "), std::string("  " + std::string(300, 't')));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->source_id, "abc");
  EXPECT_EQ(p->tool_call_id, " tool ");  // kept untrimmed
  EXPECT_EQ(p->agent_type, std::string(256, 't'));
  // Blank optional details are dropped one by one and do not cost the session its parent.
  const auto q = build_session_parent("xyz", "abc", std::string("  "), std::string(" "));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->tool_call_id, std::nullopt);
  EXPECT_EQ(q->agent_type, std::nullopt);
}

TEST(EventSanitize, StripsNulsAndKeepsKeysSorted) {
  base::Json v = base::Json::object();
  v[std::string("b\0", 2)] = std::string("x\0y", 3);  // sorts after "b", wins over it
  v["b"] = 1;
  // A string made only of NULs becomes an empty string and keeps its place, so the array does not
  // get shorter.
  v["a"] = base::Json::array({std::string("\0", 1)});
  const base::Json clean = strip_nul_json_value(v);
  EXPECT_EQ(clean.dump(), R"({"a":[""],"b":"xy"})");

  CodingAgentEventV1 e = test::valid_event();
  // Once the NULs are gone, a single space remains. A blank title is removed altogether, while the
  // prompt below stays present as an empty string.
  e.session.title = std::string("\0 \0", 3);
  e.turn.prompt = std::string("\0", 1);
  e = sanitize_event(e);
  EXPECT_EQ(e.session.title, std::nullopt);
  EXPECT_EQ(e.turn.prompt, "");
  // Sanitising does not make an event valid: the emptied prompt is still refused, so validation
  // has to follow it.
  EXPECT_EQ(validate_event(e), "content events must contain nonempty prompt and response content");
}

TEST(EventSanitize, ClampsCacheCountsAndRepairsAssociations) {
  CodingAgentEventV1 e = test::valid_event();
  auto& c = e.turn.llm_calls[0];
  // The two TTL counts are shares of this total. 80 + 50 = 130 exceeds 100, which is what
  // validation reports first although the tool call below is wrong too.
  c.cache_creation_tokens = 100;
  c.accounting = CodingAgentCallAccounting{};
  c.accounting->cache_creation_1h_tokens = 80;
  c.accounting->cache_creation_5m_tokens = 50;
  CodingAgentToolCall t;
  t.id = "tc";
  t.name = "Bash";
  // No LLM call has this id, so the exact link cannot hold. The sanitiser falls back to a link
  // with the turn and clears the id, because only exact links may carry one.
  t.model_call_id = "nope";
  t.association = ToolCallAssociation::Exact;
  e.turn.tool_calls.push_back(t);

  EXPECT_EQ(validate_event(e), "cache creation TTL counts exceed aggregate creation");
  CodingAgentEventV1 s = sanitize_event(e);
  // The one-hour count is served first and keeps its 80; the five-minute count gets the 20 that
  // are left of 100.
  EXPECT_EQ(s.turn.llm_calls[0].accounting->cache_creation_1h_tokens, 80u);
  EXPECT_EQ(s.turn.llm_calls[0].accounting->cache_creation_5m_tokens, 20u);
  EXPECT_EQ(s.turn.tool_calls[0].association, ToolCallAssociation::Turn);
  EXPECT_EQ(s.turn.tool_calls[0].model_call_id, std::nullopt);
  EXPECT_EQ(validate_event(s), std::nullopt);

  // The unsanitised event is changed, since sanitising returned a copy. Now the one-hour count
  // alone exceeds the total: it is cut to 100 and nothing is left for the other.
  e.turn.llm_calls[0].accounting->cache_creation_1h_tokens = 150;
  s = sanitize_event(e);
  EXPECT_EQ(s.turn.llm_calls[0].accounting->cache_creation_1h_tokens, 100u);
  EXPECT_EQ(s.turn.llm_calls[0].accounting->cache_creation_5m_tokens, 0u);

  // Unsanitised, the unknown model call is refused.
  e.turn.llm_calls[0].accounting.reset();
  // The accounting had to be removed first, or its excess of 150 over 100 would be reported
  // instead of the link.
  EXPECT_EQ(validate_event(e), "exact tool association references an unknown LLM call");
}

// One row per validation step: a change to a valid event and the message it must produce.
TEST(EventValidation, Table) {
  using Edit = std::function<void(CodingAgentEventV1&)>;
  // Adds a minimal valid tool call and returns it for the row to spoil. Ids follow the list's
  // size, "tc0" then "tc1". The reference points into the vector, so another call may invalidate
  // it.
  auto tool = [](CodingAgentEventV1& e) -> CodingAgentToolCall& {
    CodingAgentToolCall t;
    t.id = "tc" + std::to_string(e.turn.tool_calls.size());
    t.name = "Bash";
    t.association = ToolCallAssociation::Turn;
    e.turn.tool_calls.push_back(t);
    return e.turn.tool_calls.back();
  };
  // One byte over 1 MiB, for plain text fields. Arguments are measured as JSON text, so their row
  // reaches the same 1048577 with 1048575 letters and two quotes.
  const std::string big(1048577, 'x');
  // The message is compared as a prefix, and an empty one means that the event must pass.
  struct Row {
    const char* name;
    Edit edit;
    std::string message;
  };
  // Rows follow the order of the checks. Agent names meet two limits in turn: 600 bytes fail the
  // general one of 512, while 300 pass it and fail the narrower one of 256.
  const Row rows[] = {
      {"version", [](auto& e) { e.version = 2; }, "unsupported coding-agent event version 2"},
      {"blank id", [](auto& e) { e.event_id = " \u00a0"; }, "event_id must not be empty"},
      {"long agent id", [](auto& e) { e.source.agent_id = std::string(513, 'a'); },
       "source.agent_id must be at most 512 bytes"},
      {"agent name 300", [](auto& e) { e.source.agent_name = std::string(300, 'n'); },
       "source.agent_name must be at most 256 bytes"},
      {"agent name 600", [](auto& e) { e.source.agent_name = std::string(600, 'n'); },
       "source.agent_name must be at most 512 bytes"},
      {"parent blank", [](auto& e) { e.session.parent = CodingAgentSessionParent{" ", std::nullopt, std::nullopt}; },
       "session.parent.source_id must not be empty"},
      {"parent self", [](auto& e) { e.session.parent = CodingAgentSessionParent{"abc", std::nullopt, std::nullopt}; },
       "session.parent.source_id must differ from session.source_id"},
      {"parent tool id", [](auto& e) { e.session.parent = CodingAgentSessionParent{"p", "", std::nullopt}; },
       "session.parent.tool_call_id must be 1 to 512 bytes"},
      {"parent type", [](auto& e) { e.session.parent = CodingAgentSessionParent{"p", std::nullopt, std::string(257, 't')}; },
       "session.parent.agent_type must be 1 to 256 bytes"},
      {"title long", [](auto& e) { e.session.title = std::string(513, 't'); },
       "session.title must be at most 512 bytes"},
      {"title metadata", [](auto& e) {
         e.session.title = "t";
         e.capture_policy = CapturePolicy::MetadataOnly;
       },
       "metadata-only events must not contain session.title"},
      // A too-long title is reported before a wrong event id (ordering).
      {"title before id", [](auto& e) {
         e.session.title = std::string(513, 't');
         e.event_id = "93F6A38B-45C0-5DB8-A502-811E3A69E11F";
       },
       "session.title must be at most 512 bytes"},
      {"prompt size", [&](auto& e) { e.turn.prompt = big; }, "turn.prompt must be at most 1048576 bytes"},
      {"too many llm calls", [](auto& e) {
         e.turn.llm_calls.clear();
         // The ids are all different, so only the number of calls, one over the limit, is at
         // fault.
         for (int i = 0; i < 1001; ++i) e.turn.llm_calls.push_back(test::llm_call("m" + std::to_string(i)));
       },
       "turn.llm_calls must contain at most 1000 items"},
      {"upper-case event id", [](auto& e) { e.event_id = "93F6A38B-45C0-5DB8-A502-811E3A69E11F"; },
       "event_id does not match the stable source/session/turn identity"},
      {"session id", [](auto& e) { e.session.id = "claude:other"; },
       "session.id does not match the stable source session identity"},
      {"content blank response", [](auto& e) { e.turn.response = "\n"; },
       "content events must contain nonempty prompt and response content"},
      {"metadata empty prompt", [](auto& e) {
         e.capture_policy = CapturePolicy::MetadataOnly;
         // An empty prompt still counts as present here; only an absent one will do. The response
         // is removed so that the prompt alone causes the refusal.
         e.turn.prompt = "";
         e.turn.response.reset();
       },
       "metadata-only events must not contain prompt or response content"},
      {"turn times", [](auto& e) { e.turn.ended_at = ts(-1); }, "turn ended_at precedes started_at"},
      {"llm provider", [](auto& e) { e.turn.llm_calls[0].provider = ""; }, "turn.llm_calls[].provider must not be empty"},
      {"accounting version", [](auto& e) {
         e.turn.llm_calls[0].accounting = CodingAgentCallAccounting{};
         e.turn.llm_calls[0].accounting->version = 1;
       },
       "unsupported call accounting version"},
      {"ttl overflow", [](auto& e) {
         auto& a = e.turn.llm_calls[0].accounting.emplace();
         // The sum would wrap round to 0 and look smaller than any total, so overflow has to be
         // detected before the sum is compared.
         a.cache_creation_5m_tokens = UINT64_MAX;
         a.cache_creation_1h_tokens = 1;
       },
       "cache creation TTL counts overflow"},
      {"accounting field", [](auto& e) { e.turn.llm_calls[0].accounting.emplace().speed = std::string(513, 's'); },
       "call accounting field exceeds maximum size"},
      {"llm times", [](auto& e) { e.turn.llm_calls[0].ended_at = ts(-1); }, "LLM call ended_at precedes started_at"},
      {"llm ids", [](auto& e) { e.turn.llm_calls.push_back(test::llm_call("m1")); }, "turn.llm_calls IDs must be unique"},
      {"tool name", [&](auto& e) { tool(e).name = "\t"; }, "turn.tool_calls[].name must not be empty"},
      {"tool kind", [&](auto& e) { tool(e).kind = std::string(257, 'k'); },
       "turn.tool_calls[].kind must be at most 256 bytes"},
      {"tool ids", [&](auto& e) {
         tool(e);
         // The second call was created as "tc1" and is renamed to clash with the first.
         tool(e).id = "tc0";
       },
       "turn.tool_calls IDs must be unique"},
      // Tool and LLM call ids are separate name spaces.
      {"tool id like llm id", [&](auto& e) { tool(e).id = "m1"; }, ""},
      {"model call id blank", [&](auto& e) { tool(e).model_call_id = " "; }, "turn.tool_calls[].model_call_id is invalid"},
      {"non-exact with id", [&](auto& e) { tool(e).model_call_id = "m1"; },
       "non-exact tool association must not contain model_call_id"},
      {"exact without id", [&](auto& e) { tool(e).association = ToolCallAssociation::Exact; },
       "exact tool association requires model_call_id"},
      {"tool times", [&](auto& e) {
         auto& t = tool(e);
         t.started_at = ts(1);
         t.ended_at = ts(0);
       },
       "tool call ended_at precedes started_at"},
      {"arguments size", [&](auto& e) { tool(e).arguments = base::Json(std::string(1048575, 'a')); },
       "turn.tool_calls[].arguments must be at most 1048576 bytes"},
      {"error size", [&](auto& e) { tool(e).error = big; }, "turn.tool_calls[].error must be at most 1048576 bytes"},
      {"metadata tool content", [&](auto& e) {
         e.capture_policy = CapturePolicy::MetadataOnly;
         // Prompt and response must go first, or their own message would hide the one about the
         // tool call. The number 1 as output is already content.
         e.turn.prompt.reset();
         e.turn.response.reset();
         tool(e).output = base::Json(1);
       },
       "metadata-only events must not contain tool content"},
      {"nul in llm id", [](auto& e) { e.turn.llm_calls[0].id = std::string("m\0", 2); },
       "coding-agent event must not contain NUL characters"},
      {"nul in output", [&](auto& e) { tool(e).output = base::Json::array({std::string("\0", 1)}); },
       "coding-agent event must not contain NUL characters"},
      {"invalid utf-8", [](auto& e) { e.turn.response = "\xff"; }, "coding-agent event could not be serialized: "},
      // Invalid bytes are not white space, whatever they would decode to.
      {"invalid bytes not blank", [](auto& e) { e.source.agent_name = "\xe2\x05"; },
       "coding-agent event could not be serialized: "},
  };
  for (const auto& row : rows) {
    // A fresh event for each row, so no edit carries over to the next.
    CodingAgentEventV1 e = test::valid_event();
    row.edit(e);
    const auto message = validate_event(e);
    if (row.message.empty()) {
      EXPECT_EQ(message, std::nullopt) << row.name;
    } else {
      ASSERT_TRUE(message.has_value()) << row.name;
      // The prefix leaves room for the serializer's own detail after "could not be serialized: ".
      EXPECT_EQ(message->substr(0, row.message.size()), row.message) << row.name;
    }
  }
  // The unchanged event has to pass, otherwise the rows above would not show that their edits
  // cause the messages.
  EXPECT_EQ(validate_event(test::valid_event()), std::nullopt);
}

}  // namespace
}  // namespace torvel::coding_agents
