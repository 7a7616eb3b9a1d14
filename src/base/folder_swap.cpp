/*
 * Wraps two Linux system calls and keeps no state: a failed exchange throws, while a failed
 * permission check is simply false.
 */
#include "base/folder_swap.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.hpp"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace torvel::base {

void exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    throw Error::from_errno("failed to exchange " + a.string() + " and " + b.string(), errno);
}

// access() tests with the real user and group ids, not the effective ones.
bool folder_writable(const std::filesystem::path& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

}  // namespace torvel::base
