#pragma once
// File operations used everywhere: the atomic writer (temp file + fsync + rename), whole-file
// reads, in-place writes and the few POSIX wrappers callers need. Every failure is an `Error`
// whose message names the action and the path, with the operating system's error as its cause.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace torvel::base {

using Path = std::filesystem::path;

// The verb of a file error: "failed to {verb} {path}".
enum class FileAction { kCreate, kOpen, kRead, kParse, kWrite, kSync, kReplace, kRemove, kList, kLock, kAtomicWrite };

// "failed to create /x" and so on.
std::string file_error_message(FileAction action, const Path& path);
// That message with the errno `err` as its cause.
Error file_error(FileAction action, const Path& path, int err);

// The directory a file lies in, or nothing for a path without one (empty, or a root alone).
// "name" gives an empty path: the current directory. A trailing separator is ignored, so
// "a/b/" lies in "a".
std::optional<Path> parent_dir(const Path& path);

// The last component as UTF-8 text, or nothing when there is none or it is not valid UTF-8.
std::optional<std::string> utf8_file_name(const Path& path);

struct AtomicWriteOptions {
  // Stands in for the target's name in the temp name when that name is not valid UTF-8.
  std::string default_name = "file";
  // Create the target's directory (with ancestors) first; otherwise it must exist.
  bool create_parent = true;
  // Mode of directories created on the way (the umask applies); 0700 for owner-only data.
  mode_t parent_mode = 0777;
  // Exact permission bits of the new file; unset: 0666 minus the umask.
  std::optional<mode_t> file_mode{};
  // When the target is an existing regular file, the new file takes over its permission bits.
  bool keep_existing_mode = false;
  // A leftover temp file of the same name (a crashed process with a recycled pid) is removed
  // and creation tried once more; the temp file is still created exclusively.
  bool replace_stale_temp = false;
  // Flush the directory after the rename so the rename itself is durable.
  bool sync_dir = false;
  // true: each step names itself ("failed to create {temp}", "failed to write {temp}",
  // "failed to sync {temp}", "failed to replace {target}", "failed to sync {dir}").
  // false: any failure after the parent directory is "failed to atomically write {target}".
  bool name_steps = true;
};

// Options for files that hold secrets or user choices: folders 0700, the file 0600.
AtomicWriteOptions owner_only_write_options(std::string default_name);

// Replaces files atomically through `.{name}.{pid}.{counter}.tmp` beside the target. The temp
// file is opened with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, written, fsynced and renamed over
// the target; on failure it is removed and the target keeps its old content. Each writer owns
// its counter, starting at 0 and taken once per write, so one process never reuses a name.
class AtomicWriter {
 public:
  explicit AtomicWriter(AtomicWriteOptions options);
  AtomicWriter(const AtomicWriter&) = delete;
  AtomicWriter& operator=(const AtomicWriter&) = delete;

  // Errors: "failed to create {parent}" when the parent cannot be created, then the step
  // errors described at `AtomicWriteOptions::name_steps`.
  void write(const Path& target, std::string_view bytes);
  // The same with this write's own permission bits in place of `file_mode`.
  void write(const Path& target, std::string_view bytes, std::optional<mode_t> file_mode);

  const AtomicWriteOptions& options() const { return options_; }

 private:
  friend class AtomicBatch;
  struct OpenTemp {
    Path temp;
    UniqueFd fd;
  };
  // Creates the parent when asked (and `make_parent`), then the exclusive temp file with its mode,
  // named for the process `pid`.
  OpenTemp open_temp(const Path& target, std::optional<mode_t> file_mode, pid_t pid, bool make_parent = true);
  // The exact permission bits a new file for `target` takes, when the options fix them.
  std::optional<mode_t> exact_mode(const Path& target, std::optional<mode_t> file_mode) const;
  Error step_error(FileAction action, const Path& named, const Path& target, int err) const;
  void sync_parent(const Path& target) const;

  AtomicWriteOptions options_;
  std::atomic<std::uint64_t> counter_{0};
};

// How a batch's commit flushes its files. Each file (concurrently, then each folder) flushes only
// the batch's own data. A whole-file-system flush (`syncfs`) costs one journal commit for any
// number of files, but it also waits for every other program's unwritten data on that file
// system, and FUSE and network file systems may do nothing for it: it is used only where it pays,
// for a batch of many files on a local disk file system known to flush with it.
enum class BatchFlush { kEachFile, kFileSystemWhereItPays };

// Many files that become durable together, for the price of about one flush: `add` writes each
// to a file of its own without flushing it: an unnamed one in the target's folder (O_TMPFILE)
// where the file system has them and descriptors are to spare, else a temp file beside the
// target, named and created as `AtomicWriter` does. `commit` flushes every file at once (as
// `BatchFlush` says), names each as its target
// in the order added (an unnamed file is linked in; one whose target exists goes through a temp
// name renamed over it), then flushes each directory once when the writer asks for that. A
// target never holds bytes that were not flushed first. Each directory is created and opened
// once per batch. Destroyed before `commit`, or after a failed one, the batch removes the files
// it did not name; targets named before a failure stay. An unnamed file leaves nothing behind
// when the process dies.
class AtomicBatch {
 public:
  explicit AtomicBatch(AtomicWriter& writer, BatchFlush flush = BatchFlush::kEachFile);
  AtomicBatch(const AtomicBatch&) = delete;
  AtomicBatch& operator=(const AtomicBatch&) = delete;
  ~AtomicBatch();

  // Errors as `AtomicWriter::write` names them for its create and write steps.
  void add(const Path& target, std::string_view bytes);
  // Errors as `AtomicWriter::write` names them for its sync and replace steps.
  void commit();
  std::size_t size() const { return entries_.size(); }
  // The files named as their targets so far, the first ones added: after a failed `commit`,
  // those that stay.
  std::size_t named() const { return renamed_; }
  // `base::make_directories` with the writer's parent mode, done once per batch for one `dir`.
  void make_directories(const Path& dir);

  // `add` in steps, for files written on several threads: `open_dir` meets the folder of
  // `target` on the batch's thread before any temp file in it is written; `write_temp` may then
  // run on any thread for targets in that folder; `adopt` hands each written file back, in the
  // order they are to be named. A named temp file not adopted is left behind; an unnamed one
  // goes with its descriptor.
  struct Written {
    Path target;
    Path temp;      // empty for an unnamed file
    UniqueFd file;  // the unnamed file, held open until the commit names it
  };
  void open_dir(const Path& target);
  Written write_temp(const Path& target, std::string_view bytes) const;
  void adopt(Written written);

  // A file that must never name what is not yet durable (a record of what the batch holds): it
  // is written now and flushed with the others, but `commit` renames it only after every other
  // file is named and their folders flushed. Its own naming is not flushed. Files added after
  // it still go before it. Errors as `add`.
  void add_last(const Path& target, std::string_view bytes);

 private:
  struct Entry {
    Path target;
    Path temp;  // empty for an unnamed file
    UniqueFd file;
    std::size_t dir;  // into dirs_
  };
  // A folder temp files go to. Opened before any of them is written, so that a flush through it
  // reports every write-back error of theirs.
  struct Dir {
    Path path;
    UniqueFd fd;  // none when it could not be opened: its files are flushed one by one
    dev_t dev = 0;
    bool syncfs_flushes = false;  // a local disk file system whose syncfs flushes what it holds
  };
  std::size_t dir_of(const Path& target);
  // The temp files from `renamed_` on that did not get to stable storage, with their errno.
  std::vector<std::pair<std::size_t, int>> flush_temps();
  void remove_temps_from(std::size_t first);
  // An unnamed file in the folder of `target`, or none: a named temp file then.
  UniqueFd open_unnamed(const Path& target) const;
  // Names `e` as its target; returns 0 or errno.
  int name_entry(Entry& e);

  AtomicWriter& writer_;
  BatchFlush flush_;
  pid_t pid_;  // asked once: every temp name of the batch holds it
  std::vector<Entry> entries_;
  std::vector<Dir> dirs_;
  std::vector<Path> made_;
  std::size_t renamed_ = 0;
  std::size_t lasts_ = 0;  // the entries at the end that `add_last` added
  std::size_t unnamed_limit_;  // unnamed files this batch may hold open
  mutable std::atomic<std::size_t> unnamed_{0};
};

// Flushes the files to stable storage concurrently, so that the file system can share its
// journal commits among them. Returns the errno of each path (0 for success); a path is opened
// read-only without following a final link.
std::vector<int> sync_files(const std::vector<Path>& paths);
// The same for `count` flushes that `flush(i)` does (returning 0 or errno), a few at a time.
std::vector<int> flush_concurrently(std::size_t count, const std::function<int(std::size_t)>& flush);

// The temp file a write of `target` with `counter` uses: `.{name}.{pid}.{counter}.tmp` in the
// target's directory.
Path atomic_temp_path(const Path& target, std::string_view default_name, std::uint64_t counter);
Path atomic_temp_path(const Path& target, std::string_view default_name, std::uint64_t counter, pid_t pid);

// Creates `dir` and its missing ancestors with `mode` (the umask applies). An existing
// directory, or a link to one, is fine. Error: "failed to create {dir}".
void make_directories(const Path& dir, mode_t mode = 0777);

// Whole-file reads. Error: "failed to read {path}".
std::string read_file(const Path& path);
// Nothing when the file does not exist; other failures are errors.
std::optional<std::string> read_file_if_exists(const Path& path);
// A whole-file read as UTF-8 text: bytes that are not valid UTF-8 fail it like any read error,
// "failed to read {path}" over "stream did not contain valid UTF-8".
std::string read_utf8_file(const Path& path);

// Files named by outside input (a hook payload, an agent's folder) are read only when they are
// regular files: the open never blocks (a FIFO would wait for a writer for ever) and a device, a
// socket or a directory is refused, also behind a symbolic link; so is a file of more than
// `max_bytes`, found so when opened or while read. The reasons: the system's error, "not a
// regular file", "larger than {max_bytes} bytes" (flag kTooLarge), under `context`, which is
// "failed to read {path}" when empty.
struct RegularFile {
  UniqueFd fd;
  std::uint64_t size = 0;  // when opened
};
RegularFile open_regular_file(const Path& path, std::uint64_t max_bytes, std::string context = {});
std::string read_regular_file(const Path& path, std::uint64_t max_bytes);
// Nothing when the file does not exist.
std::optional<std::string> read_regular_file_if_exists(const Path& path, std::uint64_t max_bytes);
// The regular file `path` names, read whole, opened by its name in the folder open as `dir_fd`
// (by `path` itself when `dir_fd` is negative): for many files of one folder, each looked up
// from the root would cost more than its read. The open never blocks. Nothing when the file does
// not exist. Errors: "failed to read {path}" over the system's error or "not a regular file".
std::optional<std::string> read_regular_file_in(int dir_fd, const Path& path);
// The reason of a file found larger than `max_bytes`, for readers that count what they read.
Error file_too_large(std::uint64_t max_bytes);

// Writes a file in place: created when missing, truncated when present. `mode` applies to a
// newly created file (the umask applies). Errors: "failed to create {path}" when it cannot be
// opened, "failed to write {path}".
void write_file(const Path& path, std::string_view bytes, mode_t mode = 0666);

enum class EntryKind { kMissing, kFile, kDirectory, kSymlink, kOther };

// What is at `path`, never following a final symbolic link. A missing entry (or a missing or
// non-directory ancestor) is kMissing; other failures are errors ("failed to read {path}").
EntryKind entry_kind(const Path& path);
// The same, following symbolic links (a dangling link is kMissing).
EntryKind entry_kind_followed(const Path& path);
inline bool path_exists(const Path& path) { return entry_kind(path) != EntryKind::kMissing; }
inline bool is_link(const Path& path) { return entry_kind(path) == EntryKind::kSymlink; }

// Removes a file or symbolic link (never a directory). Error: "failed to remove {path}".
void remove_file(const Path& path);
// false when there was nothing to remove.
bool remove_file_if_exists(const Path& path);

// Renames `from` to `to`, replacing a file at `to`. Error: "failed to replace {to}".
void rename_path(const Path& from, const Path& to);

struct DirEntry {
  std::string name;  // raw bytes of the name
  EntryKind kind;    // of the entry itself; links are kSymlink
};
// Entries in file-system order, without "." and "..". Error: "failed to list {dir}".
std::vector<DirEntry> list_directory(const Path& dir);
// Nothing when the directory does not exist.
std::optional<std::vector<DirEntry>> list_directory_if_exists(const Path& dir);

}  // namespace torvel::base
