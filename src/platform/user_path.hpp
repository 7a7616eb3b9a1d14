#pragma once
// Puts a folder on the user's PATH for new terminals. Linux: a marked block appended to
// ~/.profile, which login shells read; nothing is written when the file already names the folder.

#include <filesystem>

namespace torvel::platform {

using Path = std::filesystem::path;

// Adds `folder` to the PATH that login shells of the user with home `home` start with.
// Error (base::Error) with the system's reason when the profile cannot be read or written.
void add_to_user_path(const Path& home, const Path& folder);

}  // namespace torvel::platform
