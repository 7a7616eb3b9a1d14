#pragma once

#include <string_view>

namespace torvel::ui_assets {

// The MIME type of an embedded file: unless `path` ends with ".svg", well-known file
// signatures in `bytes` decide first (images, audio, video, fonts, archives, documents,
// executables, HTML/XML/shell text); otherwise the text after the path's last "." does,
// and anything unknown is "text/html".
std::string_view embedded_mime_type(std::string_view bytes, std::string_view path);

}  // namespace torvel::ui_assets
