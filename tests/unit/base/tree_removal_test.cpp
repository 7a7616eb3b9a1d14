/*
 * Checks that remove_tree deletes folders, files and links while leaving alone what the links
 * point to. Each test builds its entries in a temporary folder, removes them, then looks at the
 * removed path and, where links are involved, at their targets.
 */
#include "base/tree_removal.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::base;
using torvel::test::TempDir;

TEST(RemoveTree, RemovesLinksAsLinksAndNeverWhatTheyPointTo) {
  TempDir dir;
  // Outside the tree: must survive.
  fs::create_directories(dir / "outside/sub");
  write_file(dir / "outside/keep.txt", "keep");
  write_file(dir / "outside/sub/deep.txt", "deep");

  fs::create_directories(dir / "tree/a/b/c");
  write_file(dir / "tree/top.txt", "x");
  write_file(dir / "tree/a/b/c/leaf", "y");
  fs::create_directory_symlink(dir / "outside", dir / "tree/a/to_dir");
  fs::create_symlink(dir / "outside/keep.txt", dir / "tree/a/b/to_file");
  // Its target does not exist, so a removal that looked through the link would find nothing, and
  // the entry left behind would keep the folder from being deleted.
  fs::create_symlink(dir / "nowhere", dir / "tree/dangling");

  remove_tree(dir / "tree");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_EQ(read_file(dir / "outside/keep.txt"), "keep");
  EXPECT_EQ(read_file(dir / "outside/sub/deep.txt"), "deep");
}

TEST(RemoveTree, TopLevelLinkFileOrMissing) {
  TempDir dir;
  fs::create_directories(dir / "target");
  write_file(dir / "target/f", "f");
  fs::create_directory_symlink(dir / "target", dir / "link");
  remove_tree(dir / "link");  // the link goes, its folder stays
  // A plain exists() follows links, so a link left behind after its target was deleted would pass
  // for removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_EQ(read_file(dir / "target/f"), "f");

  write_file(dir / "plain", "p");
  remove_tree(dir / "plain");
  EXPECT_FALSE(fs::exists(dir / "plain"));
  EXPECT_NO_THROW(remove_tree(dir / "missing"));
}

TEST(RemoveTree, DeepTreeDoesNotRecurse) {
  TempDir dir;
  fs::path p = dir / "deep";
  fs::create_directories(p);
  fs::path cur = p;
  // Adds 600 bytes of path, two per level. The file at the bottom has to go before any of the
  // folders above it can.
  for (int i = 0; i < 300; ++i) {
    fs::create_directory(cur / "d");
    cur /= "d";
  }
  write_file(cur / "f", "f");
  remove_tree(p);
  EXPECT_FALSE(fs::exists(p));
}
