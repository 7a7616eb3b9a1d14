/*
 * Finds an outside program by trying its name in a list of folders. find_on_path turns the
 * environment's PATH and PATHEXT into folders and extensions, and find_in_dirs tries the
 * combinations, asking is_candidate about each file until one fits. Callers with folders of their
 * own can use find_in_dirs directly.
 */
#include "platform/executable_search.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "platform/known_folders.hpp"

namespace torvel::platform {
namespace {

// Empty parts are kept ("a::b" gives three) for the callers to drop. The views point into `text`,
// which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

#ifdef _WIN32
constexpr char kPathSeparator = ';';
#else
constexpr char kPathSeparator = ':';
#endif

}  // namespace

std::vector<Path> path_search_dirs(std::string_view path_value, const std::optional<Path>& home) {
  std::vector<Path> dirs;
  for (std::string_view entry : split(path_value, kPathSeparator)) {
    if (entry.empty()) continue;
    Path dir;
    if (entry == "~" || entry.starts_with("~/") || entry.starts_with("~\\")) {
      if (!home) continue;
      dir = entry.size() == 1 ? *home : *home / Path(std::string(entry.substr(2)));
    } else {
      dir = Path(std::string(entry));
    }
    // Tested after "~" is replaced: "~/bin" with the home /home/u passes as /home/u/bin, while
    // "~name/bin" isn't expanded and is dropped as relative.
    if (dir.is_absolute()) dirs.push_back(std::move(dir));
  }
  return dirs;
}

std::vector<std::string> path_extensions(std::string_view pathext_value) {
  std::vector<std::string> exts;
  for (std::string_view entry : split(pathext_value, ';')) {
    if (entry.starts_with('.')) exts.emplace_back(entry);
  }
  return exts;
}

bool is_candidate(const Path& file, CandidateRule rule) {
  std::error_code ec;
  // An absent or unreadable file gives an error code, not an exception, so the search goes on.
  const auto st = std::filesystem::status(file, ec);
  if (ec || st.type() != std::filesystem::file_type::regular) return false;
  if (rule == CandidateRule::kRegularFile) return true;
  using std::filesystem::perms;
  return (st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

std::optional<Path> find_in_dirs(const std::vector<Path>& dirs, std::string_view name, CandidateRule rule,
                                 const std::vector<std::string>& extensions) {
  if (name.empty()) return std::nullopt;
  const std::string bare(name);
  for (const auto& dir : dirs) {
    Path candidate = dir / bare;
    if (is_candidate(candidate, rule)) return candidate;
    for (const auto& ext : extensions) {
      // The extension is appended to the whole name, and a folder's extensions come before the
      // next folder: a/x, a/x.exe, b/x, b/x.exe.
      candidate = dir / (bare + ext);
      if (is_candidate(candidate, rule)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<Path> find_on_path(std::string_view name) {
  static const std::vector<std::string> extensions = [] {
    const char* v = std::getenv("PATHEXT");
    return v ? path_extensions(v) : std::vector<std::string>{};
  }();
  // Read at each call, so a change of PATH during the run counts.
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return find_in_dirs(path_search_dirs(path, system_known_folders().profile()), name, CandidateRule::kExecutable,
                      extensions);
}

}  // namespace torvel::platform
