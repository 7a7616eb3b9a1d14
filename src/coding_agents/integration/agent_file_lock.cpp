/*
 * Names and takes the locks that guard agents' files and the connecting of an agent. Lock files
 * lie together in the state directory, not beside the files they stand for. Connecting also looks
 * for the uninstall marker, both before and after it takes the routing lock.
 */
#include "coding_agents/integration/agent_file_lock.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/integration/agent_dirs.hpp"
#include "coding_agents/integration/codex_trust.hpp"
#include "coding_agents/integration/hook_files.hpp"

namespace torvel::coding_agents {

namespace fs = std::filesystem;

fs::path app_locks_dir() { return coding_agents_state_dir() / "locks"; }

fs::path agent_file_lock_path(const fs::path& file) {
  std::error_code ec;
  fs::path absolute = fs::absolute(file, ec).lexically_normal();
  if (ec) absolute = file.lexically_normal();
  // The file itself may come and go (atomic replacement); its folder names it stably.
  const fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
  // Resolving links in the folder gives two spellings of one file the same lock. If that fails,
  // the absolute spelling is used.
  if (!ec) absolute = folder / absolute.filename();
  // The digest covers the whole path, so files of the same name in two folders get different
  // locks.
  const std::string digest = base::sha256_hex(absolute.string()).substr(0, 16);
  return app_locks_dir() / (absolute.filename().string() + "-" + digest + ".lock");
}

AgentFilesLock::AgentFilesLock(std::vector<fs::path> files) {
  std::vector<fs::path> locks;
  for (const auto& file : files) locks.push_back(agent_file_lock_path(file));
  // One fixed order keeps two processes that want the same files from each waiting for the other.
  // Duplicates go, as a second lock on the same file could wait for the first.
  std::sort(locks.begin(), locks.end());
  locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
  if (!locks.empty()) base::make_directories(locks.front().parent_path(), 0700);
  for (const auto& lock : locks) held_.push_back(std::make_unique<base::ScopedFileLock>(lock));
}

bool AgentFilesLock::is_current() const {
  return std::all_of(held_.begin(), held_.end(), [](const auto& lock) { return lock->is_current(); });
}

base::ScopedFileLock lock_routing(AgentKind kind) {
  base::make_directories(app_locks_dir(), 0700);
  return base::ScopedFileLock(app_locks_dir() / ("routing-" + std::string(agent_id(kind)) + ".lock"));
}

fs::path uninstall_marker_path() { return coding_agents_state_dir() / "uninstalling"; }

void refuse_during_uninstall(AgentKind kind, bool still_current) {
  if (still_current && !base::path_exists(uninstall_marker_path())) return;
  throw base::Error("an uninstall of the Torvel app has begun on this computer, so " +
                    std::string(agent_display_name(kind)) + " wasn't connected");
}

base::ScopedFileLock lock_routing_to_connect(AgentKind kind) {
  // Before the lock folder is made: an uninstall may be deleting it.
  refuse_during_uninstall(kind);
  base::ScopedFileLock lock = lock_routing(kind);
  // Asked again because an uninstall may have begun while this waited for the lock; a lock that is
  // no longer current is refused as well.
  refuse_during_uninstall(kind, lock.is_current());
  return lock;
}

std::vector<fs::path> hook_lock_files(AgentKind kind) {
  if (kind == AgentKind::OpenCode) return {opencode_plugin_path().parent_path()};
  if (kind == AgentKind::Codex) return {agent_hook_file(kind), codex_config_path()};
  return {agent_hook_file(kind)};
}

}  // namespace torvel::coding_agents
