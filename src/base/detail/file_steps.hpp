#pragma once
// Steps the file writers share.

#include <string_view>

namespace torvel::base::detail {

// Writes all of `bytes`; returns 0 or errno.
int write_all(int fd, std::string_view bytes);

}  // namespace torvel::base::detail
