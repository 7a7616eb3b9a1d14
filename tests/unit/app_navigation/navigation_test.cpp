/*
 * Tests the rules that decide whether an address loads in the window, is refused or is opened
 * outside it. judge_navigation takes the address, the application's origin and the active server,
 * and returns an action plus an optional reroute; two tables walk through its edges.
 * navigation_policy turns that judgement into a window hook that asks for the server anew at each
 * navigation. The last test drives the hook through a FakeShell, where a reroute is posted and
 * takes place once run_posted is called.
 */
#include "app/navigation.hpp"

#include <gtest/gtest.h>

#include "app/windows.hpp"
#include "platform/fake_shell.hpp"

namespace torvel::app {
namespace {

using platform::NavigationAction;
// Scheme, host and port all count in the comparison: localhost, port 47381 and https variants of
// this address are treated as outside.
constexpr const char* kOrigin = "http://127.0.0.1:47380";

// Null stands for "no server". Text that does not parse throws, so a typing error in a table can't
// quietly turn into the case without a server.
std::optional<base::Url> url(const char* text) {
  if (text == nullptr) return std::nullopt;
  auto u = base::Url::parse(text);
  if (!u) throw std::runtime_error(std::string("bad test URL ") + text);
  return u;
}

// Gives failure messages a word instead of a number. The final return covers a value outside the
// three enumerators.
const char* name(NavigationAction a) {
  switch (a) {
    case NavigationAction::kAllow: return "allow";
    case NavigationAction::kDeny: return "deny";
    case NavigationAction::kOpenExternally: return "open externally";
  }
  return "?";
}

TEST(NavigationPolicy, EveryEdgeOfTheRules) {
  struct Case {
    const char* url;
    const char* target;  // the active server, or the local stack; null: no server
    NavigationAction action;
  };
  const auto allow = NavigationAction::kAllow, deny = NavigationAction::kDeny,
             out = NavigationAction::kOpenExternally;
  const char* server = "https://torvel.example/";
  const Case cases[] = {
      // The application's own origin, exactly.
      {"http://127.0.0.1:47380/", nullptr, allow},
      {"http://127.0.0.1:47380/__torvel/connect?x=1#f", nullptr, allow},
      {"http://localhost:47380/", nullptr, out},
      {"http://127.0.0.1:47381/", nullptr, out},
      {"https://127.0.0.1:47380/", nullptr, out},
      // The active server by origin, with its effective port.
      {"https://torvel.example/app/chats", server, allow},
      {"https://torvel.example:443/x", server, allow},
      {"https://TORVEL.example/x", server, allow},
      {"http://torvel.example/x", server, out},
      {"https://torvel.example:8443/x", server, out},
      {"https://torvel.example/app/chats", nullptr, out},
      {"http://127.0.0.1:8080/api/me", "http://127.0.0.1:8080/", allow},
      // Identity providers' sign-in pages, by a lower-cased path.
      {"https://idp.example/Login", nullptr, allow},
      {"https://idp.example/oauth2/v2.0/authorize", nullptr, allow},
      {"https://idp.example/realms/x/protocol/openid-connect/AUTH", nullptr, allow},
      {"https://idp.example/adfs/ls/sso", nullptr, allow},
      {"https://idp.example/saml2/acs", nullptr, allow},
      {"https://idp.example/sign-in", nullptr, allow},
      {"https://idp.example/docs", nullptr, out},
      {"https://idp.example/docs?next=/login", nullptr, out},
      {"https://idp.example/docs#login", nullptr, out},
      // Schemes the webview keeps, the one more the opener takes, and everything else.
      {"data:text/html,hi", nullptr, allow},
      {"blob:http://127.0.0.1:47380/8d4a", nullptr, allow},
      {"about:blank", nullptr, allow},
      {"mailto:team@torvel.example", nullptr, out},
      {"file:///etc/passwd", nullptr, deny},
      {"javascript:alert(1)", nullptr, deny},
      {"ftp://files.example/x", nullptr, deny},
      {"vscode://file/x", nullptr, deny},
      {"not a url", nullptr, deny},
  };
  for (const auto& c : cases) {
    // The address goes in as raw text, so the policy has to cope with text that is no URL; it
    // denies it.
    NavigationVerdict v = judge_navigation(c.url, kOrigin, url(c.target));
    // One side is made a std::string so that the texts are compared and not two pointers.
    EXPECT_EQ(name(v.action), std::string(name(c.action))) << c.url << " with server " << (c.target ? c.target : "none");
    // No row has the active server's sign-in callback path, the one case that reroutes.
    EXPECT_FALSE(v.reroute) << c.url;
  }
}

TEST(NavigationPolicy, SignInCallbackOfTheActiveServerComesBackThroughTheAppOrigin) {
  auto server = url("https://torvel.example/");
  struct Case {
    const char* url;
    std::optional<std::string> reroute;
    NavigationAction action;
  };
  // A reroute swaps the origin and keeps path and query as written: "x%20y" stays encoded and a
  // bare "?" stays. The action is then a denial, because the original load must not go on beside
  // its replacement. The other.example row is not the server; it is allowed by its sign-in path.
  const Case cases[] = {
      {"https://torvel.example/api/auth/oidc/callback?code=abc&state=x%20y",
       "http://127.0.0.1:47380/api/auth/oidc/callback?code=abc&state=x%20y", NavigationAction::kDeny},
      {"https://torvel.example/api/auth/oidc/callback", "http://127.0.0.1:47380/api/auth/oidc/callback",
       NavigationAction::kDeny},
      {"https://torvel.example/api/auth/oidc/callback?", "http://127.0.0.1:47380/api/auth/oidc/callback?",
       NavigationAction::kDeny},
      // Not exactly the callback path, or not the active server: the ordinary rules.
      {"https://torvel.example/api/auth/oidc/callback/", std::nullopt, NavigationAction::kAllow},
      {"https://other.example/api/auth/oidc/callback?code=abc", std::nullopt, NavigationAction::kAllow},
  };
  for (const auto& c : cases) {
    NavigationVerdict v = judge_navigation(c.url, kOrigin, server);
    EXPECT_EQ(v.reroute, c.reroute) << c.url;
    EXPECT_EQ(name(v.action), std::string(name(c.action))) << c.url;
  }
  // An origin text that does not parse leaves the callback to the ordinary rules.
  NavigationVerdict v = judge_navigation("https://torvel.example/api/auth/oidc/callback?code=1", "::bad::", server);
  EXPECT_FALSE(v.reroute);
  // Allowed because the address lies on the active server's origin.
  EXPECT_EQ(v.action, NavigationAction::kAllow);
}

TEST(NavigationPolicy, TheHookReroutesOnTheMainThreadAndOpensOutsideAddresses) {
  platform::FakeShell shell;
  std::optional<base::Url> target = url("https://torvel.example/");
  // `target` is captured by reference, so the reset further down is seen by the next decision
  // without a new hook.
  shell.create_window(main_window_options(kOrigin, "Torvel", navigation_policy(shell, kOrigin, [&] { return target; }),
                                          {}));
  shell.calls.clear();
  // The answer must come at once, while the replacement navigation is only queued.
  EXPECT_EQ(shell.decide_navigation("main", "https://torvel.example/api/auth/oidc/callback?code=1"),
            NavigationAction::kDeny);
  EXPECT_TRUE(shell.calls.empty()) << "the reroute waits for the main thread";
  // Plays the part of the main thread by running the queued work.
  shell.run_posted();
  EXPECT_EQ(shell.calls, std::vector<std::string>{"navigate main http://127.0.0.1:47380/api/auth/oidc/callback?code=1"});

  EXPECT_EQ(shell.decide_navigation("main", "https://docs.example/guide"), NavigationAction::kOpenExternally);
  // No run_posted is needed here: unlike a reroute, an outside address is opened in the course of
  // the decision.
  EXPECT_EQ(shell.opened_urls, std::vector<std::string>{"https://docs.example/guide"});
  target.reset();  // the server was removed: its pages now leave the window
  EXPECT_EQ(shell.decide_navigation("main", "https://torvel.example/app"), NavigationAction::kOpenExternally);
}

}  // namespace
}  // namespace torvel::app
