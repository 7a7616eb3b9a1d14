/*
 * Builds menu entries as plain values and decides which URLs may leave for the system opener. Each
 * factory sets just the fields its kind needs and leaves the rest at their defaults, so
 * separators, submenus and standard entries have an empty id.
 */
#include "platform/shell.hpp"

#include "platform/accelerator.hpp"

namespace torvel::platform {

MenuItem MenuItem::item(std::string id, std::string text, std::optional<std::string> accelerator) {
  MenuItem m;
  m.kind = Kind::kItem;
  m.id = std::move(id);
  m.text = std::move(text);
  // The parse result serves only as a test; the text itself is stored.
  if (accelerator && parse_accelerator(*accelerator)) m.accelerator = std::move(accelerator);
  return m;
}

MenuItem MenuItem::check(std::string id, std::string text, bool enabled, bool checked) {
  MenuItem m;
  m.kind = Kind::kCheck;
  m.id = std::move(id);
  m.text = std::move(text);
  m.enabled = enabled;
  m.checked = checked;
  return m;
}

MenuItem MenuItem::separator() {
  MenuItem m;
  m.kind = Kind::kSeparator;
  return m;
}

MenuItem MenuItem::submenu(std::string text, std::vector<MenuItem> children, bool enabled) {
  MenuItem m;
  m.kind = Kind::kSubmenu;
  m.text = std::move(text);
  m.enabled = enabled;
  m.children = std::move(children);
  return m;
}

MenuItem MenuItem::standard_item(Standard which) {
  MenuItem m;
  m.kind = Kind::kStandard;
  m.standard = which;
  return m;
}

std::vector<MenuItem> standard_menus(std::string_view product_name) {
  using S = MenuItem::Standard;
  return {
      MenuItem::submenu(std::string(product_name),
                        {MenuItem::standard_item(S::kCloseWindow), MenuItem::separator(), MenuItem::standard_item(S::kQuit)}),
      MenuItem::submenu("Edit", {MenuItem::standard_item(S::kUndo), MenuItem::standard_item(S::kRedo),
                                 MenuItem::separator(), MenuItem::standard_item(S::kCut),
                                 MenuItem::standard_item(S::kCopy), MenuItem::standard_item(S::kPaste),
                                 MenuItem::standard_item(S::kSelectAll)}),
  };
}

bool is_openable_url(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  for (char c : url) {
    // The cast matters: where char is signed, bytes from 0x80 up would be negative and count as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    // Schemes ignore case, so "HTTPS" has to compare as "https".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Something must follow the colon: "mailto:" has size 7 with the colon at 6 and fails,
  // "mailto:x" passes.
  if (scheme == "mailto") return url.size() > colon + 1;
  if (scheme != "http" && scheme != "https") return false;
  // An authority must follow: "https://host...".
  std::string_view rest = url.substr(colon + 1);
  return rest.size() > 2 && rest.substr(0, 2) == "//" && rest[2] != '/';
}

}  // namespace torvel::platform
