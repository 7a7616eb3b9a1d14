#pragma once
// Where the front-end's files come from: a directory (TORVEL_UI_DIR) or the embedded table.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace torvel::server {

struct UiAsset {
  std::string bytes;
  std::string mime_type;
};

class UiAssets {
 public:
  virtual ~UiAssets() = default;
  // `path` is relative to the front-end's root, "/"-separated, without a leading "/".
  virtual std::optional<UiAsset> get(std::string_view path) const = 0;
};

// Files read from `dir` on every call. Paths with hidden segments, "\", ":" or NUL, and
// paths that resolve outside the directory (through links as well), find nothing.
std::shared_ptr<const UiAssets> ui_dir_source(std::filesystem::path dir);

// The embedded front-end, read through a resolver that answers a file's bytes and MIME type
// (it returns the entry page for paths it lacks, which the lookup treats as missing).
using EmbeddedResolver = std::function<std::optional<UiAsset>(std::string_view path)>;
std::shared_ptr<const UiAssets> embedded_source(EmbeddedResolver resolver);
// The front-end built into the executable.
std::shared_ptr<const UiAssets> embedded_ui_source();

// The MIME type for a file name by its extension; "application/octet-stream" when unknown.
std::string mime_type_for(std::string_view file_name);

}  // namespace torvel::server
