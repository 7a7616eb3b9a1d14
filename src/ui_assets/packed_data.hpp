#pragma once

// What the build-time packer generates: the compressed front-end files and the window icon,
// all in one read-only blob. Only the asset table and the context read this.

#include <cstddef>
#include <span>
#include <string_view>

namespace torvel::ui_assets::detail {

struct PackedEntry {
  std::string_view key;  // "/index.html", "/assets/index-b2RW0NvU.css", ...; sorted bytewise
  std::size_t offset;    // into the blob
  std::size_t size;      // compressed bytes
};

struct PackedData {
  const unsigned char* blob;
  std::span<const PackedEntry> entries;
  std::size_t icon_offset;  // RGBA pixels, width * height * 4 bytes
  unsigned icon_width;
  unsigned icon_height;
};

PackedData packed_data();

}  // namespace torvel::ui_assets::detail
