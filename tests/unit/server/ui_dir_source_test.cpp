/*
 * Checks the asset source that reads from a folder on disk, and the choice of MIME type by file
 * extension. The first test builds a real tree, including links that lead out of the folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "server/ui_assets.hpp"
#include "support/temp_dir.hpp"

namespace torvel::server {
namespace {

TEST(UiDirSource, StaysInsideItsFolder) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "ui/assets");
  std::ofstream(dir / "ui/assets/app.js") << "js";
  // This file and both link targets exist, so a refusal comes from the name or from where it
  // leads, not from a missing file.
  std::ofstream(dir / "ui/a:b.txt") << "colon";
  std::ofstream(dir / "secret.txt") << "secret";
  std::filesystem::create_symlink(dir / "secret.txt", dir / "ui/link.txt");
  std::filesystem::create_directory_symlink(dir.path(), dir / "ui/up");
  auto source = ui_dir_source(dir / "ui");

  auto js = source->get("assets/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->bytes, "js");
  EXPECT_EQ(js->mime_type, "text/javascript");
  for (const char* refused : {"link.txt", "up/secret.txt", "../secret.txt", "a:b.txt", "assets\\app.js", "assets",
                              "assets/.x", "missing.js"})
    EXPECT_FALSE(source->get(refused)) << refused;
  // The length of 15 keeps the NUL and the x; a name cut off at the NUL would match the stored
  // app.js.
  EXPECT_FALSE(source->get(std::string("assets/app.js\0x", 15)));
}

TEST(MimeType, ByExtensionWithoutCase) {
  EXPECT_EQ(mime_type_for("a/b.CSS"), "text/css");
  EXPECT_EQ(mime_type_for("x.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("noext"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("x.unknownext"), "application/octet-stream");
}

}  // namespace
}  // namespace torvel::server
