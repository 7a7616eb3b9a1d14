/*
 * Checks how the end of a rollout becomes a turn's token usage, its finished flag and its own
 * recorded usage, and how session metadata and a subagent's parent are read. Single lines go
 * through the count reader first. The prefix test then works out its expectations line by line
 * from the fixture and holds the in-memory reader to them at each cut. That reader in turn is the
 * reference for the one that works on a file. The remaining tests feed damaged, misplaced or
 * absent input and check what still comes back.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/json.hpp"
#include "coding_agents/agents/codex/codex_rollout.hpp"
#include "coding_agents/agents/json_lines.hpp"
#include "rollout_lines.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace codex = torvel::coding_agents::agents::codex;
using codex::TokenUsage;
using torvel::base::read_file;
using torvel::base::write_file;
using namespace torvel::test::codex;

namespace {

const fs::path kFixtures = fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/codex";

// A line that does not parse and a line that parses but holds no valid count both come out as
// nullopt, so the cases cannot tell the two apart.
std::optional<TokenUsage> count_of(const std::string& line) {
  torvel::coding_agents::json_lines::Parser parser;
  auto parsed = parser.parse(line);
  if (!parsed) return std::nullopt;
  return codex::read_codex_token_count(*parsed);
}

// Input and output counts are required: a negative, fractional, quoted or overflowing value
// rejects the line. The two cache counts are optional and fall back to 0, so a cached count of "3"
// and a cache write of -1 still give a usage. A total under `info` is preferred, but when `info`
// is null or its total is not an object, the total directly in the payload is used.
TEST(CodexRollout, TokenCountLines) {
  // Leaves both the payload and the line's outer object open, so each case has to close them with
  // its last two braces.
  const std::string head = R"({"type":"event_msg","payload":{"type":"token_count",)";
  struct Case {
    std::string line;
    // Values stand in the order input, output, cache read, cache write; nullopt means the line
    // must not count as usage at all, which differs from a usage of zeros.
    std::optional<TokenUsage> usage;
  } cases[] = {
      {head + R"("info":{"total_token_usage":{"input_tokens":5,"output_tokens":2,"cached_input_tokens":3,"cache_write_input_tokens":1}}}})",
       TokenUsage{5, 2, 3, 1}},
      {head + R"("info":null,"total_token_usage":{"input_tokens":5,"output_tokens":2}}})", TokenUsage{5, 2, 0, 0}},
      {head + R"("info":{"total_token_usage":7},"total_token_usage":{"input_tokens":5,"output_tokens":2}}})", TokenUsage{5, 2, 0, 0}},
      {head + R"("info":{"total_token_usage":{"input_tokens":18446744073709551615,"output_tokens":0,"cached_input_tokens":"3","cache_write_input_tokens":-1}}}})",
       TokenUsage{18446744073709551615u, 0, 0, 0}},
      {head + R"("total_token_usage":{"input_tokens":1,"input_tokens":9,"output_tokens":2}}})", TokenUsage{9, 2, 0, 0}},
      {head + R"("total_token_usage":{"input_tokens":18446744073709551616,"output_tokens":2}}})", std::nullopt},
      {head + R"("total_token_usage":{"input_tokens":-1,"output_tokens":2}}})", std::nullopt},
      {head + R"("total_token_usage":{"input_tokens":1.0,"output_tokens":2}}})", std::nullopt},
      {head + R"("total_token_usage":{"input_tokens":"1","output_tokens":2}}})", std::nullopt},
      {head + R"("total_token_usage":{"input_tokens":1}}})", std::nullopt},
      {head + R"("info":{}}})", std::nullopt},
      {R"({"type":"response_item","payload":{"type":"token_count","total_token_usage":{"input_tokens":1,"output_tokens":2}}})", std::nullopt},
      {R"({"type":"event_msg","payload":{"type":"token_usage","total_token_usage":{"input_tokens":1,"output_tokens":2}}})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(count_of(c.line), c.usage) << c.line;
}

// One line of the fixture rollout: where its text ends and what it is.
struct Line {
  std::size_t end;  // offset just past its last character, before the line feed
  // Set only when the line is a valid token count.
  std::optional<TokenUsage> usage;
  std::string finishes;  // turn id of a "task_complete"
  std::string recorded;  // turn id of a "token_usage_record"
  std::optional<TokenUsage> turn_usage;  // its `turn_token_usage`
};

// Has no fallback to 0 as the tested reader does: the fixture's records must carry all four
// members as numbers.
TokenUsage usage_of(const torvel::base::Json& u) {
  return TokenUsage{u["input_tokens"].get<std::uint64_t>(), u["output_tokens"].get<std::uint64_t>(),
                    u["cached_input_tokens"].get<std::uint64_t>(), u["cache_write_input_tokens"].get<std::uint64_t>()};
}

// Builds the reference for the prefix test by parsing whole lines separately. Expects each line,
// the last included, to end in a line feed, because the next start is taken as one past it.
std::vector<Line> lines_of(const std::string& text) {
  std::vector<Line> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl - start);
    // For "ab\ncd\n" the ends are 2 and 5: the line feed at offset 2 is not part of the first
    // line, and the second starts at 3.
    Line l{start + line.size(), count_of(line), "", "", std::nullopt};
    auto json = torvel::base::parse_json(line);
    if (json["type"] == "event_msg" && json["payload"]["type"] == "task_complete") {
      l.finishes = json["payload"]["turn_id"].get<std::string>();
    }
    if (json["type"] == "token_usage_record") {
      l.recorded = json["payload"]["turn_id"].get<std::string>();
      l.turn_usage = usage_of(json["payload"]["turn_token_usage"]);
    }
    out.push_back(l);
    start = nl + 1;
  }
  return out;
}

TEST(CodexRollout, EveryPrefixOfARealRolloutReadsAsItsCompleteLines) {
  const std::string text = read_file(kFixtures / "rollout.jsonl");
  const std::string turn =
      torvel::base::parse_json(read_file(kFixtures / "06-Stop.json"))["turn_id"].get<std::string>();
  const std::vector<Line> lines = lines_of(text);
  std::size_t finished_lines = 0;
  for (const Line& l : lines) finished_lines += !l.finishes.empty();
  // Guards the fixture: two lines must finish a turn, so the comparison with `turn` below has
  // something to tell apart.
  ASSERT_EQ(finished_lines, 2u);

  // Runs from the empty prefix up to and including the whole text, so cuts inside a line, just
  // before a line feed and just after it are all covered.
  for (std::size_t size = 0; size <= text.size(); ++size) {
    // What the lines complete within the prefix say.
    std::optional<TokenUsage> last, before_end, own;
    bool finished = false;
    for (const Line& l : lines) {
      // A line counts as soon as its last character is inside the prefix, even without its line
      // feed. Ends only grow, so the first line that does not fit stops the scan.
      if (l.end > size) break;
      if (l.finishes == turn) {
        finished = true;
        // Freezes the count as it stood when the turn ended; counts on later lines still move
        // `last` but must not change this turn's usage.
        before_end = last;
      }
      if (l.usage) last = l.usage;
      // Taken wherever it stands, before or after the line that finishes the turn.
      if (l.recorded == turn) own = l.turn_usage;
    }
    const std::string_view prefix(text.data(), size);
    auto tail = codex::read_rollout_tail(prefix, turn);
    ASSERT_TRUE(tail) << size;  // a character cut at the end is dropped, not a failure
    EXPECT_EQ(tail->turn_finished, finished) << size;
    // A finished turn reports the last count before its end, an unfinished one the latest count in
    // the prefix.
    EXPECT_EQ(tail->usage, finished ? before_end : last) << size;
    EXPECT_EQ(tail->turn_usage, own) << size;
    // This read must report the latest count in the prefix whatever turn has finished, and must
    // not report a finished turn.
    auto counts = codex::read_rollout_tail(prefix, "");
    ASSERT_TRUE(counts) << size;
    EXPECT_EQ(counts->usage, last) << size;
    EXPECT_FALSE(counts->turn_finished);
  }
}

// The rollout read from its end back in blocks gives what reading all of it gives: lines longer
// than a block, lines across block edges, CRLF, a last line without its line feed.
TEST(CodexRollout, AFileIsReadBackAcrossBlocks) {
  torvel::test::TempDir dir;
  const fs::path path = dir / "rollout.jsonl";
  const std::string big(700 << 10, 'o');
  // Makes one tool output line with n filler characters. substr clamps, so a request for 750,001
  // gets the 716,800 that `big` holds.
  auto output = [&](std::size_t n) {
    return R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c","output":")" +
           big.substr(0, n) + "\"}}\n";
  };
  std::string text = meta_line("s", "openai");
  for (int t = 0; t < 6; ++t) {
    const std::string id = "t" + std::to_string(t);
    // The output before the count grows with t while the one after it shrinks from 300,000 to
    // 100,000 characters, so the counts and turn ends fall at varied distances from the end of the
    // file.
    text += task_line("task_started", id) + output(static_cast<std::size_t>(t) * 150'000 + 1) +
            count_line(100u * (t + 1), 10u * (t + 1)) + output(300'000 - static_cast<std::size_t>(t) * 40'000);
    // Puts the carriage return before the final line feed, which turns the end of the second
    // output line into CRLF for even turns.
    if (t % 2 == 0) text.insert(text.size() - 1, "\r");
    text += task_line("task_complete", id);
  }
  // The last turn starts and counts but never finishes.
  text += task_line("task_started", "t6") + count_line(900, 90);
  // The three contents are the whole text, the text without its final line feed, and the text cut
  // 20 characters short, which breaks off inside the last count line.
  for (const std::string& content : {text, text.substr(0, text.size() - 1), text.substr(0, text.size() - 20)}) {
    write_file(path, content);
    // The ids cover turns far from and near to the end, one that is unfinished and one that does
    // not occur.
    for (const std::string turn : {"", "t0", "t3", "t5", "t6", "none"}) {
      auto from_file = codex::read_codex_rollout_tail(path, turn);
      auto from_text = codex::read_rollout_tail(content, turn);
      ASSERT_TRUE(from_file && from_text) << turn;
      EXPECT_EQ(from_file->usage, from_text->usage) << turn;
      EXPECT_EQ(from_file->turn_finished, from_text->turn_finished) << turn;
      EXPECT_EQ(from_file->turn_usage, from_text->turn_usage) << turn;
    }
  }
  // The file still holds the shortened content from the last round; t3 ended well before the cut.
  // Its count is 100 * (3 + 1) = 400 in and 10 * (3 + 1) = 40 out, and the later counts must not
  // show.
  auto t3 = codex::read_codex_rollout_tail(path, "t3");
  EXPECT_TRUE(t3->turn_finished);
  EXPECT_EQ(t3->usage, (TokenUsage{400, 40, 0, 0}));
}

// One byte that is not UTF-8 in a line of the turn loses that line only: the hook still reads
// the turn's end and its own usage.
TEST(CodexRollout, ALineThatIsNotUtf8IsPassedOver) {
  torvel::test::TempDir dir;
  const std::string text = read_file(kFixtures / "rollout.jsonl");
  const std::string turn =
      torvel::base::parse_json(read_file(kFixtures / "06-Stop.json"))["turn_id"].get<std::string>();
  const fs::path path = dir / "rollout.jsonl";
  write_file(path, text);
  const auto whole = codex::read_codex_rollout_tail(path, turn);
  // Without a finished turn and its own usage in the intact file, the comparisons below would
  // prove nothing.
  ASSERT_TRUE(whole && whole->turn_finished && whole->turn_usage);
  // The lines of the second turn, by what they hold.
  for (const std::string mark : {R"("type":"input_text","text":"Thanks, that is all")", R"("role":"assistant")", R"("type":"token_count")",
                                 R"("type":"item_completed")"}) {
    // Searches from the end, since the same text can also occur in the earlier turn.
    const std::size_t at = text.rfind(mark);
    ASSERT_NE(at, std::string::npos) << mark;
    std::string broken = text;
    // The byte 0xff cannot occur in UTF-8. It lands inside the mark: for the 18 characters of
    // "role":"assistant" it replaces the one at index 9.
    broken[at + mark.size() / 2] = '\xff';
    write_file(path, broken);
    const auto tail = codex::read_codex_rollout_tail(path, turn);
    ASSERT_TRUE(tail) << mark;
    EXPECT_TRUE(tail->turn_finished) << mark;
    // `usage` is left out of the comparison because one of the broken lines is a token count,
    // whose loss may change it.
    EXPECT_EQ(tail->turn_usage, whole->turn_usage) << mark;
  }
}

// Blank and unparsable lines use up the limit of eight like others: in the second case x, the
// blank line, the lone brace, the count, the array, the number and the string are seven, so the
// metadata is line eight.
TEST(CodexRollout, SessionMetadataIsFoundAmongTheFirstEightLines) {
  torvel::test::TempDir dir;
  const fs::path path = dir / "rollout.jsonl";
  const std::string meta = meta_line("s", "openai");
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> provider;  // "null": a payload of JSON null
  } cases[] = {
      {"first line", meta, "openai"},
      {"eighth line, after lines that are not JSON", "x\n\n{\r\n" + count_line(1, 1) + "[]\n1\n\"s\"\n" + meta, "openai"},
      {"ninth line", "1\n2\n3\n4\n5\n6\n7\n8\n" + meta, std::nullopt},
      {"after a line that is not UTF-8", "\xff\n{\"type\":\"\xff\"}\n" + meta, "openai"},
      {"without its payload, CRLF and no final line feed", R"({"type":"session_meta"})" "\r\n", "null"},
      {"last line without a line feed", "1\n" + meta.substr(0, meta.size() - 1), "openai"},
      {"empty file", "", std::nullopt},
  };
  for (const Case& c : cases) {
    write_file(path, c.content);
    auto payload = codex::read_codex_session_meta(path);
    // An empty result means no metadata line was found; a metadata line without a payload is still
    // found and yields JSON null.
    ASSERT_EQ(payload.has_value(), c.provider.has_value()) << c.name;
    if (!payload) continue;
    if (*c.provider == "null") {
      EXPECT_TRUE(payload->is_null()) << c.name;
    } else {
      EXPECT_EQ((*payload)["model_provider"], *c.provider) << c.name;
    }
  }
  // The real first line is longer than any small read buffer.
  auto real = codex::read_codex_session_meta(kFixtures / "rollout.jsonl");
  ASSERT_TRUE(real);
  EXPECT_EQ((*real)["model_provider"], "fake");
  // A missing file and a directory both give an empty result instead of an exception.
  EXPECT_FALSE(codex::read_codex_session_meta(dir / "missing.jsonl"));
  EXPECT_FALSE(codex::read_codex_session_meta(dir.path()));
}

// The nickname serves as the agent type when the role is absent or not a string. A parent id that
// is blank, not a string or equal to the child's own id gives no parent, and neither does a source
// without a thread spawn.
TEST(CodexRollout, SubagentParents) {
  auto parent = [](const std::string& meta) {
    return codex::codex_subagent_parent("child", torvel::base::parse_json(meta));
  };
  // Opens four objects around `inner` and closes all four.
  auto spawn = [](const std::string& inner) { return R"({"source":{"subagent":{"thread_spawn":{)" + inner + "}}}}"; };
  auto p = parent(spawn(R"("parent_thread_id":"p1","agent_nickname":"Nick")"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->source_id, "p1");
  EXPECT_EQ(p->agent_type, "Nick");
  p = parent(spawn(R"("parent_thread_id":"p1","agent_role":7,"agent_nickname":"Nick")"));
  EXPECT_EQ(p->agent_type, "Nick");
  for (const std::string& none : {spawn(R"("parent_thread_id":"child")"), spawn(R"("parent_thread_id":"  ")"),
                                  spawn(R"("parent_thread_id":5)"), std::string(R"({"source":"exec"})"),
                                  std::string(R"({"source":{"subagent":"review"}})"), std::string("null")}) {
    EXPECT_FALSE(parent(none)) << none;
  }
}

}  // namespace
