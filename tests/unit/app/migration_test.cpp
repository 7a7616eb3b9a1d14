/*
 * Checks how data directories kept under a legacy application identifier are renamed to the
 * current one. The old name is looked up from the new one, matching directories are renamed in
 * place, and results go out as text lines through a callback. Each test builds a small tree, runs
 * the migration, and compares both the disk and the reported text. Cases that must be left alone
 * have to stay silent.
 */
#include "app/migration.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::app;

namespace {

// An ofstream does not create missing directories, so the parents come first. The temporary stream
// closes at the end of its statement, so the file is complete before the migration looks at it.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Collects the lines the migration reports.
MigrationOutput collect(std::string& into) {
  // The string is captured by reference and must outlive the callback. Lines arrive with their
  // newline, so none is added.
  return [&into](std::string_view line) { into += line; };
}

}  // namespace

TEST(Migration, LegacyIdentifiers) {
  EXPECT_EQ(legacy_identifier("com.torvel.enterprise"), "com.torvel.desktop.ee");
  EXPECT_EQ(legacy_identifier("com.torvel.oss"), "com.torvel.desktop");
  // An unknown identifier has no legacy name, so there is nothing to migrate for it.
  EXPECT_EQ(legacy_identifier("com.example.other"), std::nullopt);
}

TEST(Migration, MovesBothDirs) {
  torvel::test::TempDir t;
  const fs::path roaming = t.path() / "roaming", local = t.path() / "local";
  touch(roaming / "com.torvel.desktop" / "desktop.json");
  touch(local / "com.torvel.desktop" / "cache" / "a");
  std::string err;
  migrate_legacy_data("com.torvel.oss", {roaming, local}, collect(err));
  EXPECT_TRUE(fs::exists(roaming / "com.torvel.oss" / "desktop.json"));
  EXPECT_TRUE(fs::exists(local / "com.torvel.oss" / "cache" / "a"));
  EXPECT_FALSE(fs::exists(roaming / "com.torvel.desktop"));
  // The local directory is reported before the roaming one, although roaming was passed in first.
  const std::string expected = "moved   " + (local / "com.torvel.desktop").string() + " \u2192 " +
                               (local / "com.torvel.oss").string() + "\nmoved   " +
                               (roaming / "com.torvel.desktop").string() + " \u2192 " +
                               (roaming / "com.torvel.oss").string() + "\n";
  EXPECT_EQ(err, expected);
}

TEST(Migration, FailureLinesComeBeforeMovedLines) {
  torvel::test::TempDir t;
  // A target name over the file-name limit makes the rename itself fail, even as root.
  const std::string current(240, 'n');
  // Only the leading "x" is replaced, so this name grows to 240 + 30 = 270 characters, over the
  // common limit of 255. The name "xok" becomes 242 characters long and still fits.
  const fs::path bad = t.path() / "a" / ("x" + std::string(30, 's'));
  const fs::path good = t.path() / "b" / "xok";
  touch(bad / "f");
  touch(good / "f");
  std::string err;
  migrate_legacy_dirs({bad, good}, "x", current, collect(err));
  EXPECT_TRUE(fs::exists(t.path() / "b" / (current + "ok") / "f"));
  // A failed rename must leave the data where it was and must not stop the other directory from
  // moving.
  EXPECT_TRUE(fs::exists(bad / "f"));
  const std::string out = err;
  const std::string fail_prefix = "could not move " + bad.string() + " to " +
                                  (bad.parent_path() / (current + std::string(30, 's'))).string() + ": ";
  // rfind with position 0 only tests the start of the text. The reason after the colon comes from
  // the system, so it is not compared.
  ASSERT_EQ(out.rfind(fail_prefix, 0), 0u) << out;
  const std::string moved = "moved   " + good.string() + " \u2192 " + (t.path() / "b" / (current + "ok")).string() + "\n";
  EXPECT_EQ(out.substr(out.find('\n') + 1), moved);
}

TEST(Migration, SkipsSymlinksExistingTargetsAndForeignNames) {
  torvel::test::TempDir t;
  const fs::path base = t.path() / "roaming";
  touch(t.path() / "real" / "f");
  fs::create_directories(base);
  // The legacy name is only a link here, and the data itself lies outside the base directory.
  fs::create_directory_symlink(t.path() / "real", base / "com.torvel.desktop");
  std::string err;
  migrate_legacy_data("com.torvel.oss", {base}, collect(err));
  EXPECT_TRUE(fs::is_symlink(base / "com.torvel.desktop"));
  EXPECT_FALSE(fs::exists(base / "com.torvel.oss"));

  const fs::path base2 = t.path() / "local";
  // Both names exist with different files, so a merge or an overwrite would show up as a misplaced
  // "old".
  touch(base2 / "com.torvel.desktop" / "old");
  touch(base2 / "com.torvel.oss" / "new");
  migrate_legacy_data("com.torvel.oss", {base2}, collect(err));
  EXPECT_TRUE(fs::exists(base2 / "com.torvel.desktop" / "old"));
  EXPECT_FALSE(fs::exists(base2 / "com.torvel.oss" / "old"));

  migrate_legacy_data("com.example.other", {base2}, collect(err));
  // The same string collected all three calls, so this one check covers the silence of each skip.
  EXPECT_EQ(err, "");
}
