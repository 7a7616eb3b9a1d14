#pragma once

// The front-end files built into the executable, Brotli-compressed, and their lookups.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::ui_assets {

struct EmbeddedAsset {
  std::string bytes;
  std::string mime_type;
  std::optional<std::string> csp;  // never set: no policy is injected into the pages
};

// One stored file: its key ("/index.html", "/assets/index-b2RW0NvU.css") and its whole
// content as one Brotli stream.
struct EmbeddedFile {
  std::string_view key;
  std::string_view compressed;
};

// A constant table of compressed files. Lookups take no lock; every call decompresses anew
// and hands back a buffer the caller owns.
class EmbeddedAssetTable {
 public:
  // Keys must be unique; the viewed bytes must outlive the table.
  explicit EmbeddedAssetTable(std::vector<EmbeddedFile> files);

  // The decompressed file stored under exactly `key`; nothing when absent or undecodable.
  std::optional<std::string> get_embedded_file(std::string_view key) const;

  // `path` with or without a leading "/": drops one trailing "/", percent-decodes, tries the
  // path, path + ".html", path + "/index.html", then "index.html". A path the table lacks
  // thus gives the entry page; nothing only when that is missing too.
  std::optional<EmbeddedAsset> resolve(std::string_view path) const;

  // Sorted by key.
  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::vector<EmbeddedFile> files_;
};

// The table built from the front-end folder at build time.
const EmbeddedAssetTable& embedded_table();

// Shorthands for the lookups on embedded_table().
std::optional<std::string> get_embedded_file(std::string_view key);
std::optional<EmbeddedAsset> resolve_embedded_asset(std::string_view path);

}  // namespace torvel::ui_assets
