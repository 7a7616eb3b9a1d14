/*
 * Supplies the front-end's files from one of two sources behind the UiAssets interface. The
 * directory source checks the path's text, resolves it on disk and reads the file afresh on each
 * call, so edits show without a restart. The embedded source passes the path to a resolver and
 * returns its answer. A path that fails a check or can't be opened gives an empty optional.
 */
#include "server/ui_assets.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "server/http_message.hpp"
#include "ui_assets/embedded_assets.hpp"

namespace torvel::server {
namespace {

// Looks at the first character of each segment, so "a/.git/x" is caught at its second segment and
// ".." counts as hidden too. Empty segments, as in "a//b", are passed over.
bool has_hidden_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start && path[start] == '.') return true;
    start = end + 1;
  }
  return false;
}

class DirSource final : public UiAssets {
 public:
  explicit DirSource(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::optional<UiAsset> get(std::string_view path) const override {
    if (has_hidden_segment(path)) return std::nullopt;
    // The explicit length 3 keeps the NUL in the set; a plain C string would end before it.
    if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return std::nullopt;
    std::error_code ec;
    // Root and file are both made canonical, so links are resolved before the two are compared. A
    // missing file or directory makes canonical fail and is an ordinary miss.
    auto root = std::filesystem::canonical(dir_, ec);
    if (ec) return std::nullopt;
    auto file = std::filesystem::canonical(root / std::filesystem::path(std::string(path)), ec);
    if (ec) return std::nullopt;
    // A root of /ui and a file resolved to /etc/x give ../etc/x, which is refused. An absolute
    // path replaces the root in the join above, so it is judged here as well.
    auto rel = file.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    // On POSIX systems a directory can be opened as a stream, hence the separate test.
    if (!in || std::filesystem::is_directory(file, ec)) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return UiAsset{std::move(bytes), mime_type_for(path)};
  }

 private:
  std::filesystem::path dir_;
};

class EmbeddedSource final : public UiAssets {
 public:
  // The resolver must hold a callable: an empty std::function throws bad_function_call at the
  // first lookup.
  explicit EmbeddedSource(EmbeddedResolver resolver) : resolver_(std::move(resolver)) {}
  std::optional<UiAsset> get(std::string_view path) const override { return resolver_(path); }

 private:
  EmbeddedResolver resolver_;
};

}  // namespace

std::shared_ptr<const UiAssets> ui_dir_source(std::filesystem::path dir) {
  return std::make_shared<DirSource>(std::move(dir));
}

std::shared_ptr<const UiAssets> embedded_source(EmbeddedResolver resolver) {
  return std::make_shared<EmbeddedSource>(std::move(resolver));
}

std::shared_ptr<const UiAssets> embedded_ui_source() {
  return embedded_source([](std::string_view path) -> std::optional<UiAsset> {
    auto asset = ui_assets::resolve_embedded_asset(path);
    if (!asset) return std::nullopt;
    // A policy offered with the file is dropped: the answer's headers carry our own.
    return UiAsset{std::move(asset->bytes), std::move(asset->mime_type)};
  });
}

std::string mime_type_for(std::string_view file_name) {
  // Cutting the folders off first keeps their dots from counting: "v1.2/readme" has no extension.
  // "app.min.JS" gives "js".
  auto slash = file_name.rfind('/');
  auto name = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = ascii_lower(name.substr(dot + 1));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html"}, {"htm", "text/html"}, {"css", "text/css"}, {"js", "text/javascript"},
      {"mjs", "text/javascript"}, {"json", "application/json"}, {"map", "application/json"},
      {"webmanifest", "application/manifest+json"}, {"svg", "image/svg+xml"}, {"png", "image/png"},
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"webp", "image/webp"},
      {"avif", "image/avif"}, {"ico", "image/x-icon"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
      {"ttf", "font/ttf"}, {"otf", "font/otf"}, {"txt", "text/plain"}, {"xml", "text/xml"},
      {"wasm", "application/wasm"}, {"csv", "text/csv"}, {"pdf", "application/pdf"}, {"mp4", "video/mp4"},
      {"webm", "video/webm"}, {"mp3", "audio/mpeg"}, {"wav", "audio/wav"}, {"zip", "application/zip"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

}  // namespace torvel::server
