/*
 * Deletes temp files whose record write can no longer finish. The sweep visits the folders one
 * level below the given directory, takes the writer's pid from each regular file's name, and
 * weighs the file's age against whether that pid still runs. A name the parser doesn't recognise
 * is left alone, as is a folder that can't be listed.
 */
#include "coding_agents/queue/stale_temps.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/files.hpp"

namespace torvel::coding_agents {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A decimal number up to `max`; nothing otherwise.
std::optional<long long> whole_number(std::string_view digits, long long max) {
  if (!all_digits(digits)) return std::nullopt;
  long long n = 0;
  // The limit is checked after each digit, so a long run of digits stops before `n` can overflow:
  // with INT_MAX, "2147483648" ends at its tenth digit.
  for (char c : digits) {
    n = n * 10 + (c - '0');
    if (n > max) return std::nullopt;
  }
  return n;
}

// Signal 0 delivers nothing and only checks the pid; EPERM means the process exists but this one
// may not signal it.
bool process_running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

// Peels the name from the right, so dots in the stem do no harm: `.ab.json.4120.7.tmp` loses its
// ends, then counter 7, then pid 4120, leaving `ab.json`.
std::optional<pid_t> record_temp_writer(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::string_view kRecord = ".json";
  if (!name.starts_with('.') || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_prefix(1);
  name.remove_suffix(kSuffix.size());
  const auto counter_dot = name.rfind('.');
  if (counter_dot == std::string_view::npos || !all_digits(name.substr(counter_dot + 1))) return std::nullopt;
  name = name.substr(0, counter_dot);
  const auto pid_dot = name.rfind('.');
  if (pid_dot == std::string_view::npos) return std::nullopt;
  const auto pid = whole_number(name.substr(pid_dot + 1), INT_MAX);
  // To `kill`, pid 0 means the caller's own process group, which would look like a writer that
  // never ends.
  if (!pid || *pid == 0) return std::nullopt;
  name = name.substr(0, pid_dot);
  if (name.size() <= kRecord.size() || !name.ends_with(kRecord)) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

std::size_t sweep_stale_record_temps(const std::filesystem::path& dir, base::Timestamp now) {
  std::size_t removed = 0;
  std::optional<std::vector<base::DirEntry>> folders;
  try {
    folders = base::list_directory_if_exists(dir);
  } catch (const base::Error&) {
    return 0;
  }
  if (!folders) return 0;
  for (const auto& folder : *folders) {
    if (folder.kind != base::EntryKind::kDirectory) continue;
    const std::filesystem::path sub = dir / folder.name;
    std::vector<base::DirEntry> files;
    try {
      files = base::list_directory(sub);
    } catch (const base::Error&) {
      continue;
    }
    for (const auto& file : files) {
      if (file.kind != base::EntryKind::kFile) continue;
      const std::optional<pid_t> writer = record_temp_writer(file.name);
      if (!writer) continue;
      const std::filesystem::path path = sub / file.name;
      struct stat st {};
      // Looks again without following links, since the entry may have been renamed or replaced
      // after the listing.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto age = base::difference(base::Timestamp{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)}, now);
      // With an ended writer a file five minutes old goes; with a running one it stays until it is
      // over an hour old.
      const bool stale = age > kStaleTempAge || (age > kEndedWriterGrace && !process_running(*writer));
      if (stale && ::unlink(path.c_str()) == 0) ++removed;
    }
  }
  return removed;
}

}  // namespace torvel::coding_agents
