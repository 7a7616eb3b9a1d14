// The build step that packs the front-end refuses a page whose inline scripts drifted
// from csp.json.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

struct Result {
  int status;
  std::string output;
};

// Runs the built tool through the shell with stderr joined to stdout, so messages and printed data
// arrive in one string. The arguments reach the shell as they are, so callers quote their paths.
// The status is the tool's exit code, or -1 if the pipe couldn't be opened or the process didn't
// exit normally.
Result run_tool(const std::string& args) {
  const std::string command = std::string(TORVEL_BINARY_DIR) + "/tools/embed_ui/embed_ui " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
  // Closed only after the output has ended; closing earlier could stop the tool with a broken pipe
  // and change its status.
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Reads in binary so that comparisons see the exact bytes; a file that can't be opened gives an
// empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Works on a private copy of the committed front-end, so edits and removals don't reach the source
// tree.
class EmbedTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so this string then holds the real folder name.
    std::string tmpl = (fs::temp_directory_path() / "embed-ui-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::copy(fs::path(TORVEL_SOURCE_DIR) / "frontend/dist", dir_ / "dist", fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Changes the first match only. If the text is no longer in the page the test fails, as it would
  // otherwise go on with an unchanged page.
  void edit_index(const std::string& from, const std::string& to) {
    std::string html = slurp(dist() / "index.html");
    const auto at = html.find(from);
    ASSERT_NE(at, std::string::npos);
    html.replace(at, from.size(), to);
    // The unnamed stream is closed at the end of this statement, so the tool that runs next sees
    // the whole page.
    std::ofstream(dist() / "index.html", std::ios::binary | std::ios::trunc) << html;
  }
  fs::path dist() const { return dir_ / "dist"; }
  // Keeps a path with spaces as one argument; the path must not contain a single quote itself.
  std::string quoted(const fs::path& p) const { return "'" + p.string() + "'"; }

  fs::path dir_;
};

TEST_F(EmbedTool, AcceptsTheCommittedFrontEnd) {
  const auto r = run_tool("--check " + quoted(dist()));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(run_tool("--print-csp " + quoted(dist())).output, slurp(dist() / "csp.json"));
}

TEST_F(EmbedTool, RefusesDriftedInlineScriptsAndWritesNothing) {
  // Edits the text of an inline script, so its hash no longer matches the one in csp.json.
  edit_index("apiBase: \"/api\"", "apiBase: \"/api/v2\"");
  const auto check = run_tool("--check " + quoted(dist()));
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.output.find("csp.json does not match the inline scripts of index.html"), std::string::npos)
      << check.output;
  // The message carries the csp.json that would fit.
  const auto fitting = run_tool("--print-csp " + quoted(dist())).output;
  EXPECT_NE(check.output.find(fitting), std::string::npos);

  const auto embed = run_tool("--frontend " + quoted(dist()) + " --out " + quoted(dir_ / "out"));
  EXPECT_EQ(embed.status, 1);
  // A refused page must leave no generated source that a later build step could pick up.
  EXPECT_FALSE(fs::exists(dir_ / "out" / "embedded_table.cpp"));
}

TEST_F(EmbedTool, RefusesAMissingCspFileWhenThePageHasInlineScripts) {
  fs::remove(dist() / "csp.json");
  const auto r = run_tool("--check " + quoted(dist()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("csp.json is missing"), std::string::npos) << r.output;
}

}  // namespace
