#pragma once
// The console modes. Each returns the process exit status; each prints its own errors
// as "torvel: ..." on standard error.

#include <string>

#include "app/command_line.hpp"
#include "coding_agents/events/agent_kind.hpp"
#include "coding_agents/import/import_run.hpp"
#include "platform/app_location.hpp"

namespace torvel::ui_assets {
struct GeneratedContext;
}

namespace torvel::app::modes {

int report_mode(coding_agents::AgentKind kind);  // agents report --agent <name>
// Starts `agents sync` from our own executable, detached: streams on /dev/null, nothing inherited.
void start_agents_sync(const platform::AppLocation& location);
int sync_mode();                                 // agents sync
int import_mode();                               // agents import
// agents import with its own listing of sessions.
int import_mode(const coding_agents::SessionLister& lister);
// agents token: the state-dir override is already set; `kind` failed to parse when `parse_error` is set.
int token_mode(const coding_agents::AgentKind* kind, const base::Error* parse_error);

// Every other command line: the desktop application, or the uninstall steps.
int desktop_mode(SetupMode setup, const ui_assets::GeneratedContext& context);
// uninstall [--delete-data]: the uninstall steps, one "done    " / "failed  " line each on
// standard error; 1 when any step failed.
int uninstall_mode(bool delete_data, const ui_assets::GeneratedContext& context);

// Prints "torvel: {chain}" to standard error and returns 1.
int fail(const std::exception& e);

}  // namespace torvel::app::modes
