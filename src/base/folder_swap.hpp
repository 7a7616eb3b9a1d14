#pragma once
// Swapping two folders in one step, and the test whether a folder can be written to.

#include <filesystem>

namespace torvel::base {

// Atomically exchanges the two paths (both must exist, on one file system): afterwards each
// name refers to what the other named. Throws Error.
void exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// True when this process may create and remove entries in the folder `dir`.
bool folder_writable(const std::filesystem::path& dir);

}  // namespace torvel::base
