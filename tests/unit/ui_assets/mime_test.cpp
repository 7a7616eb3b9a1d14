/*
 * Checks that embedded_mime_type trusts a recognised byte signature over the path, and falls back
 * to the extension when the content is plain. An svg extension is the exception: it outranks even
 * PNG bytes. Two independent tables drive this, one pairing telling bytes with misleading paths,
 * the other holding the content fixed while the path varies.
 */
#include "ui_assets/mime.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvel::ui_assets {
namespace {

using namespace std::string_literals;

TEST(EmbeddedMime, SignaturesWinOverExtensions) {
  struct Case {
    // Holds a std::string because many signatures contain NUL bytes; the s suffix on the literals
    // keeps the full length, where a plain C string would stop at the first NUL.
    std::string bytes;
    std::string_view path;
    std::string_view mime;
  };
  // The tar magic sits at offset 257, behind the name and other header fields, so 257 filler bytes
  // come first: 257 + 6 = 263 bytes.
  const std::string tar = std::string(257, '\0') + "ustar\0"s;
  // Literals such as "\x7F" "ELF" are split because a hex escape takes in following hex digits,
  // and E would be one of them.
  const Case cases[] = {
      {"wOF2\0\1\0\0"s, "assets/inter-x.woff2", "application/font-woff"},
      {"wOFF\0\1\0\0"s, "a.woff", "application/font-woff"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "x.js", "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "photo", "image/jpeg"},
      {"GIF89a..."s, "a.css", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "a.bin", "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "a", "audio/x-wav"},
      {"\0\0\0\x18" "ftypisom\0\0\0\0"s, "clip", "video/mp4"},
      {"\0\0\0\x1C" "ftypavif\0\0\0\0"s, "a.txt", "image/avif"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x82\x84webm"s, "v", "video/webm"},
      {"%PDF-1.7\n"s, "doc.txt", "application/pdf"},
      {"PK\3\4\x14\0"s, "a.js", "application/zip"},
      {"\x1F\x8B\x08\0"s, "a.js", "application/gzip"},
      {"\x7F" "ELF\2\1\1"s, "a", "application/x-executable"},
      {"\0asm\1\0\0\0"s, "a.js", "application/wasm"},
      {tar, "a.js", "application/x-tar"},
      {"BM\x3E\0\0\0\0\0\0\0\x36\0\0\0"s, "a.txt", "image/bmp"},
      // text signatures
      {"<!doctype html>\n<html>"s, "assets/missing.js", "text/html"},
      {" \n\t<HTML lang=en>"s, "a.json", "text/html"},
      {"<p>hello</p>"s, "a.txt", "text/html"},
      {"<!-- note -->"s, "a.css", "text/html"},
      {"<?xml version=\"1.0\"?>"s, "a.json", "text/xml"},
      {"#!/bin/sh\necho"s, "run.txt", "text/x-shellscript"},
      // look-alikes that are not signatures
      {"BMW sells cars"s, "a.txt", "text/plain"},
      {"<abbr>x</abbr>"s, "a.txt", "text/plain"},
      {"<a"s, "a.txt", "text/plain"},
      // an SVG is decided by its extension alone
      {"<?xml version=\"1.0\"?><svg/>"s, "mark-torvel.svg", "image/svg+xml"},
      {"\x89PNG\r\n\x1A\n"s, "odd.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    // substr clamps to the content's length, so the two-byte "<a" row works as well.
    SCOPED_TRACE(std::string(c.path) + " " + c.bytes.substr(0, 8));
    EXPECT_EQ(embedded_mime_type(c.bytes, c.path), c.mime);
  }
}

TEST(EmbeddedMime, ExtensionsDecidePlainContent) {
  // The lookup is case-sensitive ("a.JS" isn't JavaScript), a dot in a folder name doesn't count
  // as an extension, and an unlisted or absent extension gives text/html.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a/b.js", "text/javascript"},
      {"a.mjs", "text/javascript"},
      {"a.css", "text/css"},
      {"a.less", "text/css"},
      {"a.sass", "text/css"},
      {"a.styl", "text/css"},
      {"routes.json", "application/json"},
      {"a.jsonld", "application/ld+json"},
      {"a.html", "text/html"},
      {"a.ico", "image/vnd.microsoft.icon"},
      {"a.csv", "text/csv"},
      {"a.txt", "text/plain"},
      {"a.mp4", "video/mp4"},
      {"a.rtf", "application/rtf"},
      {"a.bin", "application/octet-stream"},
      {"a.woff2", "text/html"},
      {"a.png", "text/html"},
      {"a.JS", "text/html"},
      {"noextension", "text/html"},
      {"dir.d/file", "text/html"},
      {"", "text/html"},
  };
  for (const auto& [path, mime] : cases) {
    EXPECT_EQ(embedded_mime_type("const x = 1;\n", path), mime) << path;
  }
}

}  // namespace
}  // namespace torvel::ui_assets
