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

std::optional<TokenUsage> count_of(const std::string& line) {
  torvel::coding_agents::json_lines::Parser parser;
  auto parsed = parser.parse(line);
  if (!parsed) return std::nullopt;
  return codex::read_codex_token_count(*parsed);
}

TEST(CodexRollout, TokenCountLines) {
  const std::string head = R"({"type":"event_msg","payload":{"type":"token_count",)";
  struct Case {
    std::string line;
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
  std::optional<TokenUsage> usage;
  std::string finishes;  // turn id of a "task_complete"
};

std::vector<Line> lines_of(const std::string& text) {
  std::vector<Line> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl - start);
    Line l{start + line.size(), count_of(line), ""};
    auto json = torvel::base::parse_json(line);
    if (json["type"] == "event_msg" && json["payload"]["type"] == "task_complete") {
      l.finishes = json["payload"]["turn_id"].get<std::string>();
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
  ASSERT_EQ(finished_lines, 2u);

  for (std::size_t size = 0; size <= text.size(); ++size) {
    // What the lines complete within the prefix say.
    std::optional<TokenUsage> last, before_end;
    bool finished = false;
    for (const Line& l : lines) {
      if (l.end > size) break;
      if (l.finishes == turn) {
        finished = true;
        before_end = last;
      }
      if (l.usage) last = l.usage;
    }
    const std::string_view prefix(text.data(), size);
    auto tail = codex::read_rollout_tail(prefix, turn);
    ASSERT_TRUE(tail) << size;  // a character cut at the end is dropped, not a failure
    EXPECT_EQ(tail->turn_finished, finished) << size;
    EXPECT_EQ(tail->usage, finished ? before_end : last) << size;
    auto counts = codex::read_rollout_tail(prefix, "");
    ASSERT_TRUE(counts) << size;
    EXPECT_EQ(counts->usage, last) << size;
    EXPECT_FALSE(counts->turn_finished);
  }
}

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
      {"after a line that is not UTF-8", "\xff\n" + meta, std::nullopt},
      {"without its payload, CRLF and no final line feed", R"({"type":"session_meta"})" "\r\n", "null"},
      {"last line without a line feed", "1\n" + meta.substr(0, meta.size() - 1), "openai"},
      {"empty file", "", std::nullopt},
  };
  for (const Case& c : cases) {
    write_file(path, c.content);
    auto payload = codex::read_codex_session_meta(path);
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
  EXPECT_FALSE(codex::read_codex_session_meta(dir / "missing.jsonl"));
  EXPECT_FALSE(codex::read_codex_session_meta(dir.path()));
}

TEST(CodexRollout, SubagentParents) {
  auto parent = [](const std::string& meta) {
    return codex::codex_subagent_parent("child", torvel::base::parse_json(meta));
  };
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
