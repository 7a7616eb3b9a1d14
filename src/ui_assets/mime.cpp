/*
 * Picks the MIME type for a file from its content, and from its name when the content says
 * nothing. embedded_mime_type runs sniff, which tries fixed signatures, then containers, then
 * HTML, XML and script openings. Without a match type_by_extension decides, ending at text/html
 * for names it doesn't know. The functions keep no state, and the types returned are views of
 * string literals, so they stay valid for the whole run.
 */
#include "ui_assets/mime.hpp"

#include <array>
#include <cstddef>
#include <optional>

namespace torvel::ui_assets {
namespace {

using namespace std::string_view_literals;

// A magic that holds NUL bytes must be written with the sv suffix, because a plain C string would
// be cut at the first one. With offset 257 and five bytes, the tar entry needs at least 262 bytes
// of input.
struct Signature {
  std::size_t offset;
  std::string_view magic;
  std::string_view mime;
};

// Checked in order; the first match wins.
constexpr std::array kSignatures{
    // images
    Signature{0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    Signature{0, "\x89PNG\r\n\x1A\n"sv, "image/png"},
    Signature{0, "GIF87a"sv, "image/gif"},
    Signature{0, "GIF89a"sv, "image/gif"},
    Signature{0, "II*\0"sv, "image/tiff"},
    Signature{0, "MM\0*"sv, "image/tiff"},
    Signature{0, "\0\0\1\0"sv, "image/vnd.microsoft.icon"},
    Signature{0, "8BPS"sv, "image/vnd.adobe.photoshop"},
    Signature{0, "\xFF\x0A"sv, "image/jxl"},
    Signature{0, "\0\0\0\x0CJXL \r\n\x87\n"sv, "image/jxl"},
    // audio
    Signature{0, "ID3"sv, "audio/mpeg"},
    Signature{0, "\xFF\xFB"sv, "audio/mpeg"},
    Signature{0, "\xFF\xF3"sv, "audio/mpeg"},
    Signature{0, "\xFF\xF2"sv, "audio/mpeg"},
    Signature{0, "OggS"sv, "audio/ogg"},
    Signature{0, "fLaC"sv, "audio/x-flac"},
    Signature{0, "MThd"sv, "audio/midi"},
    Signature{0, "#!AMR"sv, "audio/amr"},
    // video
    Signature{0, "FLV\x01"sv, "video/x-flv"},
    Signature{0, "\0\0\1\xBA"sv, "video/mpeg"},
    Signature{0, "\0\0\1\xB3"sv, "video/mpeg"},
    // fonts
    Signature{0, "wOFF"sv, "application/font-woff"},
    Signature{0, "wOF2"sv, "application/font-woff"},
    Signature{0, "\0\1\0\0\0"sv, "application/font-sfnt"},
    Signature{0, "OTTO"sv, "application/font-sfnt"},
    // archives
    Signature{0, "PK\3\4"sv, "application/zip"},
    Signature{0, "PK\5\6"sv, "application/zip"},
    Signature{0, "PK\7\x08"sv, "application/zip"},
    Signature{0, "\x1F\x8B\x08"sv, "application/gzip"},
    Signature{0, "BZh"sv, "application/x-bzip2"},
    Signature{0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    Signature{0, "Rar!\x1A\x07"sv, "application/vnd.rar"},
    Signature{0, "\xFD" "7zXZ\0"sv, "application/x-xz"},
    Signature{0, "(\xB5/\xFD"sv, "application/zstd"},
    Signature{0, "LZIP"sv, "application/x-lzip"},
    Signature{0, "MSCF"sv, "application/vnd.ms-cab-compressed"},
    Signature{257, "ustar"sv, "application/x-tar"},
    Signature{0, "\0asm"sv, "application/wasm"},
    Signature{0, "SQLite format 3\0"sv, "application/vnd.sqlite3"},
    // documents
    Signature{0, "%PDF-"sv, "application/pdf"},
    Signature{0, "{\\rtf"sv, "application/rtf"},
    Signature{0, "%!PS"sv, "application/postscript"},
    // executables
    Signature{0, "\x7F" "ELF"sv, "application/x-executable"},
    Signature{0, "MZ"sv, "application/vnd.microsoft.portable-executable"},
    Signature{0, "\xFE\xED\xFA\xCE"sv, "application/x-mach-binary"},
    Signature{0, "\xFE\xED\xFA\xCF"sv, "application/x-mach-binary"},
    Signature{0, "\xCE\xFA\xED\xFE"sv, "application/x-mach-binary"},
    Signature{0, "\xCF\xFA\xED\xFE"sv, "application/x-mach-binary"},
    Signature{0, "dex\n"sv, "application/vnd.android.dex"},
};

// The size is tested first because substr throws when the offset lies past the end; input that is
// too short is just no match.
bool has_at(std::string_view bytes, std::size_t offset, std::string_view magic) {
  return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
}

// Containers whose kind is named a few bytes in.
std::optional<std::string_view> container_type(std::string_view b) {
  // Bytes 4 to 7 of RIFF and FORM files hold a length, so the kind is read at 8. A RIFF kind not
  // listed here falls through to the later tests.
  if (has_at(b, 0, "RIFF")) {
    if (has_at(b, 8, "WEBP")) return "image/webp";
    if (has_at(b, 8, "WAVE")) return "audio/x-wav";
    if (has_at(b, 8, "AVI ")) return "video/x-msvideo";
  }
  if (has_at(b, 0, "FORM") && (has_at(b, 8, "AIFF") || has_at(b, 8, "AIFC"))) return "audio/x-aiff";
  // The brand fills bytes 8 to 11, hence the minimum of 12. "ftypavif" at offset 4 gives
  // image/avif, while an unlisted brand such as "isom" ends at video/mp4.
  if (has_at(b, 4, "ftyp") && b.size() >= 12) {
    const std::string_view brand = b.substr(8, 4);
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1") return "image/heif";
    if (brand == "M4A " || brand == "M4B ") return "audio/m4a";
    if (brand == "M4V ") return "video/x-m4v";
    if (brand == "qt  ") return "video/quicktime";
    if (brand.substr(0, 3) == "3gp") return "video/3gpp";
    return "video/mp4";
  }
  if (has_at(b, 0, "\x1A\x45\xDF\xA3")) {
    // WebM and Matroska share these opening bytes; the document type near the start tells them
    // apart. substr shortens the 64 to what there is.
    return b.substr(0, 64).find("webm") != std::string_view::npos ? "video/webm" : "video/x-matroska";
  }
  // "BM" alone is too common at the start of text; the reserved header fields must be zero.
  if (has_at(b, 0, "BM") && b.size() >= 14 && b.substr(6, 4) == "\0\0\0\0"sv) return "image/bmp";
  return std::nullopt;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The text signatures of HTML: optional leading whitespace, then one of these tags (any
// case) followed by a space or ">".
bool looks_like_html(std::string_view b) {
  // Kept in upper case, because the input is raised to upper case before comparing.
  static constexpr std::array kTags{"<!DOCTYPE HTML"sv, "<HTML"sv,  "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv,
                                    "<H1"sv,            "<DIV"sv,   "<FONT"sv, "<TABLE"sv,  "<A"sv,
                                    "<STYLE"sv,         "<TITLE"sv, "<B"sv,    "<BODY"sv,   "<BR"sv,
                                    "<P"sv,             "<!--"sv};
  std::size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) ++i;
  for (const std::string_view tag : kTags) {
    // The tag and the byte after it must both fit, which also keeps the read of next in range.
    // "<body>" fails on "<B", as "o" follows, and matches "<BODY".
    if (b.size() < i + tag.size() + 1) continue;
    bool same = true;
    for (std::size_t k = 0; k < tag.size() && same; ++k) same = ascii_upper(b[i + k]) == tag[k];
    const char next = b[i + tag.size()];
    if (same && (next == ' ' || next == '>')) return true;
  }
  return false;
}

// Signatures go first, so "#!AMR" is taken as audio before the bare "#!" can call it a script. A
// style sheet that opens with a plain rule matches nothing and is left to the extension.
std::optional<std::string_view> sniff(std::string_view b) {
  for (const auto& s : kSignatures) {
    if (has_at(b, s.offset, s.magic)) return s.mime;
  }
  if (auto t = container_type(b)) return t;
  if (looks_like_html(b)) return "text/html";
  if (has_at(b, 0, "<?xml")) return "text/xml";
  if (has_at(b, 0, "#!")) return "text/x-shellscript";
  return std::nullopt;
}

// Matching is case-sensitive. The dot is sought in the whole path, so "v1.2/readme" yields
// "2/readme", which is unknown and ends at text/html like a path without a dot.
std::string_view type_by_extension(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  const std::string_view ext = path.substr(dot + 1);
  struct Known {
    std::string_view ext, mime;
  };
  static constexpr std::array kKnown{
      Known{"js", "text/javascript"},     Known{"mjs", "text/javascript"},
      Known{"css", "text/css"},           Known{"less", "text/css"},
      Known{"sass", "text/css"},          Known{"styl", "text/css"},
      Known{"json", "application/json"},  Known{"jsonld", "application/ld+json"},
      Known{"html", "text/html"},         Known{"svg", "image/svg+xml"},
      Known{"ico", "image/vnd.microsoft.icon"}, Known{"csv", "text/csv"},
      Known{"txt", "text/plain"},         Known{"mp4", "video/mp4"},
      Known{"rtf", "application/rtf"},    Known{"bin", "application/octet-stream"},
  };
  for (const auto& k : kKnown) {
    if (k.ext == ext) return k.mime;
  }
  return "text/html";
}

}  // namespace

std::string_view embedded_mime_type(std::string_view bytes, std::string_view path) {
  // An SVG file can open with "<?xml", which sniff would report as text/xml, so here the name
  // decides alone.
  if (!path.ends_with(".svg")) {
    if (auto sniffed = sniff(bytes)) return *sniffed;
  }
  return type_by_extension(path);
}

}  // namespace torvel::ui_assets
