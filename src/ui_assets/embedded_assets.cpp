/*
 * Finds front-end files in a table sorted by key and decompresses the one that matches. A request
 * path is percent-decoded and expanded into four candidates; key_for turns each into the table's
 * key form, and the first that is found and decodes intact is returned with its MIME type. The
 * table doesn't change after construction, so threads can look files up at the same time.
 */
#include "ui_assets/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "base/text.hpp"
#include "ui_assets/mime.hpp"
#include "ui_assets/packed_data.hpp"

namespace torvel::ui_assets {
namespace {

constexpr std::size_t kSlice = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// One complete Brotli stream, fed and drained in 4 KiB slices. A damaged or truncated
// stream, or bytes after its end, give nothing.
std::optional<std::string> decompress(std::string_view in) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::string out;
  out.reserve(in.size());
  const auto* data = reinterpret_cast<const std::uint8_t*>(in.data());
  std::size_t fed = 0;
  const std::uint8_t* next_in = data;
  std::size_t avail_in = 0;
  std::array<std::uint8_t, kSlice> buffer;
  for (;;) {
    // A new slice is taken only when the decoder has used up the last one, or unread bytes would
    // be lost. An input of 10000 bytes goes in as 4096, 4096 and 1808.
    if (avail_in == 0 && fed < in.size()) {
      next_in = data + fed;
      avail_in = std::min(kSlice, in.size() - fed);
      fed += avail_in;
    }
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes left in the slice or not yet fed lie past the end of the stream.
        if (avail_in != 0 || fed != in.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The stream is truncated: with no input left, another round could make no progress and
        // the loop would not end.
        if (fed == in.size()) return std::nullopt;
        break;
      // The output buffer was full. The next round offers it empty again, even if no input is
      // left.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      default:
        return std::nullopt;
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at both kinds of slash and drops empty and "." segments: "assets\.//app.js" becomes
// "/assets/app.js". ".." is kept as plain text, since keys are compared, not walked.
std::string key_for(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (!segment.empty() && segment != ".") {
      key += '/';
      key += segment;
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

}  // namespace

EmbeddedAssetTable::EmbeddedAssetTable(std::vector<EmbeddedFile> files) : files_(std::move(files)) {
  // The binary search in get_embedded_file relies on this order.
  std::sort(files_.begin(), files_.end(), [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.key < b.key; });
}

std::optional<std::string> EmbeddedAssetTable::get_embedded_file(std::string_view key) const {
  const auto it = std::lower_bound(files_.begin(), files_.end(), key,
                                   [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
  if (it == files_.end() || it->key != key) return std::nullopt;
  return decompress(it->compressed);
}

std::optional<EmbeddedAsset> EmbeddedAssetTable::resolve(std::string_view raw) const {
  // Without this, "docs/" would try "docs/.html"; with it the candidates are "docs", "docs.html",
  // "docs/index.html" and "index.html".
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = base::utf8_lossy(percent_decode(raw));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    const std::string key = key_for(candidate);
    auto bytes = get_embedded_file(key);
    // A damaged file is skipped like a missing one, and the next candidate is tried.
    if (!bytes) continue;
    if (key.ends_with(".html")) *bytes = base::utf8_lossy(*bytes);
    EmbeddedAsset asset;
    // Has to come before the bytes are moved away. It gets the requested path, not the candidate:
    // "docs" has no extension even when docs.html answered.
    asset.mime_type = std::string(embedded_mime_type(*bytes, path));
    asset.bytes = std::move(*bytes);
    return asset;
  }
  return std::nullopt;
}

const EmbeddedAssetTable& embedded_table() {
  // Built at the first call, once even with several threads, and kept until exit. File contents
  // stay views into the blob.
  static const EmbeddedAssetTable table = [] {
    const detail::PackedData packed = detail::packed_data();
    std::vector<EmbeddedFile> files;
    files.reserve(packed.entries.size());
    const auto* blob = reinterpret_cast<const char*>(packed.blob);
    for (const auto& e : packed.entries) files.push_back({e.key, std::string_view(blob + e.offset, e.size)});
    return EmbeddedAssetTable(std::move(files));
  }();
  return table;
}

std::optional<std::string> get_embedded_file(std::string_view key) { return embedded_table().get_embedded_file(key); }

std::optional<EmbeddedAsset> resolve_embedded_asset(std::string_view path) { return embedded_table().resolve(path); }

}  // namespace torvel::ui_assets
