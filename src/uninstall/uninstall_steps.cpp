#include "uninstall/uninstall_steps.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/tree_removal.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/integration/agent_dirs.hpp"
#include "coding_agents/integration/agent_file_lock.hpp"
#include "coding_agents/integration/connect.hpp"
#include "coding_agents/integration/hook_files.hpp"
#include "coding_agents/routing/state_file.hpp"
#include "uninstall/same_content.hpp"

namespace torvel::uninstall {

namespace ca = coding_agents;
namespace fs = std::filesystem;

namespace {

constexpr ca::AgentKind kRoutable[] = {ca::AgentKind::Claude, ca::AgentKind::Codex, ca::AgentKind::OpenCode};

bool present(const Path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Every agent's routing lock, taken in AgentKind order, and the marker that refuses connects
// while they are held. Hook set-ups hold the agent's files instead: taking those once after the
// marker is there lets one under way end before the uninstall goes on; later ones see the marker.
class AgentsHeld {
 public:
  AgentsHeld() {
    for (auto kind : ca::kAllAgents) {
      try {
        held_.push_back(take_current(kind));
      } catch (const std::exception&) {
        // The undo that needs it fails with the same error, and no connect can take it either.
      }
    }
    try {
      base::write_file(ca::uninstall_marker_path(), "");
    } catch (const std::exception&) {
      // Without a state folder to write it in, the locks alone guard.
    }
    for (auto kind : ca::kAllAgents) {
      try {
        const ca::AgentFilesLock settle(ca::hook_lock_files(kind));
      } catch (const std::exception&) {
      }
    }
  }

  // Removes the marker, then the folders above it that are left empty, up to the data folder.
  void end(const DataFolders& folders) const {
    const Path marker = ca::uninstall_marker_path();
    std::error_code ec;
    fs::remove(marker, ec);
    for (Path dir = marker.parent_path(); !ec && inside_data_folder(dir, folders); dir = dir.parent_path()) {
      fs::remove(dir, ec);
    }
  }

 private:
  // A lock file that an uninstall before this one deleted while this waited is taken anew (a
  // few times: each retry needs another deletion).
  static base::ScopedFileLock take_current(ca::AgentKind kind) {
    for (int tries = 1;; ++tries) {
      base::ScopedFileLock lock = ca::lock_routing(kind);
      if (lock.is_current() || tries == 5) return lock;
    }
  }
  static bool inside_data_folder(const Path& dir, const DataFolders& folders);

  std::vector<base::ScopedFileLock> held_;
};

std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

void remove_cli_tool(const UninstallInputs& in, std::vector<UninstallStep>& lines) {
  if (!in.cli_install_dir || !in.cli_tool) return;
  const Path installed = *in.cli_install_dir / "torvel";
  struct stat st {};
  // Only a regular file: a link or a folder there is not ours.
  if (::lstat(installed.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (!files_have_same_content(*in.cli_tool, installed)) return;
  UninstallStep line{"Removed the torvel command-line tool (" + installed.string() + ")", std::nullopt};
  if (::unlink(installed.c_str()) != 0) line.error = os_text(errno);
  lines.push_back(std::move(line));
}

// Restores the agent's routing; Cursor CLI has none.
bool restore_routing(ca::AgentKind kind, const RoutingRestore& routing_restore) {
  if (kind == ca::AgentKind::Cursor || !routing_restore) return false;
  return routing_restore(kind);
}

// `recorded`: config.json exists, and the agent's entry goes from it (under its lock, as other
// processes connect agents meanwhile).
AgentUndoResult undo_managed_files(ca::AgentKind kind, bool recorded, const RoutingRestore& restore) {
  AgentUndoResult result;
  result.name = std::string(ca::agent_display_name(kind));
  std::optional<std::string> script;
  try {
    script = base::read_file_if_exists(ca::session_report_script_path(ca::agent_config_dir(kind)));
  } catch (const std::exception&) {
  }
  const bool managed = script && script->find(kManagedMarker) != std::string::npos;
  std::optional<std::string> hook_error;
  if (managed) {
    try {
      ca::remove_agent_hooks(kind);
    } catch (const std::exception& e) {
      hook_error = base::Error::from_exception(e).format_chain();
    }
    if (recorded) {
      try {
        ca::update_integration_state(
            [&](ca::IntegrationState& state) { state.agents.erase(std::string(ca::agent_id(kind))); });
      } catch (const std::exception&) {
      }
    }
  }
  std::optional<std::string> routing_error;
  bool restored = false;
  try {
    restored = restore_routing(kind, restore);
  } catch (const std::exception& e) {
    routing_error = base::Error::from_exception(e).format_chain();
    // The deletion of the data folders spares it (DataFolders::spare), so a later uninstall or
    // disconnect can still undo the routing.
    const Path state = ca::routing_state_path(kind, ca::RoutingLocation::Desktop);
    if (present(state)) *routing_error += "; its routing state is kept in " + state.string();
  }
  if (hook_error && routing_error) result.error = *hook_error + "; " + *routing_error;
  else if (hook_error) result.error = hook_error;
  else if (routing_error) result.error = routing_error;
  else result.changed = managed || restored;
  return result;
}

bool same_components(const Path& a, const Path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// `path` is `dir` or lies below it, by components.
bool within(const Path& path, const Path& dir) {
  return std::mismatch(dir.begin(), dir.end(), path.begin(), path.end()).first == dir.end();
}

bool deletable(const Path& dir, const std::vector<std::string>& names) {
  if (!dir.is_absolute()) return false;
  const std::string name = dir.filename().string();
  return std::find(names.begin(), names.end(), name) != names.end();
}

void delete_entry(const Path& path) { base::remove_tree(path); }

// Deletes what `dir` holds but `keeps` and the folders above them; never descends a link.
void delete_except(const Path& dir, const std::vector<Path>& keeps) {
  for (const auto& entry : base::list_directory(dir)) {
    const Path p = dir / entry.name;
    const auto is = [&](const Path& keep) { return same_components(p, keep); };
    const auto above = [&](const Path& keep) { return within(keep, p) && !same_components(p, keep); };
    if (std::any_of(keeps.begin(), keeps.end(), is)) continue;
    if (entry.kind == base::EntryKind::kDirectory && std::any_of(keeps.begin(), keeps.end(), above)) {
      delete_except(p, keeps);
    } else {
      delete_entry(p);
    }
  }
}

bool any_data_folder(const DataFolders& folders) {
  return std::any_of(folders.dirs.begin(), folders.dirs.end(),
                     [&](const Path& d) { return deletable(d, folders.names) && present(d); });
}

// `existed`: a data folder was there before the run (which makes the lock folder in one).
void delete_data(const DataFolders& folders, bool existed, std::vector<UninstallStep>& lines) {
  const auto [any, kept, failures] = delete_data_folders(folders);
  if (!any || (!existed && failures.empty())) return;
  UninstallStep line{kept ? "Deleted the app’s settings (kept the local server’s, which its data needs)"
                          : "Deleted the app’s settings and data",
                     std::nullopt};
  if (!failures.empty()) {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    line.error = joined;
  }
  lines.push_back(std::move(line));
}

bool AgentsHeld::inside_data_folder(const Path& dir, const DataFolders& folders) {
  return std::any_of(folders.dirs.begin(), folders.dirs.end(),
                     [&](const Path& d) { return deletable(d, folders.names) && within(dir, d); });
}

}  // namespace

DataFolders data_folders(const UninstallInputs& in) {
  DataFolders folders{in.data_dirs, in.data_dir_names, std::nullopt, {}};
  if (!in.delete_data && in.local_stack) folders.keep = in.local_stack->stack_dir();
  for (auto kind : kRoutable) folders.spare.push_back(ca::routing_state_path(kind, ca::RoutingLocation::Desktop));
  return folders;
}

DataDeletion delete_data_folders(const DataFolders& folders) {
  DataDeletion done;
  const auto& keep = folders.keep;
  for (const auto& d : folders.dirs) {
    if (!deletable(d, folders.names)) continue;
    struct stat st {};
    if (::lstat(d.c_str(), &st) != 0) continue;
    done.any = true;
    try {
      std::vector<Path> keeps;
      if (S_ISDIR(st.st_mode)) {
        if (keep && same_components(d, keep->parent_path()) && present(*keep)) {
          done.kept = true;
          keeps.push_back(*keep);
        }
        for (const auto& s : folders.spare)
          if (within(s, d) && present(s)) keeps.push_back(s);
      }
      if (keeps.empty()) {
        delete_entry(d);
      } else {
        delete_except(d, keeps);
      }
    } catch (const std::exception& e) {
      done.failures.push_back(d.string() + ": " + uninstall_error_text(e));
    }
  }
  return done;
}

std::string uninstall_error_text(const std::exception& e) {
  const auto err = base::Error::from_exception(e);
  if (err.os_error() != 0) return os_text(err.os_error());
  return err.format_chain();
}

std::vector<AgentUndoResult> undo_agent_integrations(const RoutingRestore& routing_restore) {
  // Without config.json there is nothing to take out of it, and writing one would make the state
  // folder (inside a data folder) again after an uninstall deleted it.
  struct stat st {};
  const bool recorded = ::lstat(ca::integration_state_path().c_str(), &st) == 0;
  std::vector<AgentUndoResult> results;
  for (auto kind : ca::kAllAgents) results.push_back(undo_managed_files(kind, recorded, routing_restore));
  return results;
}

std::vector<UninstallStep> run_uninstall_steps(const UninstallInputs& in) {
  DataFolders folders = data_folders(in);
  folders.spare.push_back(ca::uninstall_marker_path());
  const bool existed = any_data_folder(folders);
  const AgentsHeld held;
  std::vector<UninstallStep> lines;
  remove_cli_tool(in, lines);
  try {
    for (auto& r : undo_agent_integrations(in.routing_restore)) {
      if (r.error) lines.push_back({"Disconnecting " + r.name, r.error});
      else if (r.changed) lines.push_back({"Disconnected " + r.name, std::nullopt});
    }
  } catch (const std::exception&) {
  }
  if (in.local_stack) {
    for (auto& line : in.local_stack->remove(in.delete_data)) lines.push_back(std::move(line));
  }
  delete_data(folders, existed, lines);
  held.end(folders);
  // Docker's and the system's messages end with a line feed; the report adds its own.
  for (auto& line : lines) {
    if (line.error) line.error = std::string(base::trim_end(*line.error));
    line.text = std::string(base::trim_end(line.text));
  }
  return lines;
}

}  // namespace torvel::uninstall
