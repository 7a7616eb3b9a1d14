/*
 * Checks how a single transcript line is read into an entry, and how prompt, response, ids, the
 * end of a turn and tool calls are then drawn from that entry. The tests feed raw JSON lines, many
 * of them in tables, through two small helpers that give each line a fresh reader and entry. One
 * test does the opposite and reuses both for two lines in a row, since leftovers of an earlier
 * line must not show in a later one.
 */
#include <gtest/gtest.h>

#include <string>

#include "coding_agents/agents/claude/claude_records.hpp"

namespace claude = torvel::coding_agents::agents::claude;
using claude::Entry;

namespace {

// A refused line may have filled part of the entry before its fault was met, so the entry is
// handed out only on success.
std::optional<Entry> read(const std::string& line) {
  claude::LineReader reader;
  Entry e;
  if (!reader.read(line, e)) return std::nullopt;
  return e;
}

// An ASSERT cannot be used in a function that returns a value, so a line that does not read is
// recorded as a failure and the test goes on with an empty entry instead of touching an empty
// optional.
Entry must_read(const std::string& line) {
  auto e = read(line);
  EXPECT_TRUE(e.has_value()) << line;
  return e ? *e : Entry{};
}

TEST(ClaudeRecords, WhichLinesRead) {
  // The limit is 128 levels, counting the object around the value: 127 arrays inside it make 128
  // and pass, 128 arrays make 129 and fail. The numbers in the names are these totals.
  const std::string nest128 = std::string(127, '[') + std::string(127, ']');
  const std::string nest129 = std::string(128, '[') + std::string(128, ']');
  // Fields the reader uses are strict: a repeated uuid or message id, a null isSidechain or a
  // timestamp that does not parse loses the line, while a null timestamp is allowed. Content it
  // does not depend on is lenient, so cwd may appear twice and message content may have an
  // unexpected shape. The JSON as a whole must still be valid, with nothing but blanks after it.
  struct Case {
    std::string line;
    bool readable;
  } cases[] = {
      {R"({"type":"user"})", true},
      {R"({"type":"user"} x)", false},
      {R"({"type":"user"}   )", true},
      {R"({"type":"assistant","message":{"usage":{"input_tokens":null}}})", false},
      {R"({"type":"user","isSidechain":null})", false},
      {R"({"type":"user","timestamp":null})", true},
      {R"({"type":"user","timestamp":"yesterday"})", false},
      {R"({"type":"user","timestamp":"2025-06-01T14:00:00+02:00"})", true},
      {R"({"uuid":"a"})", false},
      {R"({"type":7})", false},
      {R"({"type":"user","uuid":"a","uuid":"b"})", false},
      {R"({"type":"user","cwd":"a","cwd":"b"})", true},
      {R"({"type":"assistant","message":{"id":"a","id":"b"}})", false},
      {R"({"type":"assistant","message":{"usage":{"output_tokens":-1}}})", false},
      {R"({"type":"assistant","message":{"usage":{"output_tokens":1.0}}})", false},
      {R"({"type":"assistant","message":{"usage":{"output_tokens":1e3}}})", false},
      {R"({"type":"assistant","message":{"usage":{"output_tokens":18446744073709551615}}})", true},
      {R"({"type":"assistant","message":{"usage":{"output_tokens":18446744073709551616}}})", false},
      {R"({"type":"assistant","message":{"usage":{"cache_creation":{"ephemeral_5m_input_tokens":null}}}})", true},
      {R"({"type":"user","toolUseResult":{"size":123456789012345678901234567890}})", true},
      {R"({"type":"user","extra":)" + nest128 + "}", true},
      {R"({"type":"user","extra":)" + nest129 + "}", false},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"a","text":"b"}]}})", true},
      {R"({"type":"user","message":{"content":{"weird":true}}})", true},
      {R"(["type","user"])", false},
      {R"({"type":"user",})", false},
      {R"({"type":"us)", false},
  };
  // Token counts are unsigned 64-bit integers: 18446744073709551615 is the largest and passes, one
  // more fails, and so do -1, 1.0 and 1e3, although the last two are whole numbers. Counts that
  // are left out do no harm.
  for (const Case& c : cases) {
    EXPECT_EQ(read(c.line).has_value(), c.readable) << c.line;
  }
}

TEST(ClaudeRecords, EntryFields) {
  Entry e = must_read(
      R"({"type":"assistant","uuid":"u","parentUuid":"p","isSidechain":true,"sessionId":"s","requestId":"r",)"
      R"("timestamp":"2025-06-01T14:00:00.5+02:00","message":{"id":"m","model":"claude-x","stop_reason":"end_turn",)"
      R"("provider":"anthropic","usage":{"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,)"
      R"("cache_read_input_tokens":4,"cache_creation":{"ephemeral_5m_input_tokens":5},"service_tier":"standard"},)"
      R"("content":[{"type":"thinking","thinking":"..."},"loose",{"type":"tool_use","id":"t","input":null}]}})");
  EXPECT_EQ(e.uuid, "u");
  EXPECT_EQ(e.parent_uuid, "p");
  EXPECT_TRUE(e.is_sidechain);
  ASSERT_TRUE(e.timestamp);
  // Times are normalised to UTC: 14:00:00.5 at +02:00 is 12:00:00.500.
  EXPECT_EQ(torvel::base::format_rfc3339_z(*e.timestamp), "2025-06-01T12:00:00.500Z");
  ASSERT_TRUE(e.message && e.message->usage);
  EXPECT_EQ(e.message->usage->cache_read_input_tokens, 4u);
  EXPECT_EQ(e.message->usage->cache_creation->ephemeral_5m_input_tokens, 5u);
  // A count missing from the line stays empty and is not turned into 0.
  EXPECT_FALSE(e.message->usage->cache_creation->ephemeral_1h_input_tokens);
  ASSERT_EQ(e.message->content.blocks.size(), 1u);  // the thinking block and the string are passed over
  // An explicit null input is kept as a JSON null, which differs from a tool block that has no
  // input at all.
  EXPECT_EQ(e.message->content.blocks[0].input, torvel::coding_agents::JsonValue(nullptr));
}

// One reader and one entry serve a whole transcript: whatever line came before, a line reads
// exactly as it does into a fresh entry, and an unreadable line leaves no trace in the next.
TEST(ClaudeRecords, EachLineReadsAloneWhateverCameBefore) {
  // The first line fills nearly every field with long values, so anything left behind by it would
  // show. The others leave fields out, set them to null, give them wrong types or fail partway,
  // such as the one that repeats its uuid after the first value was already taken.
  const std::string lines[] = {
      R"({"type":"assistant","uuid":"u-0123456789abcdef0123","parentUuid":"p-0123456789abcdef0123","leafUuid":"l-0123456789abcdef",)"
      R"("isSidechain":true,"sessionId":"s-0123456789abcdef","timestamp":"2025-06-01T12:00:00Z","requestId":"r-0123456789abcdef",)"
      R"("lastPrompt":"an old prompt of some length","message":{"id":"m-0123456789abcdef","model":"claude-sonnet-4-5-long-name",)"
      R"("stop_reason":"tool_use","provider":"a provider of long name","usage":{"input_tokens":1,"output_tokens":2,)"
      R"("cache_creation_input_tokens":3,"cache_read_input_tokens":4,"cache_creation":{"ephemeral_5m_input_tokens":5,)"
      R"("ephemeral_1h_input_tokens":6},"speed":"fast and furious","service_tier":"standard tier name","inference_geo":"somewhere far"},)"
      R"("content":[{"type":"text","text":"a text block that is long enough"},{"type":"tool_use","id":"toolu-0123456789abcdef",)"
      R"("name":"a tool with a long name","input":{"command":"ls"}},{"type":"tool_result","tool_use_id":"toolu-0123456789abcdef",)"
      R"("content":[{"type":"text","text":"out"}],"is_error":true},{"type":"thinking","thinking":"x"},7]}})",
      R"({"type":"user"})",
      R"({"type":"user","message":{"content":"just a prompt that is long enough"}})",
      R"({"type":"user","message":null,"timestamp":null,"uuid":null,"isSidechain":false})",
      R"({"type":"assistant","message":{"content":null,"usage":null,"id":null}})",
      R"({"type":"assistant","message":{"content":[{"type":7,"text":"t"},{"type":"tool_use"},{"type":"text","text":5},)"
      R"({"text":"ignored"},{"type":"tool_result","tool_use_id":"t2","is_error":"yes"}],"usage":{"input_tokens":9,)"
      R"("output_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"cache_creation":null}}})",
      R"({"type":"user","message":{"content":{"not":"a list"}}})",
      R"({"type":"last-prompt","lastPrompt":"the last prompt, long enough","leafUuid":"l-0123456789abcdef"})",
      R"({"type":"assistant","uuid":"u-1","uuid":"u-2"})",
      R"({"type":"assistant","message":{"usage":{"input_tokens":-1}},"uuid":"before the fault"})",
      R"({"type":"assistant","message":{"id":"m-1","content":"text"},"message":null})",
  };
  // Each of the 11 lines is followed by each of them, itself included, which makes 121 pairs. A
  // forgotten reset often shows only in one order, for instance a full line before a bare one.
  for (const std::string& first : lines) {
    for (const std::string& second : lines) {
      claude::LineReader reader;
      Entry entry;
      // The result is ignored on purpose: a first line that fails must leave as little behind as
      // one that reads.
      reader.read(first, entry);
      const std::optional<Entry> alone = read(second);
      EXPECT_EQ(reader.read(second, entry), alone.has_value()) << first << "\n" << second;
      // The entries are compared only when the second line is readable; after a failed read
      // nothing is expected of the entry's contents.
      if (alone) EXPECT_TRUE(entry == *alone) << first << "\n" << second;
    }
  }
}

TEST(ClaudeRecords, PromptText) {
  // Text blocks are joined with line feeds, while blank ones, even one holding just a no-break
  // space, and other block types are passed over. Text that opens with a command tag is no prompt.
  // With a fork-boilerplate end tag the prompt starts after the first such tag; a second one is
  // ordinary text and stays, and if nothing follows the first there is no prompt.
  struct Case {
    std::string line;
    std::optional<std::string> prompt;
  } cases[] = {
      {R"({"type":"user","message":{"content":"  fix it \n"}})", "fix it"},
      {R"({"type":"user","message":{"content":"<command-name>/clear</command-name>"}})", std::nullopt},
      {R"({"type":"user","message":{"content":"<local-command-stdout>ok</local-command-stdout>"}})", std::nullopt},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"a"},{"type":"text","text":"  "},{"type":"text","text":"\u00a0"}]}})",
       "a"},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"x"},{"type":"image"},{"type":"text","text":"y"}]}})",
       "x\ny"},
      {R"({"type":"user","message":{"content":[{"type":"text","text":" "}]}})", std::nullopt},
      {R"({"type":"user","message":{"content":"intro</fork-boilerplate>  real question </fork-boilerplate> more "}})",
       "real question </fork-boilerplate> more"},
      {R"({"type":"user","message":{"content":"intro</fork-boilerplate>\n  "}})", std::nullopt},
      {R"({"type":"user","message":{"content":7}})", std::nullopt},
      {R"({"type":"user"})", std::nullopt},
      {R"({"type":"assistant","message":{"content":"hello"}})", std::nullopt},
      {R"({"type":"last-prompt","lastPrompt":" <command-name>x "})", "<command-name>x"},
      {R"({"type":"last-prompt","message":{"content":"ignored"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    // A "last-prompt" line is treated differently: its text is trimmed but not checked for command
    // tags, so "<command-name>x" comes through, and its message content is not used as a
    // substitute.
    EXPECT_EQ(claude::claude_prompt_text(must_read(c.line)), c.prompt) << c.line;
  }
}

TEST(ClaudeRecords, ResponseText) {
  // Plain string content is trimmed, but blocks are joined as they stand: " a " and "b" give " a
  // \nb" with the blanks kept. Blank text, or content without a text block, gives no response at
  // all, not an empty one.
  struct Case {
    std::string line;
    std::optional<std::string> response;
  } cases[] = {
      {R"({"type":"assistant","message":{"content":"  done  "}})", "done"},
      {R"({"type":"assistant","message":{"content":"   "}})", std::nullopt},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":" a "},{"type":"text","text":"b"}]}})", " a \nb"},
      {R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hm"}]}})", std::nullopt},
      {R"({"type":"assistant","message":{"content":null}})", std::nullopt},
      {R"({"type":"assistant"})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(claude::claude_response_text(must_read(c.line)), c.response) << c.line;
  }
}

TEST(ClaudeRecords, TurnAndCallIds) {
  // The turn id takes the first that exists of uuid, leafUuid, and the session with the record's
  // position. The position counts from 0, and a line without a session still gets an id.
  EXPECT_EQ(claude::claude_turn_id(must_read(R"({"type":"user","uuid":"u","leafUuid":"l"})"), 3), "u");
  EXPECT_EQ(claude::claude_turn_id(must_read(R"({"type":"user","leafUuid":"l"})"), 3), "l");
  EXPECT_EQ(claude::claude_turn_id(must_read(R"({"type":"user","sessionId":"S"})"), 7), "S:record:7");
  EXPECT_EQ(claude::claude_turn_id(must_read(R"({"type":"user"})"), 0), "unknown-session:record:0");

  // The name is requestId, a NUL byte and message.id, in the ISO OID name-space.
  auto a = must_read(R"({"type":"assistant","uuid":"u1","requestId":"req_01A","message":{"id":"msg_01A"}})");
  // Only the uuid differs from `a`. Lines that share request and message belong to one model call,
  // so both must give the same id.
  auto b = must_read(R"({"type":"assistant","uuid":"u2","requestId":"req_01A","message":{"id":"msg_01A"}})");
  // The 5 that opens the third group marks a name-based UUID made with SHA-1: the same name gives
  // the same id on every run, so this value must not change.
  EXPECT_EQ(claude::claude_llm_call_id(a), "provider:6591b06a-0905-5f72-822e-83ea2aac7263");
  EXPECT_EQ(claude::claude_llm_call_id(a), claude::claude_llm_call_id(b));
  // Without a requestId the message id is used under its own prefix, and without either the uuid
  // serves. An entry with no message is no model call and gets no id, even though it has a uuid
  // and a requestId.
  EXPECT_EQ(claude::claude_llm_call_id(must_read(R"({"type":"assistant","uuid":"u","message":{"id":"m"}})")), "message:m");
  EXPECT_EQ(claude::claude_llm_call_id(must_read(R"({"type":"assistant","uuid":"u","message":{}})")), "u");
  EXPECT_EQ(claude::claude_llm_call_id(must_read(R"({"type":"assistant","uuid":"u","requestId":"r"})")), std::nullopt);
}

TEST(ClaudeRecords, EndsTurn) {
  // A stop reason decides when there is one: "end_turn" ends the turn even beside a tool_use
  // block, while "tool_use" and "pause_turn" mean that more follows. If it is missing or null, any
  // tool_use block, even one without an id, keeps the turn open. A sidechain entry does not end
  // the turn whatever its reason says.
  struct Case {
    std::string line;
    bool ends;
  } cases[] = {
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"}]}})", true},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})", false},
      {R"({"type":"assistant","message":{"stop_reason":null,"content":[{"type":"tool_use","id":"t"}]}})", false},
      {R"({"type":"assistant","message":{"stop_reason":"end_turn","content":[{"type":"tool_use","id":"t"}]}})", true},
      {R"({"type":"assistant","message":{"stop_reason":"max_tokens"}})", true},
      {R"({"type":"assistant","message":{"stop_reason":"tool_use"}})", false},
      {R"({"type":"assistant","message":{"stop_reason":"pause_turn"}})", false},
      {R"({"type":"assistant","isSidechain":true,"message":{"stop_reason":"end_turn"}})", false},
      {R"({"type":"assistant"})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(claude::assistant_entry_ends_turn(must_read(c.line)), c.ends) << c.line;
  }
}

// Integers beyond 64 bits read as floating point numbers, in a line that may hold any other
// number: each keeps its value and the line stays readable.
TEST(ClaudeRecords, NumbersBeyond64Bits) {
  // 18446744073709551616 is the first integer that no longer fits 64 bits. Digits inside a string
  // must stay as they are, as the last case shows. The expected text has its keys in sorted order,
  // so "big" comes before "pi" even where the input has them the other way round.
  struct Case {
    std::string input;
    std::string read_back;
  } cases[] = {
      {R"({"big":100000000000000000000,"pi":3.14159265358979323846264338})", R"({"big":1e+20,"pi":3.141592653589793})"},
      {R"({"pi":3.14159265358979323846264338,"big":-100000000000000000000})", R"({"big":-1e+20,"pi":3.141592653589793})"},
      {R"({"big":18446744073709551616,"e":2.5E+300,"f":12345678901234567890123.5e-3})",
       R"({"big":1.8446744073709552e+19,"e":2.5e+300,"f":1.2345678901234567e+19})"},
      {R"({"text":"100000000000000000000.5","n":[100000000000000000000, 0.5]})", R"({"n":[1e+20,0.5],"text":"100000000000000000000.5"})"},
  };
  for (const Case& c : cases) {
    const std::string line = R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":)" +
                             c.input + "}]}}";
    // The blocks are copied, not bound by reference: the entry is a temporary that is gone at the
    // end of this statement.
    auto blocks = must_read(line).message->content.blocks;
    ASSERT_EQ(blocks.size(), 1u) << c.input;
    auto call = claude::tool_use_block_to_call(blocks[0], std::nullopt, std::nullopt);
    ASSERT_TRUE(call && call->arguments) << c.input;
    EXPECT_EQ(call->arguments->dump(), c.read_back);
  }
}

TEST(ClaudeRecords, ToolBlocks) {
  using torvel::coding_agents::JsonValue;
  using torvel::coding_agents::ToolCallAssociation;
  using torvel::coding_agents::ToolCallStatus;
  auto blocks = must_read(
                    R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","input":{"b":1,"a":2}},)"
                    R"({"type":"tool_use","id":5,"name":"Bash"},{"type":"tool_use","id":"t3","name":"Bash","input":null}]}})")
                    .message->content.blocks;
  // Reading keeps even the block whose id is a number; turning it away is left to the conversion
  // below.
  ASSERT_EQ(blocks.size(), 3u);
  auto t1 = claude::tool_use_block_to_call(blocks[0], std::string("c1"), std::nullopt);
  ASSERT_TRUE(t1);
  // A missing name becomes "unknown" so that the call is not lost. The status is Running because a
  // tool_use block alone says nothing about its result.
  EXPECT_EQ(t1->name, "unknown");
  EXPECT_EQ(t1->kind, "tool");
  EXPECT_EQ(t1->model_call_id, "c1");
  EXPECT_EQ(t1->status, ToolCallStatus::Running);
  EXPECT_EQ(t1->association, ToolCallAssociation::Exact);
  EXPECT_EQ(t1->arguments->dump(), R"({"a":2,"b":1})");
  // Without a string id no result could be matched to the call, so there is no call.
  EXPECT_FALSE(claude::tool_use_block_to_call(blocks[1], std::nullopt, std::nullopt));
  auto t3 = claude::tool_use_block_to_call(blocks[2], std::nullopt, std::nullopt);
  // The null input counts as given: the arguments are present and hold a JSON null.
  ASSERT_TRUE(t3 && t3->arguments);
  EXPECT_TRUE(t3->arguments->is_null());

  auto results = must_read(
                     R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a","is_error":true,"content":{"b":1,"a":[2]}},)"
                     R"({"type":"tool_result","tool_use_id":"b","is_error":true},)"
                     R"({"type":"tool_result","tool_use_id":"c","is_error":true,"content":"boom"},)"
                     R"({"type":"tool_result","tool_use_id":"d","is_error":"yes","content":null},)"
                     R"({"type":"tool_result","tool_use_id":"e","is_error":true,"content":null},)"
                     R"({"type":"tool_result","content":"no id"}]}})")
                     .message->content.blocks;
  ASSERT_EQ(results.size(), 6u);
  // For a failed tool the error text is made from its content: an object is written as compact
  // JSON with sorted keys, while the plain string "boom" further down is used without quotes.
  EXPECT_EQ(claude::read_tool_result_block(results[0])->error, R"({"a":[2],"b":1})");
  EXPECT_EQ(claude::read_tool_result_block(results[1])->error, "tool failed");
  // With no content there is nothing to quote, so a fixed text stands in for the error and the
  // output stays empty.
  EXPECT_FALSE(claude::read_tool_result_block(results[1])->output);
  EXPECT_EQ(claude::read_tool_result_block(results[2])->error, "boom");
  auto d = claude::read_tool_result_block(results[3]);
  // Only a real boolean marks a failure; the string "yes" does not, so there is no error text. The
  // null content is still kept as output.
  EXPECT_FALSE(d->is_error);
  EXPECT_FALSE(d->error);
  EXPECT_EQ(d->output, JsonValue(nullptr));
  // Content that is present but null is written out as "null", unlike result b, which has no
  // content and gets the fixed text.
  EXPECT_EQ(claude::read_tool_result_block(results[4])->error, "null");
  // A result that does not name its tool call cannot be matched to one and is dropped.
  EXPECT_FALSE(claude::read_tool_result_block(results[5]));
}

}  // namespace
