#pragma once
// Menu accelerators written as text ("CmdOrCtrl+Shift+K"): modifiers, then one key, joined by "+".

#include <optional>
#include <string>
#include <string_view>

namespace torvel::platform {

struct Accelerator {
  bool primary = false;  // CmdOrCtrl / Ctrl / Control
  bool shift = false;
  bool alt = false;
  bool super = false;  // Cmd / Command / Super / Meta
  std::string key;     // the toolkit's key name: "k", "F5", "Return", "comma" ...
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// None when the text names no key, more than one key, or an unknown modifier or key.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// The accelerator in the "<Primary><Shift>k" form of the GTK accelerator parser.
std::string toolkit_accelerator(const Accelerator& accelerator);

}  // namespace torvel::platform
