/*
 * Judges each address the webview is about to load: allow it, hand it to the system opener or stop
 * it. The sign-in callback is checked first, because it lies on the target's origin and would
 * otherwise be allowed there. The hook applies the verdict and posts any reroute to the shell.
 */
#include "app/navigation.hpp"

#include <array>

#include "app/windows.hpp"
#include "base/text.hpp"

namespace torvel::app {
namespace {

using platform::NavigationAction;

// Paths of sign-in pages that stay inside the window, matched in lower case anywhere in the path.
constexpr std::array<std::string_view, 9> kAuthMarkers{"oauth", "authorize", "login", "signin", "sign-in",
                                                       "sso",   "saml",      "oidc",  "/auth"};

std::optional<std::string> oidc_reroute(const base::Url& url, std::string_view app_origin,
                                        const std::optional<base::Url>& target) {
  // Opaque origins all read "null", so two unrelated addresses would compare equal without this
  // check.
  if (!target || url.origin() == "null" || url.origin() != target->origin()) return std::nullopt;
  if (url.path() != kOidcCallbackPath) return std::nullopt;
  auto origin = base::Url::parse(app_origin);
  if (!origin) return std::nullopt;
  auto callback = origin->join(kOidcCallbackPath);
  if (!callback) return std::nullopt;
  std::string text = callback->href();
  // Carries the sign-in answer over: a callback with the query `code=a&state=b` keeps it, and only
  // the origin changes. A fragment is not copied.
  if (url.query()) text += "?" + *url.query();
  auto rerouted = base::Url::parse(text);
  if (!rerouted) return std::nullopt;
  return rerouted->href();
}

// The system opener takes web and mail addresses only; anything else is stopped.
NavigationVerdict outside(const base::Url& url) {
  const std::string& s = url.scheme();
  bool openable = s == "http" || s == "https" || s == "mailto";
  return {openable ? NavigationAction::kOpenExternally : NavigationAction::kDeny, std::nullopt};
}

}  // namespace

NavigationVerdict judge_navigation(std::string_view text, std::string_view app_origin,
                                   const std::optional<base::Url>& target) {
  auto url = base::Url::parse(text);
  if (!url) return {NavigationAction::kDeny, std::nullopt};
  if (auto reroute = oidc_reroute(*url, app_origin, target)) return {NavigationAction::kDeny, std::move(reroute)};

  const std::string& scheme = url->scheme();
  if (scheme == "data" || scheme == "blob" || scheme == "about") return {NavigationAction::kAllow, std::nullopt};
  if (scheme != "http" && scheme != "https") return outside(*url);
  std::string origin = url->origin();
  // Compared as text, so `app_origin` must be scheme, host and port with no trailing slash.
  if (origin == app_origin) return {NavigationAction::kAllow, std::nullopt};
  if (target && origin == target->origin()) return {NavigationAction::kAllow, std::nullopt};
  // For example, "/OAuth2/Start" becomes "/oauth2/start" and matches "oauth". Host and query are
  // not searched.
  std::string path = base::ascii_lower(url->path());
  for (std::string_view marker : kAuthMarkers) {
    if (path.find(marker) != std::string::npos) return {NavigationAction::kAllow, std::nullopt};
  }
  return outside(*url);
}

platform::NavigationHook navigation_policy(platform::Shell& shell, std::string app_origin,
                                           std::function<std::optional<base::Url>()> forward_target) {
  // `shell` is held by reference and must outlive the hook. The target is asked for at every
  // navigation, so a change of server counts from the next one; an empty function means no target.
  return [&shell, app_origin = std::move(app_origin), forward_target = std::move(forward_target)](std::string_view url) {
    NavigationVerdict verdict = judge_navigation(url, app_origin, forward_target ? forward_target() : std::nullopt);
    if (verdict.reroute) {
      // The closure owns the address, because `verdict` is gone once the hook returns.
      shell.post([&shell, to = std::move(*verdict.reroute)] { shell.navigate(kMainLabel, to); });
    }
    return verdict.action;
  };
}

}  // namespace torvel::app
