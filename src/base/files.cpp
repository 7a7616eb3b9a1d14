/*
 * Reads, writes, lists and removes files through POSIX calls, turning a failed call into an Error
 * that names the action and the path. Most readers open a descriptor through a shared helper with
 * a missing_ok switch, then read it to the end; the public pairs differ only in that switch.
 * AtomicWriter builds the new content in a temporary file beside the target, flushes it, and
 * renames it over the target, so the order of those steps carries its guarantee. The flushing
 * functions return errno values for each item instead of throwing.
 */
#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <thread>

#include "base/detail/file_steps.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace torvel::base {
namespace {

// The path without trailing separators, keeping a root alone as it is.
std::string strip_trailing_slashes(const Path& path) {
  // "/a/b//" becomes "/a/b", and "//" becomes "/".
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  if (S_ISLNK(mode)) return EntryKind::kSymlink;
  return EntryKind::kOther;
}

// A link whose target is gone is kMissing when followed and kSymlink when not. ENOTDIR counts as
// missing too, since a path that runs through a plain file cannot name an entry.
EntryKind stat_kind(const Path& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::kMissing;
    throw file_error(FileAction::kRead, path, errno);
  }
  return kind_of(st.st_mode);
}

// mkdir -p; returns 0 or the errno of the step that failed.
int make_dirs(const Path& dir, mode_t mode) {
  if (dir.empty()) return 0;
  // The deepest folder is tried first, so a path whose parent exists costs one call; only ENOENT
  // leads up to the parent.
  if (::mkdir(dir.c_str(), mode) == 0) return 0;
  int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    // stat follows links, so a link to a directory is accepted as the directory.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return EEXIST;
  }
  if (err != ENOENT) return err;
  auto parent = parent_dir(dir);
  // Ends the recursion: a relative "a" has an empty parent and "/" has none, so there is nothing
  // further up to create.
  if (!parent || parent->empty() || *parent == dir) return err;
  if (int perr = make_dirs(*parent, mode); perr != 0) return perr;
  if (::mkdir(dir.c_str(), mode) == 0) return 0;
  err = errno;
  // Another thread or process may have made the folder since the first attempt, which is as good
  // as making it here.
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  }
  return err;
}

}  // namespace

int detail::write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. After EINTR
  // nothing was taken and the same range is tried again.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int detail::sync_path(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno;
  // errno is read into the result before the descriptor's destructor runs, so closing cannot
  // change it.
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

namespace {

std::string read_fd(int fd, const Path& path, std::uint64_t max_bytes = UINT64_MAX) {
  std::string out;
  struct stat st {};
  // The size only saves reallocations. It may be zero or out of date, so the loop below reads
  // until end of file whatever it says.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes)));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw file_error(FileAction::kRead, path, errno);
    }
    if (n == 0) break;
    // out never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
    // held, a read of 3 is refused because only 2 fit; reaching exactly 10 is allowed.
    if (static_cast<std::uint64_t>(n) > max_bytes - out.size()) {
      throw file_too_large(max_bytes).wrap(file_error_message(FileAction::kRead, path));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<std::string> read_file_impl(const Path& path, bool missing_ok) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Only ENOENT counts as missing; a path through a plain file (ENOTDIR) still throws, unlike in
    // stat_kind.
    if (missing_ok && errno == ENOENT) return std::nullopt;
    throw file_error(FileAction::kRead, path, errno);
  }
  return read_fd(fd.get(), path);
}

struct OpenedRegular {
  UniqueFd fd;
  struct stat st;
};

// `name` opened in `dir_fd` (AT_FDCWD: `name` is a path) when it is a regular file. Nothing when
// it is missing and `missing_ok`; errors wrap the system's, or "not a regular file", in `context`
// ("failed to read {path}" when empty, formed only then).
std::optional<OpenedRegular> open_regular_at(int dir_fd, const char* name, const Path& path,
                                             const std::string& context, bool missing_ok) {
  const auto failed = [&](Error e) {
    return e.wrap(context.empty() ? file_error_message(FileAction::kRead, path) : context);
  };
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  OpenedRegular out{UniqueFd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)), {}};
  if (!out.fd) {
    if (missing_ok && errno == ENOENT) return std::nullopt;
    throw failed(Error::os(errno));
  }
  // Asks the open descriptor, not the path, so the type and size belong to the very file that will
  // be read even if the name is replaced meanwhile.
  if (::fstat(out.fd.get(), &out.st) != 0) throw failed(Error::os(errno));
  if (!S_ISREG(out.st.st_mode)) throw failed(Error("not a regular file"));
  return out;
}

std::optional<RegularFile> open_regular_impl(const Path& path, std::uint64_t max_bytes, std::string context,
                                             bool missing_ok) {
  // Filled in here because the size check below needs the context as well as open_regular_at.
  if (context.empty()) context = file_error_message(FileAction::kRead, path);
  std::optional<OpenedRegular> opened = open_regular_at(AT_FDCWD, path.c_str(), path, context, missing_ok);
  if (!opened) return std::nullopt;
  UniqueFd fd = std::move(opened->fd);
  const auto size = static_cast<std::uint64_t>(opened->st.st_size);
  // Refuses a large file before any of it is read. The file can still grow afterwards, which is
  // why the callers that read it pass the limit on to read_fd.
  if (size > max_bytes) throw file_too_large(max_bytes).wrap(std::move(context));
  // Reads of a regular file never wait anyway; the descriptor gets its usual flags back.
  if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return RegularFile{std::move(fd), size};
}

std::optional<std::vector<DirEntry>> list_impl(const Path& dir, bool missing_ok) {
  DIR* d = ::opendir(dir.c_str());  // glibc opens it with O_CLOEXEC
  if (d == nullptr) {
    if (missing_ok && errno == ENOENT) return std::nullopt;
    throw file_error(FileAction::kList, dir, errno);
  }
  // Closes the stream on every way out, including the throws inside the loop.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) throw file_error(FileAction::kList, dir, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind;
    switch (e->d_type) {
      case DT_REG: kind = EntryKind::kFile; break;
      case DT_DIR: kind = EntryKind::kDirectory; break;
      case DT_LNK: kind = EntryKind::kSymlink; break;
      // Some file systems do not report the type, so the entry is looked up itself, without
      // following a link, to match what DT_LNK gives.
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // removed while we listed
          throw file_error(FileAction::kList, dir, errno);
        }
        kind = kind_of(st.st_mode);
        break;
      }
      default: kind = EntryKind::kOther; break;
    }
    out.push_back(DirEntry{std::string(name), kind});
  }
  return out;
}

}  // namespace

std::string file_error_message(FileAction action, const Path& path) {
  const char* verb = "";
  switch (action) {
    case FileAction::kCreate: verb = "create"; break;
    case FileAction::kOpen: verb = "open"; break;
    case FileAction::kRead: verb = "read"; break;
    case FileAction::kParse: verb = "parse"; break;
    case FileAction::kWrite: verb = "write"; break;
    case FileAction::kSync: verb = "sync"; break;
    case FileAction::kReplace: verb = "replace"; break;
    case FileAction::kRemove: verb = "remove"; break;
    case FileAction::kList: verb = "list"; break;
    case FileAction::kLock: verb = "lock"; break;
    case FileAction::kAtomicWrite: verb = "atomically write"; break;
  }
  return std::string("failed to ") + verb + " " + path.string();
}

Error file_error(FileAction action, const Path& path, int err) {
  return Error::from_errno(file_error_message(action, path), err);
}

// "/a/b/" gives "/a". A bare "a" gives an empty path, meaning the current folder, while "/" and an
// empty path have no parent at all; callers must handle both cases.
std::optional<Path> parent_dir(const Path& path) {
  std::string s = strip_trailing_slashes(path);
  if (s.empty() || s.find_first_not_of('/') == std::string::npos) return std::nullopt;
  return Path(s).parent_path();
}

std::optional<std::string> utf8_file_name(const Path& path) {
  // Slashes go first because filename() of "a/" is empty.
  std::string name = Path(strip_trailing_slashes(path)).filename().native();
  if (name.empty() || name == "." || name == ".." || name == "/" || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

Path atomic_temp_path(const Path& target, std::string_view default_name, std::uint64_t counter) {
  return atomic_temp_path(target, default_name, counter, ::getpid());
}

// Target "/d/x.json" with pid 42 and counter 7 gives "/d/.x.json.42.7.tmp". It must be in the
// target's own folder, since rename cannot cross file systems.
Path atomic_temp_path(const Path& target, std::string_view default_name, std::uint64_t counter, pid_t pid) {
  std::string name = utf8_file_name(target).value_or(std::string(default_name));
  std::string leaf = "." + name + "." + std::to_string(pid) + "." + std::to_string(counter) + ".tmp";
  return parent_dir(target).value_or(Path()) / leaf;
}

AtomicWriter::AtomicWriter(AtomicWriteOptions options) : options_(std::move(options)) {}

// With name_steps the message tells which step failed and on which path; without it every failure
// reads as one failed atomic write of the target.
Error AtomicWriter::step_error(FileAction action, const Path& named, const Path& target, int err) const {
  if (!options_.name_steps) return file_error(FileAction::kAtomicWrite, target, err);
  return file_error(action, named, err);
}

AtomicWriter::OpenTemp AtomicWriter::open_temp(const Path& target, std::optional<mode_t> file_mode, pid_t pid,
                                               bool make_parent) {
  const std::optional<Path> parent = parent_dir(target);
  if (make_parent && options_.create_parent && parent) make_directories(*parent, options_.parent_mode);

  // The counter moves on at each call, so threads sharing this writer get different names, and the
  // pid separates processes.
  OpenTemp out{atomic_temp_path(target, options_.default_name, counter_.fetch_add(1), pid), UniqueFd()};
  const Path& temp = out.temp;
  // O_EXCL makes the open fail if the name exists in any form, even as a link, so an existing file
  // is never written through.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const mode_t create_mode = file_mode.value_or(0666);
  out.fd.reset(::open(temp.c_str(), flags, create_mode));
  // A process that died may have left this name behind, and pids are reused. The leftover is
  // removed and the open is tried once more.
  if (!out.fd && errno == EEXIST && options_.replace_stale_temp) {
    ::unlink(temp.c_str());
    out.fd.reset(::open(temp.c_str(), flags, create_mode));
  }
  if (!out.fd) {
    // Saved first, because unlink may overwrite errno.
    int err = errno;
    ::unlink(temp.c_str());
    throw step_error(FileAction::kCreate, temp, target, err);
  }

  // The umask cuts the mode given to open but not the one given to fchmod: 0666 under umask 022
  // creates 0644. When no exact mode is asked for, that result stands.
  const std::optional<mode_t> mode = exact_mode(target, file_mode);
  if (mode && ::fchmod(out.fd.get(), *mode) != 0) {
    int err = errno;
    out.fd.reset();
    ::unlink(temp.c_str());
    throw step_error(FileAction::kCreate, temp, target, err);
  }
  return out;
}

std::optional<mode_t> AtomicWriter::exact_mode(const Path& target, std::optional<mode_t> file_mode) const {
  // The mode of an existing regular file wins over file_mode. A target that is a link or is
  // missing falls through to file_mode; the mask keeps only the permission bits, without setuid,
  // setgid or sticky.
  if (options_.keep_existing_mode) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0777;
  }
  return file_mode;
}

// The rename is an entry in the folder, so it is the folder that must be flushed for the new name
// to survive a crash. This runs after the rename: an error from here means the target already has
// the new content.
void AtomicWriter::sync_parent(const Path& target) const {
  const std::optional<Path> parent = parent_dir(target);
  // A bare file name has an empty parent, which open would refuse.
  const Path dir = parent && !parent->empty() ? *parent : Path(".");
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) throw step_error(FileAction::kSync, dir, target, errno);
  if (::fsync(dfd.get()) != 0) throw step_error(FileAction::kSync, dir, target, errno);
}

void AtomicWriter::write(const Path& target, std::string_view bytes) { write(target, bytes, options_.file_mode); }

// Until the rename the target is untouched, and each failure up to there removes the temporary
// file. Readers opening the target see the old content or the new, never a part.
void AtomicWriter::write(const Path& target, std::string_view bytes, std::optional<mode_t> file_mode) {
  OpenTemp t = open_temp(target, file_mode, ::getpid());
  const Path& temp = t.temp;
  auto remove_temp = [&] { ::unlink(temp.c_str()); };
  if (int err = detail::write_all(t.fd.get(), bytes); err != 0) {
    t.fd.reset();
    remove_temp();
    throw step_error(FileAction::kWrite, temp, target, err);
  }
  // Must come before the rename, or a crash could leave the target's name on a file whose data
  // never reached the disk.
  if (::fsync(t.fd.get()) != 0) {
    int err = errno;
    t.fd.reset();
    remove_temp();
    throw step_error(FileAction::kSync, temp, target, err);
  }
  t.fd.reset();
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    remove_temp();
    throw step_error(FileAction::kReplace, target, target, err);
  }
  if (options_.sync_dir) sync_parent(target);
}

std::vector<int> sync_files(const std::vector<Path>& paths) {
  return flush_concurrently(paths.size(), [&](std::size_t i) { return detail::sync_path(paths[i].c_str()); });
}

// Calls flush once for each index below count, on several threads at once, and returns the results
// in index order. flush must therefore be callable concurrently, and must not throw, since an
// exception leaving a helper thread ends the process.
std::vector<int> flush_concurrently(std::size_t count, const std::function<int(std::size_t)>& flush) {
  std::vector<int> errors(count, 0);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic counter hands each index to one thread, so every thread writes its own elements
    // of errors and no lock is needed.
    for (std::size_t i = next++; i < count; i = next++) errors[i] = flush(i);
  };
  // A few flushes in flight at once let one journal commit serve many files.
  constexpr std::size_t kFlushers = 16;
  std::vector<std::thread> helpers;
  // The calling thread is one of the flushers: 40 items start 15 helpers, 3 items start 2, and
  // none start 0.
  const std::size_t wanted = std::min(kFlushers, count) - (count == 0 ? 0 : 1);
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers: the calling thread still gets through the list
    }
  }
  work();
  // The helpers use this function's locals by reference, so they must end before it returns.
  for (auto& t : helpers) t.join();
  return errors;
}

void make_directories(const Path& dir, mode_t mode) {
  if (int err = make_dirs(dir, mode); err != 0) throw file_error(FileAction::kCreate, dir, err);
}

// With missing_ok false a missing file throws, so the optional always holds a value here.
std::string read_file(const Path& path) { return *read_file_impl(path, false); }

std::optional<std::string> read_file_if_exists(const Path& path) { return read_file_impl(path, true); }

Error file_too_large(std::uint64_t max_bytes) {
  return Error("larger than " + std::to_string(max_bytes) + " bytes", kTooLarge);
}

RegularFile open_regular_file(const Path& path, std::uint64_t max_bytes, std::string context) {
  return *open_regular_impl(path, max_bytes, std::move(context), false);
}

std::string read_regular_file(const Path& path, std::uint64_t max_bytes) {
  // The temporary RegularFile lives until the end of the full expression, so its descriptor stays
  // open while read_fd uses it.
  return read_fd(open_regular_file(path, max_bytes).fd.get(), path, max_bytes);
}

std::optional<std::string> read_regular_file_if_exists(const Path& path, std::uint64_t max_bytes) {
  std::optional<RegularFile> file = open_regular_impl(path, max_bytes, {}, true);
  if (!file) return std::nullopt;
  return read_fd(file->fd.get(), path, max_bytes);
}

std::optional<std::string> read_regular_file_in(int dir_fd, const Path& path) {
  // By its name in its open folder: for many files of one folder, each looked up from the root
  // would cost more than its read.
  std::optional<OpenedRegular> opened = dir_fd >= 0 ? open_regular_at(dir_fd, path.filename().c_str(), path, {}, true)
                                                    : open_regular_at(AT_FDCWD, path.c_str(), path, {}, true);
  if (!opened) return std::nullopt;
  const UniqueFd& fd = opened->fd;
  const struct stat& st = opened->st;
  // One byte more than the size: a read that fills it finds the file grew.
  std::string text(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096, '\0');
  std::size_t used = 0;
  for (;;) {
    // A 100-byte file gets 101 bytes of room: one read brings 100, the next returns 0, and nothing
    // is resized. If the file grew and filled all 101, the buffer doubles to 202.
    if (used == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw file_error(FileAction::kRead, path, errno);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  return text;
}

std::string read_utf8_file(const Path& path) {
  std::string text = read_file(path);
  if (!is_valid_utf8(text))
    throw Error("stream did not contain valid UTF-8").wrap(file_error_message(FileAction::kRead, path));
  return text;
}

// Writes in place: the old content is gone as soon as the file opens, a failure can leave a part,
// and nothing is flushed to disk. The mode counts only when the file is created, and the umask
// applies to it.
void write_file(const Path& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) throw file_error(FileAction::kCreate, path, errno);
  if (int err = detail::write_all(fd.get(), bytes); err != 0) throw file_error(FileAction::kWrite, path, err);
  // Some file systems report a write error only at close, so its result is checked. release()
  // gives up ownership first, so the descriptor is not closed twice.
  if (::close(fd.release()) != 0) throw file_error(FileAction::kWrite, path, errno);
}

EntryKind entry_kind(const Path& path) { return stat_kind(path, false); }

EntryKind entry_kind_followed(const Path& path) { return stat_kind(path, true); }

void remove_file(const Path& path) {
  if (::unlink(path.c_str()) != 0) throw file_error(FileAction::kRemove, path, errno);
}

bool remove_file_if_exists(const Path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw file_error(FileAction::kRemove, path, errno);
}

void rename_path(const Path& from, const Path& to) {
  // An existing file at the destination is replaced, and the error names the destination, not the
  // source.
  if (::rename(from.c_str(), to.c_str()) != 0) throw file_error(FileAction::kReplace, to, errno);
}

std::vector<DirEntry> list_directory(const Path& dir) { return *list_impl(dir, false); }

std::optional<std::vector<DirEntry>> list_directory_if_exists(const Path& dir) { return list_impl(dir, true); }

// Only the owner can enter folders created on the way or read the file; folders that already exist
// keep their mode.
AtomicWriteOptions owner_only_write_options(std::string default_name) {
  AtomicWriteOptions o;
  o.default_name = std::move(default_name);
  o.parent_mode = 0700;
  o.file_mode = 0600;
  return o;
}

}  // namespace torvel::base
