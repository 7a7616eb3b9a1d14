/*
 * Reads an accelerator text into modifier flags and one key, and writes them back in the toolkit's
 * form. parse_accelerator cuts the text at "+", tests a part against the modifier names first and
 * hands the rest to key_name. That answers in the toolkit's spelling, so toolkit_accelerator can
 * append the key as it is. "CmdOrCtrl+Shift+K" becomes primary, shift and the key "k".
 */
#include "platform/accelerator.hpp"

#include <array>
#include <utility>

namespace torvel::platform {
namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Named keys (lower-case spelling accepted) to the toolkit's key names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 34> kNamedKeys{{
    {"enter", "Return"},      {"return", "Return"},   {"escape", "Escape"},  {"esc", "Escape"},
    {"tab", "Tab"},           {"space", "space"},     {"backspace", "BackSpace"},
    {"delete", "Delete"},     {"insert", "Insert"},   {"home", "Home"},      {"end", "End"},
    {"pageup", "Page_Up"},    {"pagedown", "Page_Down"}, {"up", "Up"},       {"down", "Down"},
    {"left", "Left"},         {"right", "Right"},     {"plus", "plus"},      {"minus", "minus"},
    {"=", "equal"},           {"-", "minus"},         {",", "comma"},        {".", "period"},
    {"/", "slash"},           {";", "semicolon"},     {"'", "apostrophe"},   {"[", "bracketleft"},
    {"]", "bracketright"},    {"\\", "backslash"},    {"`", "grave"},        {"comma", "comma"},
    {"period", "period"},     {"equal", "equal"},     {"slash", "slash"},
}};

std::optional<std::string> key_name(std::string_view part) {
  std::string l = lower(part);
  if (l.size() == 1 && ((l[0] >= 'a' && l[0] <= 'z') || (l[0] >= '0' && l[0] <= '9'))) return l;
  for (const auto& [name, toolkit] : kNamedKeys) {
    if (l == name) return std::string(toolkit);
  }
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < l.size(); ++i) {
      if (l[i] < '0' || l[i] > '9') return std::nullopt;
      n = n * 10 + (l[i] - '0');
    }
    // Three characters at most keep n below 100. "F24" passes, "F25", "F0" and "F05" don't, and a
    // lone "f" was already taken as a letter above.
    if (n >= 1 && n <= 24 && l[1] != '0') return "F" + std::to_string(n);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator acc;
  bool have_key = false;
  std::size_t start = 0;
  // The test is <= so that a trailing "+" leaves one more, empty part, which is rejected: "Ctrl+"
  // comes back with start 5 and size 5. An empty text fails the same way.
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    // A "+" right after a separator is the key itself ("Ctrl++" is Ctrl and plus).
    if (plus == start && plus + 1 == text.size() && start > 0) plus = std::string_view::npos;
    std::string_view part = text.substr(start, plus == std::string_view::npos ? text.size() - start : plus - start);
    if (part.empty()) return std::nullopt;
    std::string l = lower(part);
    if (l == "cmdorctrl" || l == "commandorcontrol" || l == "ctrl" || l == "control") {
      acc.primary = true;
    } else if (l == "shift") {
      acc.shift = true;
    } else if (l == "alt" || l == "option") {
      acc.alt = true;
    } else if (l == "cmd" || l == "command" || l == "super" || l == "meta") {
      acc.super = true;
    } else {
      auto key = part == "+" ? std::optional<std::string>("plus") : key_name(part);
      // A second key is refused, while a repeated modifier just sets its flag again.
      if (!key || have_key) return std::nullopt;
      acc.key = std::move(*key);
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return std::nullopt;
  return acc;
}

std::string toolkit_accelerator(const Accelerator& a) {
  // Modifiers come out in this fixed order, so "Shift+Ctrl+K" and "Ctrl+Shift+K" give the same
  // string.
  std::string out;
  if (a.primary) out += "<Primary>";
  if (a.shift) out += "<Shift>";
  if (a.alt) out += "<Alt>";
  if (a.super) out += "<Super>";
  return out + a.key;
}

}  // namespace torvel::platform
