/*
 * Checks the folders the platform layer reports for the user and for the running program. The user
 * folders follow HOME, the XDG variables and TMPDIR, with fallbacks when these are unset or
 * unusable. The resource folder is worked out from an executable's path and from which folders
 * exist beside it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/app_location.hpp"
#include "platform/known_folders.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::platform;
using torvel::test::ScopedEnv;
using torvel::test::TempDir;
using torvel::test::TempHome;

TEST(KnownFolders, FollowHomeAndXdg) {
  TempHome home;
  // Fetched once, before the environment changes below, so the later checks hold only if each call
  // reads the variables afresh.
  const auto& folders = system_known_folders();
  const fs::path h = home.home();
  EXPECT_EQ(folders.profile(), h);
  EXPECT_EQ(folders.roaming_app_data(), h / ".config");
  EXPECT_EQ(folders.local_app_data(), h / ".local" / "share");

  struct Case {
    std::optional<std::string> config, data;
    fs::path roaming, local;
  };
  // Relative or empty XDG values are not usable and fall back to the home folder.
  const Case cases[] = {
      {"/x/conf", "/x/data", "/x/conf", "/x/data"},
      {std::nullopt, std::nullopt, h / ".config", h / ".local" / "share"},
      {"relative/conf", "", h / ".config", h / ".local" / "share"},
  };
  for (const auto& c : cases) {
    ScopedEnv config("XDG_CONFIG_HOME", c.config);
    ScopedEnv data("XDG_DATA_HOME", c.data);
    EXPECT_EQ(folders.roaming_app_data(), c.roaming);
    EXPECT_EQ(folders.local_app_data(), c.local);
  }

  {
    ScopedEnv tmpdir("TMPDIR", "/var/tmp");
    EXPECT_EQ(folders.temp(), fs::path("/var/tmp"));
  }
  {
    ScopedEnv tmpdir("TMPDIR", std::nullopt);
    EXPECT_EQ(folders.temp(), fs::path("/tmp"));
  }
  {
    // Without HOME the account's own entry answers.
    ScopedEnv no_home("HOME", std::nullopt);
    auto profile = folders.profile();
    // The actual folder depends on the account running the test, so only its presence and form are
    // checked.
    ASSERT_TRUE(profile);
    EXPECT_TRUE(profile->is_absolute());
  }
}

TEST(AppLocation, CurrentExecutableAndResources) {
  const auto& loc = system_app_location();
  fs::path exe = loc.current_exe();
  EXPECT_TRUE(exe.is_absolute());
  // Both sides are resolved because /proc/self/exe is itself a link.
  EXPECT_EQ(fs::canonical(exe), fs::canonical("/proc/self/exe"));

  TempDir tmp;
  fs::create_directories(tmp / "app" / "resources");
  fs::create_directories(tmp / "usr" / "bin");
  fs::create_directories(tmp / "usr" / "bin2");
  EXPECT_EQ(resource_dir_for(tmp / "app" / "torvel-desktop"), tmp / "app" / "resources");
  // A folder named exactly bin, without resources beside the program, leads to ../share plus the
  // program's name.
  EXPECT_EQ(resource_dir_for(tmp / "usr" / "bin" / "torvel-desktop"), tmp / "usr" / "share" / "torvel-desktop");
  // bin2 is not bin, so it gets the plain resources path, although that folder does not exist.
  EXPECT_EQ(resource_dir_for(tmp / "usr" / "bin2" / "torvel-desktop"), tmp / "usr" / "bin2" / "resources");
  // A build tree's bin folder with its own resources keeps them.
  fs::create_directories(tmp / "usr" / "bin" / "resources");
  EXPECT_EQ(resource_dir_for(tmp / "usr" / "bin" / "torvel-desktop"), tmp / "usr" / "bin" / "resources");
}
