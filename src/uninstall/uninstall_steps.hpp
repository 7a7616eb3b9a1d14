#pragma once
// Undoes what the app set up outside its installation: the command-line tool it installed, the
// coding agents' hooks and routing, the local server stack, and its settings and data folders.
// Every step runs whatever failed before it; a failure is the error of that step's line.
// From the first step to the deletion of the data folders the run holds every agent's routing
// lock, and a routing connect or hook set-up is refused meanwhile, so no agent is left pointing
// at the app without the routing state that undoes it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "coding_agents/events/agent_kind.hpp"
#include "local/local_actions.hpp"

namespace torvel::uninstall {

using Path = std::filesystem::path;

// One report line: `error` absent when the step was done.
using UninstallStep = local::UninstallStep;

struct AgentUndoResult {
  std::optional<std::string> error;
  bool changed = false;
  std::string name;
};

// Removes the local server stack from Docker.
class LocalStackRemoval {
 public:
  virtual ~LocalStackRemoval() = default;
  // The lines of the Docker step, with the stack's data removed too when `delete_data`.
  virtual std::vector<UninstallStep> remove(bool delete_data) = 0;
  // The stack's folder, which holds what its kept data needs.
  virtual Path stack_dir() const = 0;
};

// Puts an agent's routed settings back from the app's routing state; true when it changed
// something, false when there was nothing to restore. Throws base::Error.
using RoutingRestore = std::function<bool(coding_agents::AgentKind)>;

struct UninstallInputs {
  std::optional<Path> cli_tool;         // the app's copy of the tool
  std::optional<Path> cli_install_dir;  // where the tool page installs it
  std::vector<Path> data_dirs;
  // Only folders with one of these names are deleted (the app's identifiers).
  std::vector<std::string> data_dir_names;
  LocalStackRemoval* local_stack = nullptr;  // none: the build has no local stack
  RoutingRestore routing_restore;            // none: no agent has routing to restore
  bool delete_data = false;
};

// The data folders an uninstall deletes, and the local server's folder it keeps in them.
struct DataFolders {
  std::vector<Path> dirs;
  std::vector<std::string> names;  // only folders with one of these names are deleted
  std::optional<Path> keep;
  // Entries kept where they lie in the folders, with the folders above them, when they are there:
  // the agents' routing state files, which only an undo that failed leaves.
  std::vector<Path> spare;
};

struct DataDeletion {
  bool any = false;   // one of the folders was there
  bool kept = false;  // the local server's folder was kept
  std::vector<std::string> failures;  // "{folder}: {error}"
};

inline constexpr std::string_view kManagedMarker = "Managed by the Torvel desktop app";

std::vector<UninstallStep> run_uninstall_steps(const UninstallInputs& inputs);
// What `run_uninstall_steps` deletes of the data folders.
DataFolders data_folders(const UninstallInputs& inputs);
DataDeletion delete_data_folders(const DataFolders& folders);
std::vector<AgentUndoResult> undo_agent_integrations(const RoutingRestore& routing_restore);

// "{message} (os error {n})" for an operating-system error, else the error with its causes.
std::string uninstall_error_text(const std::exception& e);

}  // namespace torvel::uninstall
