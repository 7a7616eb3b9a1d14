#pragma once
// The uninstall page: what goes, a confirmation, then the uninstall steps, the system's
// uninstaller and the report; the app quits a few seconds later.

#include <chrono>
#include <string>

#include "platform/app_location.hpp"
#include "server/http_message.hpp"
#include "server/server_state.hpp"
#include "uninstall/uninstall_steps.hpp"

namespace torvel::server {

inline constexpr std::chrono::seconds kQuitAfterUninstall{8};

struct UninstallerStart {
  bool finish_by_hand = false;
  std::string text;  // the report's status sentence
};

// Starts the `uninstall` program beside the app's executable with `--silent`, detached.
// Blocking.
UninstallerStart run_uninstaller(const platform::AppLocation& location);

// How the uninstall puts the coding agents' routed settings back.
uninstall::RoutingRestore desktop_routing_restore();

void uninstall_page(const ServerState& state, Request&& request, Reply reply);
void uninstall_submit(const ServerState& state, Request&& request, Reply reply);

}  // namespace torvel::server
