#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/detail/file_steps.hpp"
#include "base/files.hpp"

namespace torvel::base {
namespace {

// syncfs reports write-back errors only from Linux 5.8 on; before, it cannot stand in for fsync.
bool syncfs_reports_errors() {
  static const bool reports = [] {
    struct utsname u {};
    if (::uname(&u) != 0) return false;
    unsigned major = 0, minor = 0;
    if (std::sscanf(u.release, "%u.%u", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 8);
  }();
  return reports;
}

// Local disk file systems whose syncfs writes back and reports what they hold. Others (FUSE,
// network file systems, overlays) may flush nothing for it.
bool syncfs_flushes(int dir_fd) {
  struct statfs fs {};
  if (::fstatfs(dir_fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// Below this many files on one file system, flushing each costs no more than a syncfs.
constexpr std::size_t kSyncfsMinFiles = 64;

// An unnamed file is linked in through /proc/self/fd: linking its descriptor itself
// (AT_EMPTY_PATH) takes a privilege. A batch may flush it with a syncfs, so without a syncfs
// that reports errors the batch names its files from the start.
bool can_link_unnamed() {
  static const bool can = syncfs_reports_errors() && ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

// A quarter of the descriptors the process may open: a large batch leaves room for the rest of
// the process, and for another batch at the same time.
std::size_t unnamed_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
  return static_cast<std::size_t>(limit.rlim_cur / 4);
}

int link_unnamed(int fd, int dir_fd, const Path& target) {
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  const int rc = dir_fd >= 0 ? ::linkat(AT_FDCWD, proc, dir_fd, target.filename().c_str(), AT_SYMLINK_FOLLOW)
                             : ::linkat(AT_FDCWD, proc, AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW);
  return rc == 0 ? 0 : errno;
}

}  // namespace

AtomicBatch::AtomicBatch(AtomicWriter& writer, BatchFlush flush)
    : writer_(writer), flush_(flush), pid_(::getpid()), unnamed_limit_(can_link_unnamed() ? unnamed_limit() : 0) {}

AtomicBatch::~AtomicBatch() { remove_temps_from(renamed_); }

void AtomicBatch::remove_temps_from(std::size_t first) {
  for (std::size_t i = first; i < entries_.size(); ++i) {
    if (!entries_[i].temp.empty()) ::unlink(entries_[i].temp.c_str());
  }
  lasts_ -= std::min(lasts_, entries_.size() - first);
  entries_.resize(first);  // unnamed files go with their descriptors
  renamed_ = first;
}

void AtomicBatch::make_directories(const Path& dir) {
  if (std::find(made_.begin(), made_.end(), dir) != made_.end()) return;
  base::make_directories(dir, writer_.options().parent_mode);
  made_.push_back(dir);
}

std::size_t AtomicBatch::dir_of(const Path& target) {
  const std::optional<Path> parent = parent_dir(target);
  const Path path = parent && !parent->empty() ? *parent : Path(".");
  for (std::size_t i = 0; i < dirs_.size(); ++i) {
    if (dirs_[i].path == path) return i;
  }
  if (writer_.options().create_parent && parent) make_directories(*parent);
  // A folder that cannot be opened is left to the temp file's own create to report.
  Dir dir{path, UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), 0};
  struct stat st {};
  if (dir.fd && ::fstat(dir.fd.get(), &st) == 0) dir.dev = st.st_dev;
  else dir.fd.reset();
  dir.syncfs_flushes = dir.fd && flush_ == BatchFlush::kFileSystemWhereItPays && syncfs_flushes(dir.fd.get());
  dirs_.push_back(std::move(dir));
  return dirs_.size() - 1;
}

void AtomicBatch::add(const Path& target, std::string_view bytes) {
  open_dir(target);
  adopt(write_temp(target, bytes));
}

void AtomicBatch::open_dir(const Path& target) { dir_of(target); }

UniqueFd AtomicBatch::open_unnamed(const Path& target) const {
  if (unnamed_.fetch_add(1, std::memory_order_relaxed) >= unnamed_limit_) return UniqueFd();
  const std::optional<Path> parent = parent_dir(target);
  const Path dir = parent && !parent->empty() ? *parent : Path(".");
  const std::optional<mode_t> mode = writer_.exact_mode(target, writer_.options().file_mode);
  // A file system without unnamed files refuses here, and a folder that is not there is left to
  // the named temp file's create to report.
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode.value_or(0666)));
  if (fd && mode && ::fchmod(fd.get(), *mode) != 0) fd.reset();
  return fd;
}

AtomicBatch::Written AtomicBatch::write_temp(const Path& target, std::string_view bytes) const {
  Written out{target, Path(), open_unnamed(target)};
  UniqueFd named;
  if (!out.file) {
    AtomicWriter::OpenTemp t = writer_.open_temp(target, writer_.options().file_mode, pid_, false);
    out.temp = std::move(t.temp);
    named = std::move(t.fd);
  }
  const int fd = out.file ? out.file.get() : named.get();
  const Path& shown = out.temp.empty() ? target : out.temp;
  if (int err = detail::write_all(fd, bytes); err != 0) {
    if (!out.temp.empty()) ::unlink(out.temp.c_str());
    throw writer_.step_error(FileAction::kWrite, shown, target, err);
  }
  // Write-back starts now, while the rest of the batch is written, so the commit's flush finds
  // most of it done. Only a hint: the commit's flush is what makes the file durable.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  // A named temp file is closed at once: a large batch must not run out of descriptors.
  if (named && ::close(named.release()) != 0) {
    int err = errno;
    ::unlink(out.temp.c_str());
    throw writer_.step_error(FileAction::kWrite, shown, target, err);
  }
  return out;
}

void AtomicBatch::adopt(Written written) {
  const std::size_t dir = dir_of(written.target);
  entries_.insert(entries_.end() - static_cast<std::ptrdiff_t>(lasts_),
                  Entry{std::move(written.target), std::move(written.temp), std::move(written.file), dir});
}

void AtomicBatch::add_last(const Path& target, std::string_view bytes) {
  open_dir(target);
  Written written = write_temp(target, bytes);
  const std::size_t dir = dir_of(written.target);
  entries_.push_back(Entry{std::move(written.target), std::move(written.temp), std::move(written.file), dir});
  lasts_ += 1;
}

std::vector<std::pair<std::size_t, int>> AtomicBatch::flush_temps() {
  // Where it pays, one syncfs per file system flushes every file on it in one journal commit,
  // where a flush per file costs a commit each. The folder descriptors were opened before the
  // files were written, so a failed write-back of any of them fails the syncfs.
  std::vector<char> flushed(dirs_.size(), 0);
  if (syncfs_reports_errors()) {
    std::vector<std::pair<dev_t, std::size_t>> files_on;
    for (std::size_t i = renamed_; i < entries_.size(); ++i) {
      const Dir& d = dirs_[entries_[i].dir];
      if (!d.syncfs_flushes) continue;
      auto it = std::find_if(files_on.begin(), files_on.end(), [&](const auto& c) { return c.first == d.dev; });
      if (it == files_on.end()) files_on.emplace_back(d.dev, 1);
      else ++it->second;
    }
    std::vector<dev_t> done;
    for (const auto& [dev, files] : files_on) {
      if (files < kSyncfsMinFiles) continue;
      const auto dir = std::find_if(dirs_.begin(), dirs_.end(), [&](const Dir& d) { return d.syncfs_flushes && d.dev == dev; });
      if (::syncfs(dir->fd.get()) == 0) done.push_back(dev);
    }
    for (std::size_t i = 0; i < dirs_.size(); ++i) {
      flushed[i] = dirs_[i].syncfs_flushes && std::find(done.begin(), done.end(), dirs_[i].dev) != done.end();
    }
  }
  // The rest is flushed file by file, which names the file that failed.
  std::vector<std::size_t> rest;
  for (std::size_t i = renamed_; i < entries_.size(); ++i) {
    if (!flushed[entries_[i].dir]) rest.push_back(i);
  }
  const std::vector<int> errors = flush_concurrently(rest.size(), [&](std::size_t k) {
    const Entry& e = entries_[rest[k]];
    if (e.file) return ::fsync(e.file.get()) == 0 ? 0 : errno;
    return detail::sync_path(e.temp.c_str());
  });
  std::vector<std::pair<std::size_t, int>> out;
  for (std::size_t k = 0; k < errors.size(); ++k) {
    if (errors[k] != 0) out.emplace_back(rest[k], errors[k]);
  }
  return out;
}

int AtomicBatch::name_entry(Entry& e) {
  if (e.file) {
    const Dir& d = dirs_[e.dir];
    int err = link_unnamed(e.file.get(), d.fd.get(), e.target);
    if (err == EEXIST) {
      // Linking never replaces: the file gets a temp name first, renamed over the target.
      const Path temp = atomic_temp_path(e.target, writer_.options().default_name,
                                         writer_.counter_.fetch_add(1), pid_);
      err = link_unnamed(e.file.get(), -1, temp);
      if (err == 0 && ::rename(temp.c_str(), e.target.c_str()) != 0) {
        err = errno;
        ::unlink(temp.c_str());
      }
    }
    if (err == 0) e.file.reset();
    return err;
  }
  return ::rename(e.temp.c_str(), e.target.c_str()) == 0 ? 0 : errno;
}

void AtomicBatch::commit() {
  if (const auto failures = flush_temps(); !failures.empty()) {
    const Entry& failed = entries_[failures.front().first];
    const Path shown = failed.temp.empty() ? failed.target : failed.temp;
    const Path target = failed.target;
    remove_temps_from(renamed_);
    throw writer_.step_error(FileAction::kSync, shown, target, failures.front().second);
  }
  const auto name_to = [&](std::size_t end) {
    for (; renamed_ < end; ++renamed_) {
      if (const int err = name_entry(entries_[renamed_]); err != 0) {
        const Path target = entries_[renamed_].target;
        remove_temps_from(renamed_);
        throw writer_.step_error(FileAction::kReplace, target, target, err);
      }
    }
  };
  const std::size_t firsts = entries_.size() - lasts_;
  name_to(firsts);
  if (writer_.options().sync_dir) {
    std::vector<char> synced(dirs_.size(), 0);
    for (std::size_t i = 0; i < firsts; ++i) {
      const Entry& e = entries_[i];
      if (synced[e.dir]) continue;
      synced[e.dir] = 1;
      const Dir& d = dirs_[e.dir];
      if (!d.fd) {
        writer_.sync_parent(e.target);
      } else if (::fsync(d.fd.get()) != 0) {
        throw writer_.step_error(FileAction::kSync, d.path, e.target, errno);
      }
    }
  }
  name_to(entries_.size());
  lasts_ = 0;  // named: files added from now on go after them
}

}  // namespace torvel::base
