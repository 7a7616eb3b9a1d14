// An agent's file read a block of whole lines at a time: the blocks join to the text that
// reading it whole gives, whatever the block size, and the errors are the same.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "coding_agents/agents/agent_file.hpp"

#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::coding_agents::agents;
using torvel::test::TempDir;

namespace {

// Lines of many lengths, CRLF and non-ASCII text among them.
std::string some_lines() {
  std::string text;
  for (int i = 0; i < 40; ++i) text += std::string(static_cast<std::size_t>(i * 7 % 23), 'a') + (i % 5 == 0 ? "\xc3\xa9\r\n" : "\n");
  return text + std::string(300, 'x') + "\n\n";
}

}  // namespace

TEST(AgentLines, BlocksJoinToTheText) {
  TempDir dir;
  const std::vector<std::string> files = {
      some_lines(),
      some_lines() + "last line \xe2\x82\xac",  // no final line feed
      some_lines() + "\xe2\x82",                // a character still being written
      "",
      "\n",
      "one line",
  };
  const fs::path path = dir / "f.jsonl";
  for (const std::string& content : files) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    const AgentText whole = read_agent_text(path);
    for (std::size_t block_size : {1, 2, 3, 7, 64, 100, 1000, 1 << 20}) {
      std::vector<std::string> blocks;
      read_agent_lines(path, [&](std::string_view b) { blocks.emplace_back(b); }, block_size);
      std::string joined;
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_FALSE(blocks[i].empty());
        if (i + 1 < blocks.size()) EXPECT_EQ(blocks[i].back(), '\n') << "block " << i << " of " << block_size;
        joined += blocks[i];
      }
      EXPECT_EQ(joined, whole.text) << "blocks of " << block_size;
    }
  }
}

TEST(AgentLines, ErrorsOfTheWholeRead) {
  TempDir dir;
  const fs::path bad = dir / "bad.jsonl";
  // Invalid text early, late, and split over two lines' worth of reads.
  for (const std::string& content :
       {"\xff\n" + some_lines(), some_lines() + "\xff\n" + some_lines(), some_lines() + "\xe2\x82\n" + some_lines(),
        some_lines() + "\xe2\x82x"}) {
    std::ofstream(bad, std::ios::binary | std::ios::trunc) << content;
    for (std::size_t block_size : {1, 5, 64, 1 << 20}) {
      EXPECT_EQ(torvel::test::error_text([&] { read_agent_lines(bad, [](std::string_view) {}, block_size); }),
                "failed to read " + bad.string() + ": stream did not contain valid UTF-8")
          << "blocks of " << block_size;
    }
  }
  fs::create_directory(dir / "dir.jsonl");
  EXPECT_EQ(torvel::test::error_text([&] { read_agent_lines(dir / "dir.jsonl", [](std::string_view) {}); }),
            torvel::test::error_text([&] { read_agent_text(dir / "dir.jsonl"); }));
  EXPECT_EQ(torvel::test::error_text([&] { read_agent_lines(dir / "missing", [](std::string_view) {}); }),
            torvel::test::error_text([&] { read_agent_text(dir / "missing"); }));
}
