#pragma once
// Steps the file writers share.

#include <string_view>

namespace torvel::base::detail {

// Writes all of `bytes`; returns 0 or errno.
int write_all(int fd, std::string_view bytes);
// Flushes the file at `path` (opened read-only, a final link not followed); returns 0 or errno.
int sync_path(const char* path);

}  // namespace torvel::base::detail
