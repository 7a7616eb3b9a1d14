/*
 * Checks how a PATH-style string becomes a list of folders and how a program name is then looked
 * up in such a list. The lookup runs on real files in a temporary folder, because permissions,
 * folders and links decide the result.
 */
#include "platform/executable_search.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::platform;
using torvel::test::TempDir;
using torvel::test::make_script;

TEST(PathSearchDirs, KeepsAbsoluteEntriesInOrderAndReadsTildeAsHome) {
  struct Case {
    const char* path;
    std::optional<Path> home;
    std::vector<Path> want;
  };
  // Relative and empty entries are dropped. So is a tilde entry when no home is known, and "~user"
  // even when one is.
  const Case cases[] = {
      {"", std::nullopt, {}},
      {"/a:/b", std::nullopt, {"/a", "/b"}},
      {"bin::./x:/a", std::nullopt, {"/a"}},
      {"~/bin:~:/a", Path("/h"), {"/h/bin", "/h", "/a"}},
      {"~/bin:/a", std::nullopt, {"/a"}},
      {"~user/bin:/a", Path("/h"), {"/a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_search_dirs(c.path, c.home), c.want) << c.path;
  // "COM" goes because it lacks the dot; the others keep their order and case.
  EXPECT_EQ(path_extensions(".EXE;COM;;.Bat"), (std::vector<std::string>{".EXE", ".Bat"}));
}

TEST(FindInDirs, NeedsAnExecuteBitOnlyWhenAsked) {
  TempDir tmp;
  make_script(tmp / "a/tool", fs::perms::owner_read | fs::perms::owner_write);
  make_script(tmp / "b/tool", fs::perms::owner_all);
  fs::create_directories(tmp / "c/tool");  // a folder of that name never counts
  make_script(tmp / "d/tool.exe", fs::perms::owner_all);
  fs::create_symlink(tmp / "b/tool", tmp / "e-link");
  // The executable rule passes over the folder in c and the plain file in a and reaches b, while
  // the regular-file rule already stops at a.
  const std::vector<Path> dirs = {tmp / "c", tmp / "a", tmp / "b"};
  EXPECT_EQ(find_in_dirs(dirs, "tool", CandidateRule::kExecutable), tmp / "b/tool");
  EXPECT_EQ(find_in_dirs(dirs, "tool", CandidateRule::kRegularFile), tmp / "a/tool");
  EXPECT_EQ(find_in_dirs({tmp / "d"}, "tool", CandidateRule::kExecutable), std::nullopt);
  EXPECT_EQ(find_in_dirs({tmp / "d"}, "tool", CandidateRule::kExecutable, {".exe"}), tmp / "d/tool.exe");
  // The link's own path is returned, not its target's.
  EXPECT_EQ(find_in_dirs({tmp.path()}, "e-link", CandidateRule::kExecutable), tmp / "e-link");
}
