#pragma once
// Whether two files hold the same bytes: how the uninstall and the command-line tool page tell
// that an installed tool is the app's own copy.

#include <filesystem>

namespace torvel::uninstall {

// Reads both files whole; false when either cannot be read (a missing file, a directory).
bool files_have_same_content(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace torvel::uninstall
