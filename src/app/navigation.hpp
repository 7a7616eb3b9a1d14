#pragma once
// Which navigations the main webview performs itself: the application's own origin, the active
// server and identity providers' sign-in pages stay inside; the server's sign-in callback is
// rerouted through the application origin; web and mail addresses go to the system opener and
// everything else is stopped.

#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "platform/shell.hpp"

namespace torvel::app {

inline constexpr std::string_view kOidcCallbackPath = "/api/auth/oidc/callback";

struct NavigationVerdict {
  platform::NavigationAction action = platform::NavigationAction::kDeny;
  // Set when the navigation is stopped so that the main window loads this address instead.
  std::optional<std::string> reroute;
  friend bool operator==(const NavigationVerdict&, const NavigationVerdict&) = default;
};

// `app_origin`: "http://127.0.0.1:{port}"; `forward_target`: the active server's URL, or the local
// stack's when this computer is the active server.
NavigationVerdict judge_navigation(std::string_view url, std::string_view app_origin,
                                   const std::optional<base::Url>& forward_target);

// The main window's navigation hook: applies the verdict, posting a rerouted address to the main
// window.
platform::NavigationHook navigation_policy(platform::Shell& shell, std::string app_origin,
                                           std::function<std::optional<base::Url>()> forward_target);

}  // namespace torvel::app
