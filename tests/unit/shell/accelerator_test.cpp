/*
 * Checks three input filters of the platform layer: shortcut text that is parsed and printed in
 * the toolkit's notation, menu items that carry such a shortcut, and URLs that may be opened
 * outside the app. The tables set accepted spellings against near misses, so a parser that grows
 * too lenient fails here.
 */
#include "platform/accelerator.hpp"

#include <gtest/gtest.h>

#include "platform/shell.hpp"

namespace torvel::platform {
namespace {

TEST(Accelerator, ParsesModifiersAndKeysToToolkitNames) {
  struct Case {
    const char* text;
    const char* toolkit;
  };
  // Ctrl and CmdOrCtrl both become <Primary>, and a letter comes out in lower case. In Ctrl++ the
  // first plus separates and the second is the key, so splitting at every plus would lose it.
  const Case cases[] = {
      {"CmdOrCtrl+Shift+K", "<Primary><Shift>k"},
      {"CmdOrCtrl+R", "<Primary>r"},
      {"ctrl+alt+delete", "<Primary><Alt>Delete"},
      {"Shift+F12", "<Shift>F12"},
      {"Super+Enter", "<Super>Return"},
      {"Ctrl++", "<Primary>plus"},
      {"Ctrl+,", "<Primary>comma"},
      {"Alt+PageDown", "<Alt>Page_Down"},
      {"F5", "F5"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(toolkit_accelerator(*parsed), c.toolkit) << c.text;
  }
}

TEST(Accelerator, RefusesTextWithoutExactlyOneKnownKey) {
  // Modifiers alone name no key and K+L names two; F0, F25 and the zero-padded F05 aren't function
  // keys.
  for (const char* text : {"", "Ctrl", "Ctrl+Shift", "Ctrl+K+L", "Ctrl+", "+K", "Ctrl++K", "Hyper+K", "Ctrl+F0",
                           "Ctrl+F25", "Ctrl+F05", "Ctrl+é", "Ctrl+Kk"}) {
    EXPECT_FALSE(parse_accelerator(text)) << text;
  }
}

TEST(MenuItem, DropsAnAcceleratorThatDoesNotParse) {
  EXPECT_EQ(MenuItem::item("reload", "Reload", "CmdOrCtrl+R").accelerator, "CmdOrCtrl+R");
  MenuItem bad = MenuItem::item("x", "X", "CmdOrCtrl+Nothing");
  EXPECT_FALSE(bad.accelerator);
  EXPECT_TRUE(bad.enabled);
  EXPECT_EQ(bad.kind, MenuItem::Kind::kItem);
}

TEST(OpenableUrl, OnlyWebAndMailAddressesLeaveTheApp) {
  for (const char* url : {"https://example.com/docs", "HTTP://example.com", "mailto:a@example.com",
                          "https://example.com:8443/x?y#z"}) {
    EXPECT_TRUE(is_openable_url(url)) << url;
  }
  // Besides other schemes, this covers https without its slashes or host, mailto without an
  // address, and a line break inside the host.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com", "mailto:",
                          "smb://host/share", "https:example.com", "https:///path", "https://exa\nmple.com",
                          "example.com", "", "data:text/html,x", "vscode://open"}) {
    EXPECT_FALSE(is_openable_url(url)) << url;
  }
}

}  // namespace
}  // namespace torvel::platform
