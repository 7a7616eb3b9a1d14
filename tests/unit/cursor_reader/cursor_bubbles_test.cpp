// Bubbles are read straight from the fast parser's values; those only the general JSON reader
// takes (here: a whole number too long for 64 bits) must give the same turns.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "coding_agents/agents/cursor/cursor_bubbles.hpp"
#include "coding_agents/agents/cursor/cursor_history.hpp"
#include "support/error_text.hpp"
#include "support/sqlite_builder.hpp"
#include "support/temp_dir.hpp"

using namespace torvel::coding_agents;
using namespace torvel::coding_agents::agents::cursor;
using torvel::test::CursorStateDb;
using torvel::test::error_text;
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

namespace {

// A long chat with every kind of row spread over it: malformed and unreadable values, listed
// bubbles without a row, ids listed twice, rows cut to the same id from two keys (the later
// readable one wins), unlisted rows, blob values and values only the general reader takes.
void put_long_chat(CursorStateDb& store, int bubbles) {
  store.db().exec("BEGIN");
  Json headers = Json::array();
  auto id_of = [](int i) {
    char id[16];
    std::snprintf(id, sizeof id, "b%05d", i);
    return std::string(id);
  };
  for (int i = 0; i < bubbles; ++i) {
    const std::string id = id_of(i);
    headers.push_back({{"bubbleId", id}});
    if (i % 97 == 50) headers.push_back({{"bubbleId", id_of(i - 1)}});  // named again
    if (i % 89 == 7) headers.push_back({{"bubbleId", "m" + id}});      // no row
    const std::int64_t at = 1765958400000 + i * 1000;
    Json bubble;
    switch (i % 4) {
      case 0:
        bubble = {{"type", 1}, {"bubbleId", id}, {"text", "question " + std::to_string(i)}, {"createdAt", at},
                  {"modelInfo", {{"modelName", i % 8 == 0 ? "gpt-5" : "claude-4"}}}};
        break;
      case 1:
        bubble = {{"type", 2}, {"text", "looking"}, {"createdAt", at},
                  {"tokenCount", {{"inputTokens", i}, {"outputTokens", 3}}},
                  {"toolFormerData", {{"toolCallId", "t" + std::to_string(i)}, {"name", "run"}, {"status", "completed"},
                                      {"rawArgs", R"({"cmd":"ls","n":)" + std::to_string(i) + "}"},
                                      {"result", i % 3 == 0 ? Json("not json") : Json({{"exit", i}})}}}};
        break;
      case 2:
        bubble = {{"type", 2}, {"text", "done " + std::to_string(i)}, {"createdAt", at},
                  {"toolFormerData", {{"toolCallId", "p" + std::to_string(i)}, {"params", {{"p", i}}}}}};
        break;
      default:
        bubble = {{"type", i % 12 == 3 ? 30 : 2}, {"text", "more"}};
    }
    std::string text = bubble.dump();
    if (i % 53 == 11) text.insert(1, R"("long":123456789012345678901234567890,)");
    if (i % 61 == 17) {
      store.put("bubbleId:c1:" + id, std::string("{oops"));
    } else if (i % 67 == 19) {
      store.put("bubbleId:c1:" + id, std::int64_t{5});
    } else {
      store.put("bubbleId:c1:" + id, i % 5 == 4 ? torvel::test::SqlValue(torvel::test::SqlBlob{text}) : text);
    }
    // Keys sorting after every plain one, cut to the same id: readable ones replace the bubble.
    if (i % 71 == 30) store.put("bubbleId:c1:z:" + id, Json{{"type", 2}, {"text", "replaced " + id}}.dump());
    if (i % 73 == 31) store.put("bubbleId:c1:z:" + id, std::string("{not json"));
    if (i % 79 == 5) store.put_bubble("c1", "u" + id, {{"type", 1}, {"bubbleId", "unlisted"}, {"text", "x"}});
  }
  store.put_composer("c1", {{"_v", 3}, {"createdAt", 1000}, {"fullConversationHeadersOnly", headers}});
  store.db().exec("COMMIT");
}

}  // namespace

// A long chat's bubbles read by several threads, in chunks, give exactly what one thread gives,
// and a row that cannot be fetched fails the load with the same error wherever it lies.
TEST(CursorBubbles, ThreadsGiveTheOneThreadResult) {
  TempDir dir;
  {
    CursorStateDb store(dir / "state.vscdb");
    put_long_chat(store, 1500);
  }
  auto load = [](const std::filesystem::path& file, BubbleReading reading, std::size_t* threads_used = nullptr,
                 const char* chat = "c1") {
    auto db = torvel::base::open_sqlite_read_only(file);
    CapturedSession s = load_cursor_chat(chat, db, reading);
    if (threads_used != nullptr) *threads_used = reading.threads_used;
    return s;
  };
  auto reading = [](std::size_t threads, std::size_t parallel_from = 1024 /* header bytes */, std::size_t chunk_rows = 512,
                    std::size_t turns_per_part = 256) {
    BubbleReading r;
    r.threads = threads;
    r.parallel_from = parallel_from;
    r.chunk_rows = chunk_rows;
    r.turns_per_part = turns_per_part;
    return r;
  };
  std::size_t used = 0;
  const CapturedSession one = load(dir / "state.vscdb", reading(1), &used);
  EXPECT_EQ(used, 1u);
  ASSERT_GT(one.turns.size(), 300u);
  EXPECT_EQ(one.turns[1].tool_calls.size(), 2u);
  EXPECT_EQ(one.turns[1].tool_calls[0].arguments, Json({{"cmd", "ls"}, {"n", 5}}));
  EXPECT_EQ(one.turns[1].tool_calls[0].output, Json({{"exit", 5}}));

  const BubbleReading threaded[] = {
      reading(4),                  // the default chunks
      reading(4, 1, 7, 5),         // many chunks and parts of turns
      reading(2, 1, 1000, 100),    // one full chunk and the rest
  };
  for (const BubbleReading& r : threaded) {
    const CapturedSession several = load(dir / "state.vscdb", r, &used);
    EXPECT_GT(used, 1u) << r.chunk_rows;
    EXPECT_TRUE(several == one) << r.chunk_rows;
  }
  {
    auto db = torvel::base::open_sqlite_read_only(dir / "state.vscdb");
    EXPECT_TRUE(load_cursor_chat("c1", db) == one);
  }

  // The header is read beside the rows: its faults still come first.
  {
    CursorStateDb store(dir / "state.vscdb");
    const Json list = Json::array({{{"bubbleId", "b1"}}});
    store.put_composer("v19", {{"_v", 19}, {"fullConversationHeadersOnly", list}, {"pad", std::string(3000, 'x')}});
    store.put("composerData:broken", R"({"_v":3,"pad":")" + std::string(3000, 'x'));
    for (const char* chat : {"v19", "broken"}) {
      store.put_bubble(chat, "b1", {{"type", 1}, {"bubbleId", "b1"}, {"text", "q"}, {"createdAt", 1}});
    }
  }
  for (const char* chat : {"v19", "broken"}) {
    const std::string expected = error_text([&] { load(dir / "state.vscdb", reading(1), nullptr, chat); });
    EXPECT_NE(expected, "(no error)") << chat;
    EXPECT_EQ(error_text([&] { load(dir / "state.vscdb", reading(4, 1, 1), nullptr, chat); }), expected) << chat;
  }

  // A page of the store spoilt at several places: the first row that cannot be fetched fails
  // the load, after rows already handed to other threads.
  const auto size = std::filesystem::file_size(dir / "state.vscdb");
  for (const double at : {0.2, 0.5, 0.8}) {
    const auto spoilt = dir / ("spoilt" + std::to_string(at) + ".vscdb");
    std::filesystem::copy_file(dir / "state.vscdb", spoilt);
    {
      std::fstream f(spoilt, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(size * at) / 4096 * 4096);
      f.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
    }
    const std::string expected = error_text([&] { load(spoilt, reading(1)); });
    EXPECT_NE(expected, "(no error)") << at;
    EXPECT_EQ(error_text([&] { load(spoilt, reading(4, 1, 7, 5)); }), expected) << at;
    EXPECT_EQ(error_text([&] { load(spoilt, reading(4)); }), expected) << at;
  }
}
