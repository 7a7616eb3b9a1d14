// Bubbles are read straight from the fast parser's values; those only the general JSON reader
// takes (here: a whole number too long for 64 bits) must give the same turns.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "coding_agents/agents/cursor/cursor_history.hpp"
#include "support/sqlite_builder.hpp"
#include "support/temp_dir.hpp"

using namespace torvel::coding_agents;
using namespace torvel::coding_agents::agents::cursor;
using torvel::test::CursorStateDb;
using torvel::test::TempDir;
using Json = nlohmann::json;

TEST(CursorBubbles, GeneralReaderGivesTheSameTurns) {
  const std::vector<std::pair<std::string, Json>> bubbles = {
      {"u1", {{"type", 1}, {"bubbleId", "u1"}, {"text", " q1 "}, {"createdAt", "2025-01-01T10:00:00+02:00"},
              {"modelInfo", {{"modelName", "claude-4"}}}}},
      {"a1", {{"type", 2}, {"text", "part one"}, {"createdAt", 1735718405000},
              {"tokenCount", {{"inputTokens", 10}, {"outputTokens", 3}}},
              {"toolFormerData", {{"toolCallId", " t1 "}, {"name", "run"}, {"status", "rejected"},
                                  {"rawArgs", R"({"cmd":"ls"})"}, {"result", "not json"}}}}},
      {"a2", {{"type", 2}, {"text", "part two"}, {"createdAt", 1735718391000},
              {"tokenCount", {{"inputTokens", -4}, {"outputTokens", 2.5}}},
              {"toolFormerData", {{"toolCallId", "t2"}, {"status", 3}, {"rawArgs", nullptr}, {"params", {{"p", 1}}},
                                  {"result", {{"ok", true}}}}}}},
      {"a3", {{"type", 2.0}, {"text", "a fractional type is no answer"}}},
      {"a4", {{"type", 2}, {"text", 5}, {"createdAt", 1.5e12}, {"toolFormerData", "not an object"}}},
      {"a5", {{"type", 2}, {"text", "late"}, {"createdAt", "2025-01-01T09:00:10Z"},
              {"tokenCount", {{"inputTokens", 18446744073709551615ull}}},
              {"toolFormerData", {{"toolCallId", "t3"}, {"name", " "}, {"status", "cancelled"}, {"params", "[1,"}}}}},
      {"u2", {{"type", 1}, {"bubbleId", "u2"}, {"text", "q2"}, {"createdAt", 9223372036854775807},
              {"modelInfo", "plain"}}},
      {"u3", {{"type", 18446744073709551615ull}, {"bubbleId", "u3"}, {"text", "a type beyond i64"}}},
      {"u4", {{"type", 1}, {"bubbleId", "u4"}, {"text", "caf\u00e9"}, {"createdAt", -5}}},
  };
  Json headers = Json::array();
  for (const auto& [id, bubble] : bubbles) headers.push_back({{"bubbleId", id}});
  const Json composer = {{"_v", 3}, {"createdAt", 1000}, {"fullConversationHeadersOnly", headers}};

  TempDir dir;
  auto load = [&](const char* file, bool general) {
    {
      CursorStateDb store(dir / file);
      store.put_composer("c1", composer);
      for (const auto& [id, bubble] : bubbles) {
        std::string text = bubble.dump();
        if (general) text.insert(1, R"("long":123456789012345678901234567890,)");
        store.put("bubbleId:c1:" + id, text);
      }
    }
    auto db = torvel::base::open_sqlite_read_only(dir / file);
    return load_cursor_chat("c1", db);
  };
  const CapturedSession fast = load("fast.vscdb", false);
  const CapturedSession general = load("general.vscdb", true);
  EXPECT_TRUE(fast == general);
  ASSERT_EQ(fast.turns.size(), 3u);
  const CapturedTurn& t1 = fast.turns[0];
  EXPECT_EQ(t1.response, "part one\n\npart two\n\nlate");
  EXPECT_EQ(t1.llm_calls[0].input_tokens, UINT64_MAX);
  EXPECT_EQ(t1.llm_calls[0].output_tokens, 3u);
  ASSERT_EQ(t1.tool_calls.size(), 3u);
  EXPECT_EQ(t1.tool_calls[1].arguments, std::nullopt);
  EXPECT_EQ(t1.tool_calls[1].output, Json({{"ok", true}}));
  EXPECT_EQ(t1.tool_calls[2].arguments, Json("[1,"));
  EXPECT_EQ(t1.tool_calls[2].status, ToolCallStatus::Cancelled);
  EXPECT_EQ(fast.turns[2].prompt, "caf\u00e9");
}
