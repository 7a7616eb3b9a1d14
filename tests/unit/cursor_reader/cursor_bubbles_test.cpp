// Bubbles are read straight from the fast parser's values; those only the general JSON reader
// takes (here: a whole number too long for 64 bits) must give the same turns.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "coding_agents/agents/cursor/cursor_bubbles.hpp"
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

// Rows come in key order, which need not be the header list's order, nor (for keys holding a
// further ':') the order of the ids cut from them: every id is found wherever the one before it
// was, each at one place however often the list names it, and nothing for an id it does not name.
TEST(CursorBubbles, NamedBubblesFindEachIdInAnyOrder) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("b" + std::to_string(i * 7919 % 1000));
  names.insert(names.end(), {"caf\u00e9", "Z", "b1", "b10", "b100x"});
  std::vector<std::string_view> list(names.begin(), names.end());
  list.push_back(names[5]);  // named twice
  list.push_back(names[0]);
  const std::vector<std::string> unknown = {"", "a", "b", "b1000", "b100", "zz", "caf"};

  std::vector<std::string_view> ascending(names.begin(), names.end());
  ascending.insert(ascending.end(), unknown.begin(), unknown.end());
  std::sort(ascending.begin(), ascending.end());
  std::vector<std::string_view> descending(ascending.rbegin(), ascending.rend());
  std::vector<std::string_view> shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::vector<std::string_view> repeated = {names[3], names[3], names[2], names[2], unknown[6], names[3]};

  for (const auto& rows : {ascending, descending, shuffled, repeated, list}) {
    NamedBubbles bubbles(list);
    std::map<std::string_view, std::optional<Bubble>*> places;
    for (std::string_view id : rows) {
      std::optional<Bubble>* place = bubbles.find(id);
      const bool named = std::find(names.begin(), names.end(), id) != names.end();
      ASSERT_EQ(place != nullptr, named) << id;
      if (place == nullptr) continue;
      auto [at, fresh] = places.emplace(id, place);
      EXPECT_EQ(at->second, place) << id;
      if (fresh) place->emplace().type = std::find(names.begin(), names.end(), id) - names.begin();
    }
    std::set<std::optional<Bubble>*> distinct;
    for (const auto& [id, place] : places) distinct.insert(place);
    EXPECT_EQ(distinct.size(), places.size());

    std::vector<std::int64_t> expected;
    for (std::string_view id : list) {
      if (places.contains(id)) expected.push_back(std::find(names.begin(), names.end(), id) - names.begin());
    }
    std::vector<std::int64_t> found;
    for (const Bubble* b : bubbles.in_order()) found.push_back(*b->type);
    EXPECT_EQ(found, expected);
  }
}
