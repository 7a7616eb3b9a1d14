// Every prefix of a real file, as a reader finds a file its agent is still writing: never a crash,
// only base::Error for what cannot be read, and a cut line read as if it were not there yet.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/sqlite.hpp"
#include "coding_agents/agents/codex/codex_history.hpp"
#include "coding_agents/agents/cursor/cursor_history.hpp"
#include "coding_agents/agents/json_lines.hpp"
#include "coding_agents/agents/opencode/opencode_session.hpp"
#include "coding_agents/agents/opencode/opencode_store.hpp"

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::coding_agents;
using namespace torvel::coding_agents::agents;
using torvel::test::TempDir;

namespace {

fs::path fixture(const char* relative) { return fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures" / relative; }

using LineReader = std::function<CapturedSession(std::string_view text)>;

// The text a load keeps of a valid file cut anywhere: an unfinished last character left out.
std::string_view kept_text(std::string_view bytes) {
  const auto kept = json_lines::appended_utf8_length(bytes);
  EXPECT_TRUE(kept) << "a prefix of a valid file was refused";
  return bytes.substr(0, kept.value_or(0));
}

// Runs `read` on every prefix of a JSON Lines file whose lines are all objects. A prefix that cuts
// a line must read like the prefix without that line: the cut line is not JSON yet.
void check_every_prefix(const std::string& file, const LineReader& read, std::size_t expected_turns) {
  std::vector<std::size_t> line_ends;  // just after each line's last character
  for (std::size_t at = file.find('\n'); at != std::string::npos; at = file.find('\n', at + 1)) line_ends.push_back(at);
  if (file.empty() || file.back() != '\n') line_ends.push_back(file.size());

  std::vector<CapturedSession> whole_lines;  // read of the first n lines
  whole_lines.push_back(read(""));
  for (std::size_t end : line_ends) whole_lines.push_back(read(kept_text(std::string_view(file).substr(0, end))));
  ASSERT_EQ(whole_lines.back().turns.size(), expected_turns);
  for (std::size_t n = 1; n < whole_lines.size(); ++n) {
    ASSERT_GE(whole_lines[n].turns.size(), whole_lines[n - 1].turns.size()) << "a line took a turn away: line " << n;
  }

  std::size_t complete = 0;
  for (std::size_t length = 0; length <= file.size(); ++length) {
    while (complete < line_ends.size() && line_ends[complete] <= length) ++complete;
    // Copied, so that a parser reading past the end is caught.
    const std::string prefix = file.substr(0, length);
    try {
      ASSERT_EQ(read(kept_text(prefix)), whole_lines[complete]) << "prefix of " << length << " bytes";
    } catch (const torvel::base::Error& e) {
      FAIL() << "prefix of " << length << " bytes: " << e.format_chain();
    }
  }
}

}  // namespace

TEST(ReaderPrefixes, CodexRollout) {
  const fs::path path = fixture("codex/rollout.jsonl");
  const std::string file = torvel::base::read_file(path);
  const codex::CodexSessionIndex index;
  check_every_prefix(
      file, [&](std::string_view text) { return codex::parse_codex_rollout(path, text, index); }, 2);
}

TEST(ReaderPrefixes, CursorAgentTranscript) {
  const cursor::CursorTranscriptFile file{"session-1", fixture("cursor/agent-transcript.jsonl"), "parent-1", {}};
  const Timestamp written = *Timestamp::make(1765958400);
  check_every_prefix(
      torvel::base::read_file(file.path),
      [&](std::string_view text) { return cursor::parse_cursor_agent_transcript(file, text, written); }, 3);
}

// A report is one document: every proper prefix fails with the reader's error, the whole reads.
TEST(ReaderPrefixes, OpenCodeReportsOfTheRealStore) {
  // A copy: SQLite leaves its shared-memory files beside a store in WAL mode, even read-only.
  const TempDir dir;
  fs::copy_file(fixture("opencode/opencode.db"), dir / "opencode.db");
  auto listing = opencode::list_opencode_sessions(dir / "opencode.db");
  ASSERT_EQ(listing.sessions.size(), 3u);
  for (const auto& row : listing.sessions) {
    const std::string report = opencode::opencode_report_text(opencode::build_opencode_report(row, *listing.db));
    EXPECT_FALSE(opencode::parse_opencode_session(report).turns.empty()) << row.id;
    for (std::size_t length = 0; length < report.size(); ++length) {
      const std::string prefix = report.substr(0, length);
      try {
        (void)opencode::parse_opencode_session(prefix);
        ADD_FAILURE() << row.id << ": a prefix of " << length << " bytes was read";
      } catch (const torvel::base::Error& e) {
        ASSERT_NE(std::string_view(e.what()), "") << row.id << ": " << length;
      }
    }
  }
}
