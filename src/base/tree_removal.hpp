#pragma once
// Removes a folder and everything below it without ever following a symbolic link: each
// folder is opened relative to its parent with O_NOFOLLOW, and a link is removed as a link,
// never what it points to. Used by the self-update swap and by uninstall.

#include <filesystem>

#include "base/error.hpp"

namespace torvel::base {

// Removes `path` and its contents. A `path` that is itself a link or a file is removed alone.
// A missing `path` is no error. Throws Error ("failed to remove {path}") on the first entry
// that cannot be removed; what was removed before stays removed.
void remove_tree(const std::filesystem::path& path);

}  // namespace torvel::base
