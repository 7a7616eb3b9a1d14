/*
 * Holds read_queue_record and try_read_queue_record to the behaviour of parse_queue_record, the
 * general reader. A full and a plain record are serialized, and small text edits turn them into
 * further inputs, good and bad. For each listed case the general reader's outcome, a record or an
 * error chain, is the reference. try_read_queue_record may decline with an empty result, while
 * read_queue_record must give the same record or fail with the same error chain.
 */
#include "coding_agents/upload/record_reader.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "coding_agents/queue/queue.hpp"
#include "support/coding_agent_events.hpp"

namespace torvel::coding_agents {
namespace {

using test::ts;

// A record with every optional part present, tool values of every JSON kind included.
QueueRecord full_record() {
  QueueRecord r = test::queue_record();
  r.delivery_state = DeliveryState::Deferred;
  r.last_error = "HTTP 503: busy";
  r.attempts = 4;
  r.next_attempt_at = ts(600, 250'000'000);
  CodingAgentEventV1& e = r.event;
  e.session.title = "Refactor";
  e.session.parent = CodingAgentSessionParent{"parent-1", "tool-9", std::nullopt};
  CodingAgentCallAccounting a;
  a.request_id = "req";
  // The largest unsigned 64-bit value, 2^64 - 1: a reader that went through a signed integer or a
  // double would change it.
  a.cache_creation_5m_tokens = 18'446'744'073'709'551'615u;
  a.service_tier = "standard";
  a.conflicting_observations = true;
  e.turn.llm_calls[0].accounting = a;
  CodingAgentToolCall t;
  t.id = "tool-1";
  t.name = "Edit";
  t.model_call_id = "m1";
  t.status = ToolCallStatus::TimedOut;
  t.arguments = base::parse_json(
      R"({"path":"a/b.cpp","n":[0,1,-1,18446744073709551615,-9223372036854775808,1.5,1e300,-2.5e-7],)"
      R"("nested":{"z":null,"a":[true,false,{}],"e":[]},"text":"tab\tquote\" nul\u0000 é 😀"})");
  t.output = base::parse_json(R"("done")");
  t.raw = "raw\nline";
  t.error = "";
  t.started_at = ts(1);
  t.duration_ms = 12;
  t.association = ToolCallAssociation::Turn;
  t.timestamp_quality = TimestampQuality::Inferred;
  e.turn.tool_calls.push_back(t);
  return r;
}

// Same kinds all the way down: a signed 0 and an unsigned 0 compare equal.
bool same_kinds(const JsonValue& a, const JsonValue& b) {
  // Equal sizes let the loops below test only the end of a while they walk b in step.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_kinds(*ia, *ib)) return false;
    }
  } else if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_kinds(a[i], b[i])) return false;
    }
  }
  // Scalars get here with only their type compared; their values are left to the caller's
  // EXPECT_EQ on the whole records.
  return true;
}

void expect_same_as_general_reader(const std::string& text) {
  SCOPED_TRACE(text.substr(0, 200));
  std::optional<QueueRecord> general;
  std::string general_error;
  try {
    general = parse_queue_record(text);
  } catch (const base::Error& e) {
    general_error = e.format_chain();
  }
  // An empty result is no failure here, since this reader may decline any text. A record it does
  // return must match, and is wrong if the general reader threw.
  if (auto direct = try_read_queue_record(text)) {
    ASSERT_TRUE(general) << "read, where the general reader said: " << general_error;
    EXPECT_EQ(*direct, *general);
  }
  try {
    QueueRecord r = read_queue_record(text);
    ASSERT_TRUE(general) << "read, where the general reader said: " << general_error;
    EXPECT_EQ(r, *general);
    // Equal records can still be written differently: -0.0 == 0.0 holds, yet the two print with
    // different signs. Comparing the serialized text catches that.
    EXPECT_EQ(serialize_queue_record(r), serialize_queue_record(*general));
    for (std::size_t i = 0; i < r.event.turn.tool_calls.size(); ++i) {
      const auto& mine = r.event.turn.tool_calls[i];
      const auto& theirs = general->event.turn.tool_calls[i];
      if (mine.arguments) {
        EXPECT_TRUE(same_kinds(*mine.arguments, *theirs.arguments));
      }
      if (mine.output) {
        EXPECT_TRUE(same_kinds(*mine.output, *theirs.output));
      }
    }
  } catch (const base::Error& e) {
    // Both readers must refuse. If the general reader had accepted the text, general would hold a
    // record and this fails.
    EXPECT_FALSE(general) << "refused: " << e.format_chain();
    EXPECT_EQ(e.format_chain(), general_error);
  }
}

// Changes the first match only, in its own copy of the text. `from` must match the serialized
// bytes exactly, key order and spacing included; a fragment that is not found fails the test, so a
// case cannot quietly run unedited.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(RecordReader, ReadsWhatTheGeneralReaderReadsAndFailsAsItFails) {
  const std::string full = serialize_queue_record(full_record());
  const std::string plain = serialize_queue_record(test::queue_record());
  // Swaps out the whole "path" member, so `value` must bring its own key, or several members.
  auto in_args = [&](std::string_view value) { return replaced(full, R"("path":"a/b.cpp")", value); };
  // No outcome is listed per case, as the general reader decides it. Several edits rename a key to
  // keep the brackets balanced: `"tool_calls":[],"ignored":[` leaves an empty list and moves the
  // old one under an unknown key. Some numbers sit one past a limit: 4294967296 is 2^32 and
  // 18446744073709551616 is 2^64. The NUL cases use std::string(1, '\0') because a plain literal
  // would end at the NUL.
  const std::vector<std::string> cases = {
      full,
      plain,
      "  \n" + plain + "\t\r\n",
      // optional parts absent, null, or given other ways; unknown and repeated unknown keys
      replaced(plain, R"("attempts":0,)", ""),
      replaced(plain, R"("attempts":0,)", R"("last_error":null,"next_attempt_at":null,"x":1,"x":[2],)"),
      replaced(full, R"("title":"Refactor")", R"("title":null)"),
      replaced(full, R"("tool_calls":[)", R"("tool_calls":[],"ignored":[)"),
      replaced(plain, R"(,"tool_calls":[])", ""),
      replaced(full, R"("arguments":{)", R"("arguments":null,"was":{)"),
      replaced(plain, "00000000-0000-0000-0000-000000000001", "{00000000-0000-0000-0000-000000000001}"),
      replaced(plain, R"("created_at":"2025-03-01T08:15:10Z")", R"("created_at":"2025-03-01t08:15:10.5+02:00")"),
      replaced(plain, R"("version":1,)", R"("v\u0065rsion":1,)"),
      // tool values: repeated names keep the last, numbers of every form, escapes
      in_args(R"("path":1,"path":{"k":2,"k":3})"),
      in_args(R"("p":[0,-0,0.0,-0.0,1E2,1e-2,12345678901234567890,18446744073709551616,-9223372036854775809])"),
      in_args(R"("p":"\ud83d\ude00 \u00e9 \/ \b\f\n\r\t")"),
      in_args(R"("p":"\ud800")"),
      in_args(R"("p":"\udc00")"),
      in_args(R"("p":"\ud800\u0041")"),
      in_args(R"("p":1e400)"),
      in_args(std::string("\"p\":\"raw\x01tab\"")),
      in_args("\"p\":\"\xff\""),
      // the arguments object is at level 6: 121 arrays reach the deepest level still read
      in_args(R"("p":)" + std::string(121, '[') + std::string(121, ']')),
      in_args(R"("p":)" + std::string(122, '[') + std::string(122, ']')),
      in_args(R"("p":)" + std::string(123, '[') + std::string(123, ']')),
      // errors
      replaced(plain, R"("attempts":0,)", R"("attempts":0,"attempts":1,)"),
      replaced(plain, R"("attempts":0,)", R"("attempts":null,)"),
      replaced(plain, R"("attempts":0,)", R"("attempts":-1,)"),
      replaced(plain, R"("attempts":0,)", R"("attempts":4294967296,)"),
      replaced(plain, R"("attempts":0,)", R"("attempts":1.0,)"),
      replaced(plain, R"("delivery_state":"pending")", R"("delivery_state":"sent")"),
      replaced(plain, R"("destination":{)", R"("x":{)"),
      replaced(plain, "00000000-0000-0000-0000-000000000001", "nope"),
      replaced(plain, R"("created_at":"2025-03-01T08:15:10Z")", R"("created_at":"yesterday")"),
      replaced(plain, R"("version":1,)", R"("version":1,"version":1,)"),
      replaced(plain, R"("version":1,)", R"("version":"1",)"),
      replaced(plain, R"("capture_policy":"content")", R"("capture_policy":"all")"),
      replaced(plain, R"("llm_calls":[)", R"("llm_calls":null,"x":[)"),
      replaced(plain, R"(,"tool_calls":[])", R"(,"tool_calls":null)"),
      replaced(plain, R"("input_tokens":)", R"("input_tokens":-)"),
      replaced(full, R"("status":"timed_out")", R"("status":"TimedOut")"),
      replaced(full, R"("association":"turn",)", ""),
      replaced(full, R"("conflicting_observations":true)", R"("conflicting_observations":null)"),
      replaced(full, R"("source_id":"parent-1")", R"("source_id":7)"),
      replaced(full, R"("duration_ms":12)", R"("duration_ms":1.5)"),
      replaced(plain, R"("session":{)", R"("session":[)"),
      replaced(plain, R"({"agent_id")", R"(["agent_id")"),
      "[]",
      "",
      "null",
      plain + "x",
      plain + std::string(1, '\0'),
      std::string(1, '\0') + plain,
      "\xEF\xBB\xBF" + plain,
      plain.substr(0, plain.size() - 1),
  };
  for (const std::string& text : cases) expect_same_as_general_reader(text);
  // Records as the queue writes them are read here, not handed on.
  EXPECT_TRUE(try_read_queue_record(full).has_value());
  // Without this pair, a reader that declined everything would pass all the comparisons above.
  EXPECT_TRUE(try_read_queue_record(plain).has_value());
  // The depth limit is the general reader's, to the level.
  auto nested = [&](std::size_t arrays) {
    return in_args(R"("p":)" + std::string(arrays, '[') + std::string(arrays, ']'));
  };
  // With arguments at level 6, 121 arrays fill levels 7 to 127. One more reaches level 128, which
  // the general reader refuses.
  EXPECT_TRUE(try_read_queue_record(nested(121)).has_value());
  EXPECT_THROW(parse_queue_record(nested(122)), base::Error);

  // The array form of the eight values reads as the object does.
  const auto object = nlohmann::json::parse(full);
  nlohmann::json array = nlohmann::json::array();
  // The array form has no keys, so position alone gives a value its meaning and this order must
  // stay. Indexing a const object needs each key to exist, which is why the full record serves
  // here and not one with parts left out.
  for (const char* key : {"destination", "delivery_state", "last_error", "created_at", "updated_at", "attempts",
                          "next_attempt_at", "event"}) {
    array.push_back(object[key]);
  }
  expect_same_as_general_reader(array.dump());
  // Compares with the record built in code, so both readers misplacing a value in the same way
  // would still show.
  EXPECT_EQ(read_queue_record(array.dump()), full_record());
}

}  // namespace
}  // namespace torvel::coding_agents
