/*
 * Checks where the Docker command is looked for: the folders of PATH, then three under the home
 * folder, then a fixed list, with no folder twice. Variables are passed in as a lookup function,
 * so the folder list can be tested without touching the real environment.
 */
#include "local/docker_search.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/temp_dir.hpp"

namespace torvel::local {
namespace {

using Env = std::map<std::string, std::string>;
using Paths = std::vector<std::filesystem::path>;

// Copies the map, so the returned function stays valid after a temporary argument is gone.
EnvLookup lookup(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The order matters: the lists are compared element by element, and the search takes the first
// match.
const Paths kFixed = {"/usr/local/bin", "/opt/homebrew/bin", "/Applications/Docker.app/Contents/Resources/bin",
                      "/usr/bin"};

Paths concat(Paths a, const Paths& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// "bin::./tools:/opt/x" splits into four entries, of which only /opt/x is absolute and kept. With
// "/usr/bin:/opt/x", /usr/bin keeps its early place and is dropped from the fixed folders at the
// end.
TEST(DockerSearchDirs, FollowsPathThenHomeThenFixedFoldersEachOnceAndAbsoluteOnly) {
  struct Case {
    const char* name;
    Env env;
    Paths want;
  };
  const Case cases[] = {
      {"nothing set", {}, kFixed},
      {"PATH entry equal to a fixed folder stays at its PATH place",
       {{"PATH", "/usr/bin:/opt/x"}},
       {"/usr/bin", "/opt/x", "/usr/local/bin", "/opt/homebrew/bin", "/Applications/Docker.app/Contents/Resources/bin"}},
      {"relative and empty PATH entries are never searched",
       {{"PATH", "bin::./tools:/opt/x"}},
       concat({"/opt/x"}, kFixed)},
      {"HOME gives three folders", {{"HOME", "/home/u"}, {"USERPROFILE", "/other"}},
       concat({"/home/u/.docker/bin", "/home/u/.orbstack/bin", "/home/u/.rd/bin"}, kFixed)},
      {"USERPROFILE when HOME is unset", {{"USERPROFILE", "/p"}},
       concat({"/p/.docker/bin", "/p/.orbstack/bin", "/p/.rd/bin"}, kFixed)},
      {"a relative HOME adds nothing", {{"HOME", "home"}}, kFixed},
  };
  for (const auto& c : cases) EXPECT_EQ(docker_search_dirs(lookup(c.env)), c.want) << c.name;
}

TEST(FindDocker, TakesTheFirstFolderWithARegularFileAndSkipsFoldersOfThatName) {
  test::TempDir tmp;
  auto make_dir = [&](const char* rel) {
    std::filesystem::create_directories(tmp / rel);
    return (tmp / rel).string();
  };
  const std::string with_dir = make_dir("a");
  // A check for mere existence would stop at this folder and return something that cannot be run.
  std::filesystem::create_directories(tmp / "a" / kDockerProgram);  // a folder named like the command
  const std::string first = make_dir("b");
  const std::string second = make_dir("c");
  std::ofstream(tmp / "b" / kDockerProgram) << "#!/bin/sh\n";
  std::ofstream(tmp / "c" / kDockerProgram) << "#!/bin/sh\n";

  // PATH lists a, b and c in that order: a is passed over, and b wins over c although both hold a
  // file.
  auto found = find_docker(lookup({{"PATH", with_dir + ":" + first + ":" + second}, {"HOME", tmp.path().string()}}));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, tmp / "b" / kDockerProgram);

  // Run from inside the folder that holds it, a relative PATH entry still finds nothing there.
  const auto old = std::filesystem::current_path();
  // The current folder belongs to the whole process, so it is put back straight after the call,
  // before anything is checked.
  std::filesystem::current_path(tmp / "b");
  auto relative = find_docker(lookup({{"PATH", "."}, {"HOME", "relative"}}));
  std::filesystem::current_path(old);
  // A result is allowed, since the fixed folders are still searched and the machine may have
  // Docker installed; it just must not come from ".".
  if (relative) EXPECT_NE(relative->parent_path(), std::filesystem::path(".")) << "only absolute folders count";
}

}  // namespace
}  // namespace torvel::local
