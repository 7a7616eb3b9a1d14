#include "base/tree_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/unique_fd.hpp"

namespace torvel::base {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// One open folder of the walk: its stream (owning the descriptor) and the path for messages.
struct Level {
  std::unique_ptr<DIR, DirCloser> dir;
  std::filesystem::path path;
  std::string name;  // the folder's name in its parent; removed once the folder is empty
};

Level open_level(int parent_fd, const std::string& name, const std::filesystem::path& path) {
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw file_error(FileAction::kRemove, path, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    throw file_error(FileAction::kRemove, path, err);
  }
  return Level{std::unique_ptr<DIR, DirCloser>(d), path, name};
}

}  // namespace

void remove_tree(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  const std::string top = path.filename().string();
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) {
    if (errno == ENOENT) return;
    throw file_error(FileAction::kRemove, path, errno);
  }
  struct stat st;
  if (::fstatat(parent_fd.get(), top.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw file_error(FileAction::kRemove, path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd.get(), top.c_str(), 0) != 0 && errno != ENOENT)
      throw file_error(FileAction::kRemove, path, errno);
    return;
  }

  // An explicit stack in place of recursion: a deep tree costs descriptors, not call stack.
  std::vector<Level> stack;
  stack.push_back(open_level(parent_fd.get(), top, path));
  while (!stack.empty()) {
    Level& level = stack.back();
    const int fd = ::dirfd(level.dir.get());
    errno = 0;
    const dirent* entry = ::readdir(level.dir.get());
    if (entry == nullptr) {
      if (errno != 0) throw file_error(FileAction::kRemove, level.path, errno);
      std::string name = std::move(level.name);
      std::filesystem::path done = std::move(level.path);
      stack.pop_back();
      const int up = stack.empty() ? parent_fd.get() : ::dirfd(stack.back().dir.get());
      if (::unlinkat(up, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        throw file_error(FileAction::kRemove, done, errno);
      continue;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Folders are told by lstat-like information only; a link to a folder is not one.
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        throw file_error(FileAction::kRemove, level.path / name, errno);
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      // Removed once empty, when its level ends; rewinding the parent is not needed since
      // the entry is only removed after the walk of its contents.
      stack.push_back(open_level(fd, name, level.path / name));
      continue;
    }
    if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT)
      throw file_error(FileAction::kRemove, level.path / name, errno);
  }
}

}  // namespace torvel::base
