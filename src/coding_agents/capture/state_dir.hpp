#pragma once
// Where every coding-agent file lives, and how those files are replaced atomically.
//
// The state directory: the process-wide override, else $TORVEL_DESKTOP_STATE_DIR as given,
// else ~/.torvel-desktop/coding-agents. It is never created here; each writer creates the
// directories it needs.

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"
#include "platform/known_folders.hpp"

namespace torvel::coding_agents {

using Path = std::filesystem::path;

// Sets the override when it is still unset; later calls are ignored.
void set_state_dir_override(Path path);
// Resolved anew on every call.
Path coding_agents_state_dir();
// The user's home folder, or "." when the system cannot name one.
Path home_dir_or_dot();
Path home_dir_or_dot(const platform::KnownFolders& folders);

// Creates the parent directory of `path` with all ancestors; a path without a parent is left
// alone. Error: "failed to create {parent}".
void create_parent_dir(const Path& path);

// Replaces `path` with `bytes` (config.json, watermarks). Temp name default "state"; without a
// parent the temp file lies in the current directory.
void write_state_atomically(const Path& path, std::string_view bytes);
// The same for files kept for or in an agent's own configuration. Temp name default "cursor";
// a path without a parent is "cannot write path without parent: {path}". A replaced file keeps
// its permission bits.
void write_agent_file_atomically(const Path& path, std::string_view bytes);
// An agent's file (followed when it is a link) that exists without its owner's write bit is
// never changed or removed: "failed to write {path}" (or `action`) over "Permission denied". The
// mode bits decide, not the access check, which lets root write anything.
void refuse_read_only_agent_file(const Path& path, base::FileAction action = base::FileAction::kWrite);

// Removes a temp file; its own failure is handed back for the caller to ignore.
std::optional<base::Error> remove_temp_file(const Path& path);

// File-error contexts: run `op`; an operating-system error it throws (base::Error::os or a
// std::filesystem::filesystem_error) comes out as "failed to {action} {path}" with that error
// as its cause. For a bare errno use base::file_error.
template <class F>
decltype(auto) with_file_context(base::FileAction action, const Path& path, F&& op) {
  try {
    return std::forward<F>(op)();
  } catch (const base::Error& e) {
    throw e.wrap(base::file_error_message(action, path));
  } catch (const std::filesystem::filesystem_error& e) {
    throw base::file_error(action, path, e.code().value());
  }
}
template <class F>
decltype(auto) with_create_context(const Path& path, F&& op) {
  return with_file_context(base::FileAction::kCreate, path, std::forward<F>(op));
}
template <class F>
decltype(auto) with_read_context(const Path& path, F&& op) {
  return with_file_context(base::FileAction::kRead, path, std::forward<F>(op));
}
template <class F>
decltype(auto) with_parse_context(const Path& path, F&& op) {
  return with_file_context(base::FileAction::kParse, path, std::forward<F>(op));
}
template <class F>
decltype(auto) with_write_context(const Path& path, F&& op) {
  return with_file_context(base::FileAction::kWrite, path, std::forward<F>(op));
}
template <class F>
decltype(auto) with_sync_context(const Path& path, F&& op) {
  return with_file_context(base::FileAction::kSync, path, std::forward<F>(op));
}
template <class F>
decltype(auto) with_replace_context(const Path& path, F&& op) {
  return with_file_context(base::FileAction::kReplace, path, std::forward<F>(op));
}

}  // namespace torvel::coding_agents
