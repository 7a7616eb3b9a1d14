/*
 * Tests where the state folder is found and how files in it are replaced. The folder comes from
 * the override if set, then from TORVEL_DESKTOP_STATE_DIR, then from the home folder. Both writers
 * go through a temporary file beside the target, named from the target, the process id and a
 * counter. Checks that depend on process-wide state run in a process of their own, while the
 * others share one.
 */
#include "coding_agents/capture/state_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/dir_watch.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::coding_agents;
using torvel::base::Error;
using torvel::base::read_file;
using torvel::test::DirWatch;
using torvel::test::ScopedEnv;
using torvel::test::TempDir;
using torvel::test::TempHome;

namespace {

// Asked for at the time of use, so a check running in a fresh process gets that process's id, as
// the temporary names there do.
std::string pid() { return std::to_string(::getpid()); }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to make them comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// Runs `check` in a fresh copy of this test binary, so process-wide state (the override, the
// writers' counters) starts from scratch. `check` returns an empty text when all is well.
void in_fresh_process(const std::function<std::string()>& check) {
  // The "threadsafe" style starts the test binary again. The "fast" style only forks, and the
  // child would inherit counters and an override already set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A failed expectation in the child would not reach the parent, so the check reports through its
  // text, which becomes exit code 1. The empty pattern accepts any stderr output.
  EXPECT_EXIT(
      {
        std::string problem = check();
        std::fputs(problem.c_str(), stderr);
        std::exit(problem.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

// Needs a process in which no override was set, as an override would hide both sources tested
// here.
TEST(StateDir, ResolutionWithoutOverride) {
  TempHome home;
  EXPECT_EQ(coding_agents_state_dir(), home.home() / ".torvel-desktop" / "coding-agents");
  struct Case {
    const char* value;
    fs::path expected;
  };
  // Used as given: not made absolute, not trimmed; empty is an empty relative path.
  const Case cases[] = {{"rel/dir", "rel/dir"}, {"", ""}, {" /x ", " /x "}, {"/abs/state", "/abs/state"}};
  // A variable that is set but empty still wins over the home folder and gives an empty path.
  for (const auto& c : cases) {
    ScopedEnv env("TORVEL_DESKTOP_STATE_DIR", c.value);
    EXPECT_EQ(coding_agents_state_dir(), c.expected) << c.value;
  }
}

TEST(StateDir, OverrideWinsAndIsSetOnce) {
  in_fresh_process([] {
    ScopedEnv env("TORVEL_DESKTOP_STATE_DIR", "/from/env");
    // This first call also shows that the answer is not kept: the override set afterwards must
    // still take effect. The lambda declares no return type, so each return has to be a
    // std::string.
    if (coding_agents_state_dir() != "/from/env") return std::string("env not used before the override");
    set_state_dir_override("/first");
    // Must have no effect, since the first override stays for the life of the process.
    set_state_dir_override("/second");
    if (coding_agents_state_dir() != "/first") return "override gave " + coding_agents_state_dir().string();
    return std::string();
  });
}

TEST(StateDir, HomeDirOrDot) {
  // With no profile folder set, the lookup falls back to the current directory.
  torvel::platform::FakeKnownFolders folders;
  EXPECT_EQ(home_dir_or_dot(folders), fs::path("."));
  folders.profile_dir = "/home/someone";
  EXPECT_EQ(home_dir_or_dot(folders), fs::path("/home/someone"));
  TempHome home;
  EXPECT_EQ(home_dir_or_dot(), home.home());
}

TEST(StateDir, WriteStateCreatesFoldersAndLeavesOnlyTheTarget) {
  TempDir tmp;
  // Neither x nor y exists yet, so the writer has to create both.
  const fs::path target = tmp / "x" / "y" / "state.json";
  write_state_atomically(target, "abc");
  EXPECT_EQ(read_file(target), "abc");
  EXPECT_EQ(names_in(tmp / "x" / "y"), std::vector<std::string>{"state.json"});
  write_agent_file_atomically(target, "replaced");
  EXPECT_EQ(read_file(target), "replaced");
  EXPECT_EQ(names_in(tmp / "x" / "y"), std::vector<std::string>{"state.json"});
}

TEST(StateDir, EachWriterCountsFromZero) {
  in_fresh_process([] {
    TempDir tmp;
    // Has to start before the first write, because the temporary files are gone again when a
    // writer returns.
    DirWatch watch(tmp.path());
    write_state_atomically(tmp / "state.json", "abc");
    write_state_atomically(tmp / "state.json", "abcd");
    write_agent_file_atomically(tmp / "hooks.json", "{}");
    write_state_atomically(tmp / "w.json", "1");
    // Names that are not UTF-8 give way to each writer's default name.
    write_state_atomically(tmp / "\xff.json", "1");
    write_agent_file_atomically(tmp / "\xff.json", "1");
    // The counter belongs to the writer, not to the target. The state writer uses 0 and 1 for
    // state.json, 2 for w.json and 3 for the unreadable name, while the agent file writer counts 0
    // and 1 on its own.
    const std::vector<std::string> expected = {
        ".state.json." + pid() + ".0.tmp", ".state.json." + pid() + ".1.tmp", ".hooks.json." + pid() + ".0.tmp",
        ".w.json." + pid() + ".2.tmp",     ".state." + pid() + ".3.tmp",      ".cursor." + pid() + ".1.tmp",
    };
    std::vector<std::string> temps;
    for (auto& n : watch.created()) {
      // The length test comes first because n.size() - 4 would wrap around for a shorter name.
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) temps.push_back(n);
    }
    // Compared in creation order, unsorted, so a counter used out of turn shows up too.
    if (temps != expected) {
      std::string got;
      for (auto& t : temps) got += t + " ";
      return "temp files: " + got;
    }
    if (read_file(tmp / "state.json") != "abcd") return std::string("state.json content");
    return std::string();
  });
}

TEST(StateDir, FailedReplaceKeepsOldTargetAndRemovesTemp) {
  using Writer = void (*)(const fs::path&, std::string_view);
  for (Writer write : {Writer(&write_state_atomically), Writer(&write_agent_file_atomically)}) {
    TempDir tmp;
    const fs::path target = tmp / "state.json";
    // A file cannot be renamed over a folder, which makes the last step fail after the temporary
    // file was written.
    fs::create_directories(target / "kept");
    try {
      write(target, "abc");
      FAIL() << "a directory target must not be replaced";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "failed to replace " + target.string());
      // message() gives only the outer text; the system's reason is further down the chain.
      EXPECT_NE(e.format_chain().find("Is a directory"), std::string::npos);
    }
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"});
    EXPECT_TRUE(fs::is_directory(target / "kept"));
  }
}

TEST(StateDir, AgentFileWithoutParentFailsBeforeTouchingDisk) {
  // Both count as having no parent, although std::filesystem names "/" as the parent of "/".
  for (const char* path : {"/", ""}) {
    try {
      write_agent_file_atomically(path, "x");
      FAIL() << path;
    } catch (const Error& e) {
      EXPECT_EQ(e.format_chain(), std::string("cannot write path without parent: ") + path);
      // Zero means that no system call failed: the path was refused beforehand.
      EXPECT_EQ(e.os_error(), 0);
    }
  }
}

TEST(StateDir, AgentFileKeepsItsMode) {
  TempDir tmp;
  const fs::path hooks = tmp / ".cursor" / "hooks.json";
  write_agent_file_atomically(hooks, "{}");
  ::chmod(hooks.c_str(), 0640);
  write_agent_file_atomically(hooks, "{\"version\":1}");
  struct stat st {};
  ASSERT_EQ(::stat(hooks.c_str(), &st), 0);
  // The replacement is a new file, so the mode must be carried over from the old one. 0640 differs
  // from the common 0600 and 0644, so neither could pass by chance.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(read_file(hooks), "{\"version\":1}");
}

TEST(StateDir, CreateParentDir) {
  TempDir tmp;
  create_parent_dir(tmp / "a" / "b" / "file.json");
  EXPECT_TRUE(fs::is_directory(tmp / "a" / "b"));
  create_parent_dir(tmp / "a" / "b" / "file.json");  // existing: fine
  create_parent_dir("file.json");                     // no parent: nothing to do
  // The temporary stream closes at the end of the statement, leaving a plain file where a folder
  // is needed.
  std::ofstream(tmp / "plain") << "x";
  try {
    create_parent_dir(tmp / "plain" / "sub" / "file.json");
    FAIL();
  } catch (const Error& e) {
    // The error names the folder that could not be made, not the file it was meant for.
    EXPECT_EQ(e.message(), "failed to create " + (tmp / "plain" / "sub").string());
    EXPECT_NE(e.os_error(), 0);
  }
}

TEST(StateDir, FileErrorContexts) {
  using Helper = std::function<int(const fs::path&, std::function<int()>)>;
  struct Case {
    const char* verb;
    Helper helper;
  };
  const Case cases[] = {
      {"create", [](const fs::path& p, std::function<int()> f) { return with_create_context(p, f); }},
      {"read", [](const fs::path& p, std::function<int()> f) { return with_read_context(p, f); }},
      {"parse", [](const fs::path& p, std::function<int()> f) { return with_parse_context(p, f); }},
      {"write", [](const fs::path& p, std::function<int()> f) { return with_write_context(p, f); }},
      {"sync", [](const fs::path& p, std::function<int()> f) { return with_sync_context(p, f); }},
      {"replace", [](const fs::path& p, std::function<int()> f) { return with_replace_context(p, f); }},
  };
  const fs::path p = "/state/config.json";
  for (const auto& c : cases) {
    // On success the helper hands back the callable's own result.
    EXPECT_EQ(c.helper(p, [] { return 7; }), 7);
    const std::string expected = std::string("failed to ") + c.verb + " /state/config.json";
    try {
      // The return type is written out because a lambda that only throws would be deduced as void
      // and would not fit std::function<int()>.
      c.helper(p, []() -> int { throw Error::os(ENOENT); });
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.format_chain(), expected + ": No such file or directory (os error 2)");
      EXPECT_EQ(e.os_error(), ENOENT);
    }
    try {
      c.helper(p, []() -> int {
        // A standard library exception must come out as an Error too, with its code kept as the
        // system error number: permission_denied becomes EACCES.
        throw fs::filesystem_error("x", std::make_error_code(std::errc::permission_denied));
      });
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), expected);
      EXPECT_EQ(e.os_error(), EACCES);
    }
  }
}

TEST(StateDir, RemoveTempFile) {
  TempDir tmp;
  std::ofstream(tmp / ".t.tmp") << "x";
  // The result is an optional error, so false means the file was removed.
  EXPECT_FALSE(remove_temp_file(tmp / ".t.tmp"));
  EXPECT_FALSE(fs::exists(tmp / ".t.tmp"));
  // A second removal hands its failure back instead of throwing, which leaves the caller to decide
  // whether it matters.
  auto err = remove_temp_file(tmp / ".t.tmp");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->os_error(), ENOENT);
}
