/*
 * Checks how the lines of a Claude transcript become turns with their prompt, model calls, tool
 * calls, response and times. A test builds JSON lines with the shared helpers, joins them into one
 * text and parses it from scratch, so no state passes between two parses. Lines form a tree: each
 * names its parent's id, and an answer lands in the turn its parent belongs to, so the chained ids
 * matter as much as the order of lines. The helpers' default answer is a complete one with fixed
 * message and request ids; tests that need two separate calls must set other ids.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "coding_agents/agents/claude/claude_turns.hpp"
#include "lines.hpp"

using namespace claude_test;
using torvel::base::Timestamp;
using torvel::coding_agents::ToolCallAssociation;
using torvel::coding_agents::ToolCallStatus;

namespace {

// The answers made here differ only in stop reason and output count. They all keep the default
// message and request ids, so the parser takes them as streamed copies of one call. A stop of
// nullopt makes a copy that is not final.
Answer copy(std::optional<std::string> stop, std::uint64_t out_tokens) {
  Answer a;
  a.stop = std::move(stop);
  a.usage = usage(10, out_tokens);
  return a;
}

// Every copy is a line with a node id of its own and the copy before it as parent. What makes them
// one call is the ids inside the answer, not the node ids.
TEST(ClaudeTurns, CopiesOfOneCallMerge) {
  // Streamed copies without a stop reason, then the final copy with more output tokens.
  auto turns = parse(lines({user("u1", "", 1, "hi"), assistant("a1", "u1", 2, copy(std::nullopt, 1)),
                            assistant("a2", "a1", 3, copy(std::nullopt, 2)), assistant("a3", "a2", 5, copy("end_turn", 9))}));
  ASSERT_EQ(turns.size(), 1u);
  ASSERT_EQ(turns[0].llm_calls.size(), 1u);
  const auto& c = turns[0].llm_calls[0];
  EXPECT_EQ(c.output_tokens, 9u);
  // The call starts with the prompt at second 1, not with the first copy at second 2, and it ends
  // with the last copy at second 5.
  EXPECT_EQ(c.started_at, ts(1));
  EXPECT_EQ(c.ended_at, ts(5));
  // The counts 1, 2 and 9 differ, but only the last copy is final. A conflict needs two final
  // copies that disagree.
  EXPECT_FALSE(c.accounting->conflicting_observations);
  EXPECT_EQ(turns[0].response, "done");
  EXPECT_TRUE(turns[0].completed());
}

// The copy whose numbers count is chosen in this order: a final copy before one without a stop
// reason, then the later time, then the later line. The end of the call does not depend on that
// choice: it is the latest time among all copies, even that of a copy that lost.
TEST(ClaudeTurns, CopyPrecedence) {
  struct Copy {
    std::optional<std::string> stop;
    std::uint64_t out;
    int second;
  };
  // For example, 3 tokens at second 5 followed by 7 tokens at second 4, neither final, give 3,
  // because the earlier line has the later time. With both at second 5 the times tie and the later
  // line's 7 wins.
  struct Case {
    const char* name;
    std::vector<Copy> copies;
    std::uint64_t out;
    bool conflict;
    int ended;
  } cases[] = {
      {"two final copies disagree: later wins, conflict", {{"end_turn", 3, 2}, {"end_turn", 4, 3}}, 4, true, 3},
      {"a non-final copy after them changes nothing", {{"end_turn", 3, 2}, {"end_turn", 4, 3}, {std::nullopt, 7, 4}}, 4, true, 4},
      {"final then non-final: final stays, end moves", {{"end_turn", 3, 2}, {std::nullopt, 7, 6}}, 3, false, 6},
      {"equal finality, later line earlier time: later time stays", {{std::nullopt, 3, 5}, {std::nullopt, 7, 4}}, 3, false, 5},
      {"equal finality, equal time: later line wins", {{std::nullopt, 3, 5}, {std::nullopt, 7, 5}}, 7, false, 5},
      {"final copies that agree: no conflict", {{"end_turn", 3, 2}, {"end_turn", 3, 3}}, 3, false, 3},
  };
  for (const Case& c : cases) {
    std::string text = lines({user("u1", "", 1, "hi")});
    std::string parent = "u1";
    int n = 0;
    for (const Copy& k : c.copies) {
      std::string id = "a" + std::to_string(++n);
      text += assistant(id, parent, k.second, copy(k.stop, k.out)).dump() + "\n";
      // Each copy hangs from the one before it, so the chain leads back to u1 and all copies land
      // in its turn.
      parent = id;
    }
    auto turns = parse(text);
    // The two ASSERTs guard the indexing below. A failure leaves the whole test, so the cases
    // after it do not run.
    ASSERT_EQ(turns.size(), 1u) << c.name;
    ASSERT_EQ(turns[0].llm_calls.size(), 1u) << c.name;
    EXPECT_EQ(turns[0].llm_calls[0].output_tokens, c.out) << c.name;
    EXPECT_EQ(turns[0].llm_calls[0].accounting->conflicting_observations, c.conflict) << c.name;
    EXPECT_EQ(turns[0].llm_calls[0].ended_at, ts(c.ended)) << c.name;
  }
}

TEST(ClaudeTurns, CallFields) {
  Answer a;
  // The two parts of the cache creation, 90 and 30, add up to 120, more than the total of 100. The
  // one-hour part is taken first and the five-minute part gets what is left: min(90, 100 - 30) =
  // 70.
  a.usage = ordered_json{{"input_tokens", 1},
                         {"output_tokens", 2},
                         {"cache_creation_input_tokens", 100},
                         {"cache_read_input_tokens", 4},
                         {"cache_creation", {{"ephemeral_5m_input_tokens", 90}, {"ephemeral_1h_input_tokens", 30}}},
                         {"speed", "fast"},
                         {"inference_geo", "us"}};
  auto turns = parse(lines({user("u1", "", 1, "hi"), assistant("a1", "u1", 2, a)}));
  const auto& c = turns.at(0).llm_calls.at(0);
  EXPECT_EQ(c.provider, "unknown");
  EXPECT_EQ(c.model, "claude-sonnet-4-5");
  EXPECT_EQ(c.cache_creation_tokens, 100u);
  EXPECT_EQ(c.accounting->version, 2u);
  EXPECT_EQ(c.accounting->request_id, "r1");
  EXPECT_EQ(c.accounting->message_id, "m1");
  EXPECT_EQ(c.accounting->cache_creation_1h_tokens, 30u);
  EXPECT_EQ(c.accounting->cache_creation_5m_tokens, 70u);  // capped by what the hour left
  EXPECT_EQ(c.accounting->speed, "fast");
  EXPECT_EQ(c.accounting->inference_geo, "us");

  // An empty model name still records a call, and it stays empty rather than becoming a
  // placeholder name.
  Answer empty_model;
  empty_model.model = "";
  // This assignment replaces the turns that c refers into, so c must not be read from here on.
  turns = parse(lines({user("u1", "", 1, "hi"), assistant("a1", "u1", 2, empty_model)}));
  EXPECT_EQ(turns.at(0).llm_calls.at(0).model, "");
}

// The tool use in a1 opens the tool call and the result line closes it, matched by the id t1. The
// result for zz matches no tool use and adds nothing. The answer after the results has another
// message id, so it is a second call of the same turn.
TEST(ClaudeTurns, ToolCallLifecycle) {
  Answer ask;
  ask.stop = "tool_use";
  ask.content = ordered_json::array({tool_use("t1", "Bash")});
  auto turns = parse(lines({user("u1", "", 1, "hi"), assistant("a1", "u1", 2, ask),
                            user("r1", "a1", 4, ordered_json::array({tool_result("t1", "boom", true), tool_result("zz", "x")})),
                            assistant("a2", "r1", 5, Answer{.message_id = "m2"})}));
  ASSERT_EQ(turns.size(), 1u);
  ASSERT_EQ(turns[0].tool_calls.size(), 1u);
  const auto& t = turns[0].tool_calls[0];
  EXPECT_EQ(t.status, ToolCallStatus::Failed);
  // The text of a failed result is kept twice, as the error and as the output.
  EXPECT_EQ(t.error, "boom");
  EXPECT_EQ(t.output, torvel::coding_agents::JsonValue("boom"));
  EXPECT_EQ(t.started_at, ts(2));
  EXPECT_EQ(t.ended_at, ts(4));
  // From the answer that asked at second 2 to the result at second 4.
  EXPECT_EQ(t.duration_ms, 2000u);
  EXPECT_EQ(t.association, ToolCallAssociation::Exact);
  // The link is exact because the answer that holds the tool use also recorded a model call, and
  // the tool call carries that call's id.
  EXPECT_EQ(t.model_call_id, turns[0].llm_calls[0].id);
  EXPECT_EQ(turns[0].llm_calls.size(), 2u);
}

// A matching tool id is not enough: the result line must also hang from a known node. Its parent
// "elsewhere" belongs to no turn, so the result is lost and t1 stays as the answer left it,
// running and without output.
TEST(ClaudeTurns, ToolResultWithoutParentTurnIsDropped) {
  Answer ask;
  ask.stop = "tool_use";
  ask.content = ordered_json::array({tool_use("t1", "Bash")});
  auto turns = parse(lines({user("u1", "", 1, "hi"), assistant("a1", "u1", 2, ask),
                            user("r1", "elsewhere", 4, ordered_json::array({tool_result("t1", "ok")}))}));
  ASSERT_EQ(turns.at(0).tool_calls.size(), 1u);
  EXPECT_EQ(turns[0].tool_calls[0].status, ToolCallStatus::Running);
  EXPECT_FALSE(turns[0].tool_calls[0].output);
}

// Two kinds of answers record no model call: one with the model "<synthetic>" and one without
// usage. Their text does not become the response either, but their tool uses are kept. With no
// call to point to, such a tool call is tied to the turn only and has no model call id.
TEST(ClaudeTurns, AnswersThatRecordNoCall) {
  Answer synthetic;
  synthetic.model = "<synthetic>";
  synthetic.content = ordered_json::array({text_block("API Error"), tool_use("t1", "Bash")});
  Answer no_usage;
  no_usage.usage.reset();
  no_usage.content = ordered_json::array({text_block("hm"), tool_use("t2", "Read")});
  auto turns = parse(lines({user("u1", "", 1, "hi"), assistant("a1", "u1", 2, synthetic), assistant("a2", "a1", 3, no_usage)}));
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_TRUE(turns[0].llm_calls.empty());
  EXPECT_FALSE(turns[0].response);
  ASSERT_EQ(turns[0].tool_calls.size(), 2u);
  for (const auto& t : turns[0].tool_calls) {
    EXPECT_EQ(t.association, ToolCallAssociation::Turn);
    EXPECT_FALSE(t.model_call_id);
  }

  // Without a timestamp a line adds nothing, not even its tool calls.
  Answer tools;
  tools.content = ordered_json::array({tool_use("t3", "Bash")});
  // A second of -1 makes a line without a timestamp.
  turns = parse(lines({user("u1", "", 1, "hi"), assistant("a1", "u1", -1, tools)}));
  EXPECT_TRUE(turns.at(0).tool_calls.empty());
  EXPECT_TRUE(turns.at(0).llm_calls.empty());
}

TEST(ClaudeTurns, DeferredAnswersJoinALastPromptTurn) {
  // Answers before any prompt wait; a last-prompt whose leaf descends from them takes them in order.
  std::string text = lines({assistant("a1", "p0", 2, Answer{.message_id = "m1", .request_id = "", .stop = std::nullopt}),
                            assistant("a2", "a1", 3, Answer{.message_id = "m2", .request_id = ""}),
                            assistant("x1", "other", 4, Answer{.message_id = "m3"})});
  // None of the three answers has a known parent, so there is no turn to put them in yet.
  EXPECT_TRUE(parse(text).empty());
  text += R"({"type":"last-prompt","lastPrompt":" earlier question ","leafUuid":"a2","sessionId":"s1"})"
          "\n";
  auto turns = parse(text);
  ASSERT_EQ(turns.size(), 1u);
  // With no prompt line to name it, the turn takes the id of the leaf. The walk from a2 goes to
  // its parent a1, so both answers join; x1 hangs from another node and stays out.
  EXPECT_EQ(turns[0].id, "a2");
  // The blanks around the recorded prompt are trimmed.
  EXPECT_EQ(turns[0].prompt, "earlier question");
  ASSERT_EQ(turns[0].llm_calls.size(), 2u);
  // With an empty request id the call is named after its message id.
  EXPECT_EQ(turns[0].llm_calls[0].id, "message:m1");
  EXPECT_EQ(turns[0].llm_calls[1].id, "message:m2");
  // Second 4 comes from x1, although x1's own answer is not part of this turn.
  EXPECT_EQ(turns[0].started_at, ts(4));  // the last prompt took the latest time seen
  EXPECT_EQ(turns[0].response, "done");
}

// The last-prompt line repeats the prompt just read, so it opens no second turn. Its leaf becomes
// another name for u1's turn, which is how the answer with the parent "leaf" finds it.
TEST(ClaudeTurns, LastPromptRightAfterPromptNamesThatTurn) {
  auto turns = parse(lines({user("u1", "", 1, "hi"),
                            ordered_json{{"type", "last-prompt"}, {"lastPrompt", "hi"}, {"leafUuid", "leaf"}},
                            assistant("a1", "leaf", 2, Answer{})}));
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].id, "u1");
  EXPECT_EQ(turns[0].llm_calls.size(), 1u);
}

TEST(ClaudeTurns, LastPromptNamingALaterLine) {
  // The agent writes a "last-prompt" line naming a node it writes a few lines later: that line
  // decides the turn; only a node that never comes makes a turn of the last prompt's own.
  auto last_prompt = [](const std::string& leaf, const std::string& prompt) {
    return ordered_json{{"type", "last-prompt"}, {"lastPrompt", prompt}, {"leafUuid", leaf}, {"sessionId", "s1"}};
  };
  // Attachments serve as nodes that carry neither prompt nor answer: they only link L to its
  // parent in the tree.
  auto attachment = [](const std::string& uuid, const std::string& parent) {
    return ordered_json{{"type", "attachment"}, {"uuid", uuid}, {"parentUuid", parent}, {"sessionId", "s1"}, {"timestamp", at(3)}};
  };
  // A line without a node id, put between the last prompt and its node to show that the two need
  // not be neighbours.
  const ordered_json latch = {{"type", "atis-latch"}, {"sessionId", "s1"}};
  const ordered_json first = user("u1", "", 1, "first");
  const ordered_json answer = assistant("a1", "u1", 2, Answer{});
  // In "node written later", L hangs from a1 and a1 from u1, so both last prompts belong to the
  // first turn and one turn remains. In "node never written" nothing ties L to that turn, so
  // "second" opens a turn, which stays incomplete until an answer hangs from L. In the last case
  // an answer without a parent arrives first and settles the turn, and the late node no longer
  // undoes it.
  struct Case {
    std::string name;
    std::vector<ordered_json> lines;
    std::vector<std::string> prompts;
    std::vector<bool> completed;
  } cases[] = {
      {"node written later", {first, answer, last_prompt("L", "first"), latch, attachment("L", "a1"), last_prompt("L", "first")},
       {"first"}, {true}},
      {"node never written", {first, answer, last_prompt("L", "second")}, {"first", "second"}, {true, false}},
      {"node never written, answered",
       {first, answer, last_prompt("L", "second"), assistant("a2", "L", 4, Answer{.message_id = "m2"})},
       {"first", "second"}, {true, true}},
      {"node is the prompt itself",
       {first, answer, last_prompt("L", "second"), user("L", "a1", 4, "second"), assistant("a2", "L", 5, Answer{.message_id = "m2"})},
       {"first", "second"}, {true, true}},
      {"node written after the next prompt",
       {first, answer, last_prompt("L", "first"), user("u2", "a1", 4, "second"),
        assistant("a2", "u2", 5, Answer{.message_id = "m2"}), attachment("L", "a1")},
       {"first", "second"}, {true, true}},
      {"an answer landed before the node",
       {first, answer, last_prompt("L", "second"), assistant("a2", "", 4, Answer{.message_id = "m2"}), attachment("L", "a1")},
       {"first", "second"}, {true, true}},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const ordered_json& l : c.lines) text += l.dump() + "\n";
    auto turns = parse(text);
    std::vector<std::string> prompts;
    std::vector<bool> completed;
    // Comparing the two lists checks the number of turns, their order and their completion at
    // once.
    for (const auto& t : turns) {
      prompts.push_back(t.prompt);
      completed.push_back(t.completed());
    }
    EXPECT_EQ(prompts, c.prompts) << c.name;
    EXPECT_EQ(completed, c.completed) << c.name;
  }
}

TEST(ClaudeTurns, UnnamedLastPromptTurnIsRenamedByItsAnswer) {
  std::string text;
  // These lines take the indexes 0 to 5. They also bring a time, which the last-prompt line below
  // lacks.
  for (int i = 0; i < 6; ++i) text += R"({"type":"system","timestamp":")" + at(1) + "\"}\n";
  text += "\n";  // line 6 is blank but counts
  text += R"({"type":"last-prompt","lastPrompt":"q","sessionId":"S"})"
          "\n";
  auto turns = parse(text);
  ASSERT_EQ(turns.size(), 1u);
  // Without a leaf the turn is named after its session and the index of its line. The count starts
  // at 0 and includes the blank line, which gives 7.
  EXPECT_EQ(turns[0].id, "S:record:7");
  // An answer without a parent joins the open turn, which then drops its provisional name for one
  // made from the answer's message id. The turn's id can therefore change while the transcript
  // grows.
  text += assistant("a1", "", 2, Answer{.message_id = "X", .request_id = ""}).dump() + "\n";
  turns = parse(text);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].id, "assistant:message:X");
}

TEST(ClaudeTurns, SubagentStartRules) {
  // A subagent run that begins with an answer drops it; a first user line with prompt text and a
  // tool result starts the first turn.
  ordered_json mixed = ordered_json::array({text_block("do it"), tool_result("t0", "ok")});
  auto turns = parse(lines({assistant("a0", "", 1, Answer{.message_id = "m0"}), user("u1", "a0", 2, mixed),
                            assistant("a1", "u1", 3, Answer{.request_id = ""})}),
                     true);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].prompt, "do it");
  // Only m1 is left: m0 came before any prompt of the run and is not held back for a later turn.
  ASSERT_EQ(turns[0].llm_calls.size(), 1u);
  EXPECT_EQ(turns[0].llm_calls[0].id, "message:m1");

  // In a main transcript the same mixed line is only a tool-result line.
  turns = parse(lines({user("u1", "", 2, mixed), assistant("a1", "u1", 3, Answer{})}));
  // The line opens no turn here, so the answer that hangs from it has nowhere to go.
  EXPECT_TRUE(turns.empty());
}

// Only the answer carries the flag, while its prompt is an ordinary one. The call still counts, as
// its tokens were used, but its text must not pass for the turn's response.
TEST(ClaudeTurns, SidechainAddsCallsButNoResponse) {
  ordered_json side = assistant("a1", "u1", 2, Answer{});
  side["isSidechain"] = true;
  auto turns = parse(lines({user("u1", "", 1, "hi"), side}));
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].llm_calls.size(), 1u);
  EXPECT_FALSE(turns[0].response);
  // In a subagent transcript the flag is ignored.
  turns = parse(lines({user("u1", "", 1, "hi"), side}), true);
  EXPECT_EQ(turns.at(0).response, "done");
}

// Lines that occur twice with the same node ids must neither open a second turn nor add a second
// call.
TEST(ClaudeTurns, RepeatedLines) {
  ordered_json prompt = user("u1", "", 1, "hi");
  ordered_json answer = assistant("a1", "u1", 2, copy(std::nullopt, 3));
  auto turns = parse(lines({prompt, prompt, answer, answer}));
  ASSERT_EQ(turns.size(), 1u);
  ASSERT_EQ(turns[0].llm_calls.size(), 1u);
}

// The parent decides, not the position: a2 comes after the second prompt but hangs from a1, so it
// joins the first turn. Its own message id makes it a new call rather than a copy of m1.
TEST(ClaudeTurns, AnswerFollowsItsParentIntoAnEarlierTurn) {
  Answer ask;
  ask.stop = "tool_use";
  ask.message_id = "m1";
  auto turns = parse(lines({user("u1", "", 1, "first"), assistant("a1", "u1", 2, ask), user("u2", "", 3, "second"),
                            assistant("a2", "a1", 4, Answer{.message_id = "late"})}));
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].llm_calls.size(), 2u);
  EXPECT_EQ(turns[0].response, "done");
  EXPECT_TRUE(turns[1].llm_calls.empty());
}

TEST(ClaudeTurns, TurnWithoutTimeTakesItsFirstCallStart) {
  auto turns = parse(lines({user("u1", "", -1, "hi")}));
  ASSERT_EQ(turns.size(), 1u);
  // With no time on any line the start stays at the default value.
  EXPECT_EQ(turns[0].started_at, Timestamp{});
  turns = parse(lines({user("u1", "", -1, "hi"), assistant("a1", "u1", 7, Answer{})}));
  // The untimed prompt cannot give the call a start, so the answer's second 7 serves as start and
  // end of both.
  EXPECT_EQ(turns.at(0).started_at, ts(7));
  EXPECT_EQ(turns.at(0).ended_at, ts(7));
}

// A bad line costs only itself. The four lines added are an object that is never closed, plain
// text, bytes that are not UTF-8, and a valid answer ending in "\r\n", which must still be read
// and find its parent u1.
TEST(ClaudeTurns, BrokenLinesAreSkipped) {
  std::string text = lines({user("u1", "", 1, "hi")});
  text += "{\"type\":\"assistant\",\"uuid\":\"a0\",\"parentUuid\":\"u1\" trailing\n";
  text += "not json at all\r\n";
  text += "\xff\xfe\n";
  text += assistant("a1", "u1", 2, Answer{}).dump() + "\r\n";
  auto turns = parse(text);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_TRUE(turns[0].completed());
}

// Builds the path from the source directory, so the tests do not depend on the directory they run
// in.
std::string fixture(const char* name) {
  return torvel::base::read_file(std::string(TORVEL_SOURCE_DIR) + "/tests/fixtures/claude/" + name);
}

TEST(ClaudeTurns, RealisticSession) {
  using torvel::coding_agents::agents::claude::TitleScan;
  // The parser fills this through the pointer it is given, so it must live through the parse; the
  // title is read only afterwards.
  TitleScan title{"7d1c6b2e-5a43-4f0e-9c1d-2b8e6f4a9c10", std::nullopt, std::nullopt};
  // Associations are settled in a second step on the finished turns; the checks on tool calls
  // below look at that result.
  auto turns = torvel::coding_agents::agents::claude::settle_claude_tool_associations(
      torvel::coding_agents::agents::claude::parse_claude_transcript(fixture("session.jsonl"), false, &title));
  EXPECT_EQ(title.title(), "Checkout rounding");
  ASSERT_EQ(turns.size(), 3u);

  const auto& first = turns[0];
  EXPECT_EQ(first.id, "5f2a9c3e-1b4d-4e8f-a0c7-000000000001");
  EXPECT_EQ(first.prompt, "The checkout test fails since yesterday. Can you find out why and fix it?");
  EXPECT_EQ(first.response, "The total is rounded after tax; rounding each line fixes it. The test passes now.");
  ASSERT_EQ(first.llm_calls.size(), 4u);
  EXPECT_EQ(first.llm_calls[0].id, "provider:6591b06a-0905-5f72-822e-83ea2aac7263");
  EXPECT_EQ(first.llm_calls[0].output_tokens, 156u);  // the last streamed copy
  EXPECT_EQ(first.llm_calls[0].accounting->cache_creation_5m_tokens, 2210u);
  EXPECT_EQ(first.llm_calls[0].accounting->service_tier, "standard");
  ASSERT_EQ(first.tool_calls.size(), 3u);
  EXPECT_EQ(first.tool_calls[0].name, "Bash");
  EXPECT_EQ(first.tool_calls[0].status, ToolCallStatus::Failed);
  EXPECT_EQ(first.tool_calls[0].duration_ms, 4000u);
  EXPECT_EQ(first.tool_calls[1].status, ToolCallStatus::Succeeded);
  EXPECT_TRUE(first.tool_calls[1].output->is_array());
  EXPECT_EQ(first.tool_calls[2].name, "Task");
  EXPECT_EQ(first.tool_calls[2].status, ToolCallStatus::Succeeded);
  for (const auto& t : first.tool_calls) EXPECT_EQ(t.association, ToolCallAssociation::Exact);
  EXPECT_TRUE(first.completed());

  // The side conversation's prompt starts a turn of its own that never gets a response.
  EXPECT_EQ(turns[1].prompt, "Add a regression test for rounding");
  EXPECT_EQ(turns[1].llm_calls.size(), 1u);
  EXPECT_FALSE(turns[1].response);

  // The command echoes start nothing; the synthetic error line records no call.
  const auto& last = turns[2];
  EXPECT_EQ(last.prompt, "Now check the other totals");
  ASSERT_EQ(last.llm_calls.size(), 1u);
  EXPECT_EQ(last.llm_calls[0].accounting->message_id, "msg_01E");
  EXPECT_TRUE(last.completed());
}

TEST(ClaudeTurns, EveryPrefixOfARealisticSessionParses) {
  // The agent appends while we read: any cut must parse, and a cut never invents a turn.
  const std::string text = fixture("session.jsonl");
  const auto full = parse(text);
  // The cuts run from the empty text to the full one and parse the prefix anew each time, so the
  // running time grows with the square of the fixture's size.
  for (std::size_t n = 0; n <= text.size(); ++n) {
    auto turns = parse(text.substr(0, n));
    // This bound also keeps full[i] in range below. Comparing prompts by position shows that a cut
    // can only leave out turns at the end.
    ASSERT_LE(turns.size(), full.size()) << n;
    for (std::size_t i = 0; i < turns.size(); ++i) ASSERT_EQ(turns[i].prompt, full[i].prompt) << n;
  }
}

// Node ids of any length find their turns: none, past the assembly's block of ids, and thousands.
TEST(ClaudeTurns, NodeIdsOfAnyLength) {
  std::vector<std::string> ids = {"", std::string(9000, 'n')};
  // The number has 12 digits, so each of these ids is 36 characters long and differs from the
  // others.
  for (int i = 0; i < 2500; ++i) ids.push_back("5f2a9c3e-1b4d-4e8f-a0c7-" + std::to_string(100000000000 + i));
  std::string text;
  int second = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The id "x" is only a filler that the next line replaces. With 2502 ids the seconds stay
    // below 3000, so times never wrap and each answer comes one second after its prompt.
    ordered_json prompt = user("x", "", second % 3000, "question " + std::to_string(i));
    prompt["uuid"] = ids[i];  // set even when empty
    text += prompt.dump() + "\n";
    // The message and request ids must be new for each answer, or the answers would count as
    // copies of one call.
    text += assistant("a" + std::to_string(i), ids[i], second % 3000 + 1,
                      Answer{.message_id = "m" + std::to_string(i), .request_id = "r" + std::to_string(i)})
                .dump() +
            "\n";
    second += 1;
  }
  auto turns = parse(text);
  ASSERT_EQ(turns.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(turns[i].id, ids[i]);
    EXPECT_EQ(turns[i].prompt, "question " + std::to_string(i));
    EXPECT_TRUE(turns[i].completed()) << i;
  }
}

}  // namespace
