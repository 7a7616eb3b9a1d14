#pragma once
// The lock every read-change-write of a coding agent's file holds, shared by all of the app's
// processes (the desktop app, the command-line modes). One lock per file; OpenCode's plugin
// folder counts as one file. The lock files live in the app's state folder, keyed by the file's
// path, so nothing is added to the agents' own folders. A holder never runs a slow child process
// (such as `claude mcp`): it runs the child first, then locks, reads again and changes what is
// there now.

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "base/lock.hpp"
#include "coding_agents/events/agent_kind.hpp"

namespace torvel::coding_agents {

// {state dir}/locks: the app's lock files (made by those who lock).
std::filesystem::path app_locks_dir();

// {state dir}/locks/{file name}-{16 hex digits of the SHA-256 of its absolute path}.lock; the
// folder the file lies in is named by its real path.
std::filesystem::path agent_file_lock_path(const std::filesystem::path& file);

// Holds the locks of `files` for its scope, taken in one order (so two holders of several never
// wait for each other); a lock this thread already holds is left to its holder.
// "failed to create {folder}", "failed to open {lock}", "failed to lock {lock}".
class AgentFilesLock {
 public:
  explicit AgentFilesLock(std::vector<std::filesystem::path> files);
  AgentFilesLock(std::initializer_list<std::filesystem::path> files)
      : AgentFilesLock(std::vector<std::filesystem::path>(files)) {}

  // No lock file it holds was removed meanwhile (base::FileLock::is_current).
  bool is_current() const;

 private:
  std::vector<std::unique_ptr<base::ScopedFileLock>> held_;
};

// One routing change of an agent at a time, across the app's processes: a connect, disconnect
// or uninstall reads the routing state, changes the agent and writes or removes the state as one.
// Held across `claude mcp` and network calls; the agent's files have their own, shorter locks.
// {locks}/routing-{agent id}.lock.
base::ScopedFileLock lock_routing(AgentKind kind);

// {state dir}/uninstalling: there while an uninstall runs. It holds every agent's routing lock
// from before it writes this file until after it deleted the data folders and this file.
std::filesystem::path uninstall_marker_path();

// Throws "an uninstall of the Torvel app has begun on this computer, so {name} wasn't connected"
// while an uninstall runs (its marker is there) or once one deleted a lock file this process
// waited for (`still_current` false). Checked before a change that puts the app into an agent's
// files writes anything, and again once its lock is held.
void refuse_during_uninstall(AgentKind kind, bool still_current = true);

// lock_routing for a routing connect, refused (with nothing written) during an uninstall or
// after one that ran while this waited.
base::ScopedFileLock lock_routing_to_connect(AgentKind kind);

// The files a hook install or removal of `kind` changes: settings.json (Claude Code), hooks.json
// and config.toml (Codex), hooks.json (Cursor), the plugin folder (OpenCode).
std::vector<std::filesystem::path> hook_lock_files(AgentKind kind);

}  // namespace torvel::coding_agents
