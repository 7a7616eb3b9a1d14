/*
 * Checks the table of Brotli-compressed front-end files and its two ways in. The exact lookup
 * takes a key as stored and gives nothing if the key is absent or the stream is damaged. resolve
 * tidies the path, tries related file names and at last falls back to the entry page, so a route
 * that exists only in the browser still loads the app. The fixtures compress small contents on the
 * spot and own the bytes that the table reads.
 */
#include "ui_assets/embedded_assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace torvel::ui_assets {
namespace {

// size goes in as the room available and comes out as the length written, so the string is cut to
// it afterwards.
std::string brotli(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

const std::string kIndex = "<!doctype html>\n<html><body><div id=\"root\"></div></body></html>\n";
const std::string kRoutes = R"({"routes":["/","/settings/$tab"]})";
const std::string kCss = "body{margin:0}";
// The length of 8 keeps the NUL bytes; without it the string would end after wOF2.
const std::string kFont = std::string("wOF2\0\1\0\0", 8) + "font tables";
// Starts like XML, so only its extension can make it an SVG.
const std::string kSvg = "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>";

// Keeps every compressed value alive for as long as the table views it.
struct Fixture {
  // A deque, because push_back leaves existing elements where they are, so entries in files can go
  // on pointing to them. A vector would move its strings as it grows, and short ones keep their
  // characters inside the object.
  std::deque<std::string> store;
  std::vector<EmbeddedFile> files;

  // Stores the key and the compressed bytes first and lists the stored copies, not the arguments,
  // which end with the call. Taking bytes as they are lets tests add damaged streams; file
  // compresses for them.
  Fixture& add(std::string key, std::string compressed) {
    store.push_back(std::move(key));
    const std::string& k = store.back();
    store.push_back(std::move(compressed));
    files.push_back({k, store.back()});
    return *this;
  }
  Fixture& file(std::string key, std::string_view content) { return add(std::move(key), brotli(content)); }
  // Call this after the last add, since files may move its elements as it grows, and keep the
  // fixture alive while the table is in use.
  EmbeddedAssetTable table() const { return EmbeddedAssetTable(files); }
};

Fixture standard() {
  Fixture f;
  f.file("/index.html", kIndex)
      .file("/routes.json", kRoutes)
      .file("/assets/index-DRgsc5Yj.css", kCss)
      .file("/assets/inter-Ab_cd-12.woff2", kFont)
      .file("/mark-torvel.svg", kSvg)
      .file("/about.html", "<p>about</p>")
      .file("/guide/index.html", "<p>guide</p>")
      .file("/\xEF\xBF\xBD.txt", "replacement");
  // Valid start, damaged middle: the decoder must fail, not return a prefix.
  std::string damaged = brotli(std::string(3000, 'x') + "tail");
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5A);
  damaged.resize(damaged.size() - 2);
  f.add("/broken.js", damaged);
  // Moving a deque hands over its blocks, so the entries still point to live strings in the
  // returned fixture; in a copy they would point to the old one.
  return f;
}

TEST(EmbeddedAssets, ResolvesPathsToStoredFiles) {
  const Fixture f = standard();
  const auto table = f.table();
  struct Case {
    std::string_view path;
    std::string_view bytes;
    std::string_view mime;
  };
  // Slashes are tidied and escapes decoded before the lookup. After the plain name come name.html
  // and the folder's index.html: about finds /about.html and guide finds /guide/index.html. A path
  // with .. isn't shortened, so a/../routes.json gets the entry page and not the routes. broken.js
  // has a key, but its stream can't be decoded, so it counts as missing.
  const Case cases[] = {
      {"routes.json", kRoutes, "application/json"},
      {"/routes.json", kRoutes, "application/json"},
      {"assets/index-DRgsc5Yj.css", kCss, "text/css"},
      {"assets/index-DRgsc5Yj.css/", kCss, "text/css"},
      {"assets%2Findex-DRgsc5Yj.css", kCss, "text/css"},
      {"assets%2findex-DRgsc5Yj.css", kCss, "text/css"},
      {"assets\\index-DRgsc5Yj.css", kCss, "text/css"},
      {"assets//index-DRgsc5Yj.css", kCss, "text/css"},
      {"./assets/./index-DRgsc5Yj.css", kCss, "text/css"},
      {"assets/inter-Ab_cd-12.woff2", kFont, "application/font-woff"},
      {"mark-torvel.svg", kSvg, "image/svg+xml"},
      {"", kIndex, "text/html"},
      {"/", kIndex, "text/html"},
      {"//", kIndex, "text/html"},
      {"index", kIndex, "text/html"},
      {"index.html", kIndex, "text/html"},
      {"about", "<p>about</p>", "text/html"},
      {"guide", "<p>guide</p>", "text/html"},
      {"guide/", "<p>guide</p>", "text/html"},
      // invalid UTF-8 after decoding becomes U+FFFD before the lookup
      {"%FF.txt", "replacement", "text/plain"},
      // entry page for everything the table lacks, typed by its content
      {"assets/missing.js", kIndex, "text/html"},
      {"settings/profile", kIndex, "text/html"},
      {"a/../routes.json", kIndex, "text/html"},
      {"%zz", kIndex, "text/html"},
      {"broken.js", kIndex, "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    const auto asset = table.resolve(c.path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->bytes, c.bytes);
    EXPECT_EQ(asset->mime_type, c.mime);
    EXPECT_FALSE(asset->csp.has_value());
  }
}

TEST(EmbeddedAssets, GetFindsOnlyExactKeys) {
  const Fixture f = standard();
  const auto table = f.table();
  EXPECT_EQ(table.get_embedded_file("/routes.json"), kRoutes);
  EXPECT_EQ(table.get_embedded_file("/assets/inter-Ab_cd-12.woff2"), kFont);
  // resolve accepts spellings like these, but here a missing, doubled or trailing slash simply
  // makes a different key.
  for (std::string_view key : {"routes.json", "/routes.json/", "/assets//index-DRgsc5Yj.css", "/index", "/", ""}) {
    EXPECT_FALSE(table.get_embedded_file(key).has_value()) << key;
  }
}

TEST(EmbeddedAssets, DamagedStreamsGiveNothing) {
  const std::string good = brotli("some file content that compresses");
  // Each kind of damage has to fail as a whole; neither a decoded prefix nor the good part before
  // extra bytes may be returned.
  const std::string damaged[] = {
      "",                                      // no stream at all
      good.substr(0, good.size() - 3),         // truncated
      good + "trailing",                       // bytes after the stream's end
      std::string("\xff\xff\xff\xff\xff", 5),  // not Brotli
  };
  Fixture f;
  f.file("/index.html", kIndex);
  for (std::size_t i = 0; i < std::size(damaged); ++i) f.add("/d" + std::to_string(i), damaged[i]);
  f.add("/ok", good);
  const auto table = f.table();
  for (std::size_t i = 0; i < std::size(damaged); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(table.get_embedded_file("/d" + std::to_string(i)).has_value());
    // resolve covers the damage with the entry page, so only the exact lookup reveals it.
    EXPECT_EQ(table.resolve("d" + std::to_string(i))->bytes, kIndex);
  }
  EXPECT_EQ(table.get_embedded_file("/ok"), "some file content that compresses");
  // The temporary fixture lives until the end of the full expression, so the chained table can
  // still read its bytes.
  EXPECT_FALSE(standard().table().get_embedded_file("/broken.js").has_value());
}

TEST(EmbeddedAssets, LargeFilesRoundTripAcrossSlices) {
  std::string big;
  std::uint32_t x = 12345;
  while (big.size() < 300'000) {
    // Unsigned arithmetic wraps in a defined way, so the numbers are the same on every run; they
    // vary enough that the text doesn't shrink to almost nothing.
    x = x * 1103515245u + 12345u;
    big += "line " + std::to_string(x % 100000) + "\n";
  }
  Fixture f;
  f.file("/assets/big-12345678.js", big);
  const auto table = f.table();
  EXPECT_EQ(table.get_embedded_file("/assets/big-12345678.js"), big);
}

TEST(EmbeddedAssets, HtmlIsMadeValidUtf8AndOtherFilesAreNot) {
  const std::string page = "<html>caf\xC3\xA9 \xFF\xFE end</html>";
  const std::string data = "bin\xFF\xFE";
  Fixture f;
  f.file("/index.html", page).file("/data.bin", data);
  const auto table = f.table();
  // The stray bytes FF and FE become one U+FFFD each, while the valid C3 A9 stays. Only resolve
  // repairs the page: the exact lookup below gives the stored bytes, and data.bin keeps its stray
  // bytes even through resolve.
  EXPECT_EQ(table.resolve("index.html")->bytes, "<html>caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end</html>");
  EXPECT_EQ(table.get_embedded_file("/index.html"), page);
  const auto bin = table.resolve("data.bin");
  EXPECT_EQ(bin->bytes, data);
  EXPECT_EQ(bin->mime_type, "application/octet-stream");
}

TEST(EmbeddedAssets, NothingWithoutAnEntryPage) {
  Fixture f;
  f.file("/routes.json", kRoutes);
  const auto table = f.table();
  // With no /index.html there is nothing to fall back to, so unknown paths and the root give no
  // asset, while stored files still resolve.
  EXPECT_FALSE(table.resolve("missing").has_value());
  EXPECT_FALSE(table.resolve("").has_value());
  EXPECT_EQ(table.resolve("routes.json")->bytes, kRoutes);
}

}  // namespace
}  // namespace torvel::ui_assets
