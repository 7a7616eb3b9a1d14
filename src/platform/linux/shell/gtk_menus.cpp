// The menu bar: one GtkMenuBar per window that shows it, built from the shell's menu model.

#include <set>

#include "base/error.hpp"
#include "platform/accelerator.hpp"
#include "platform/linux/shell/gtk_shell.hpp"

namespace torvel::platform::gtk {
namespace {

// What one menu widget needs when it is activated. The signal connection owns it and
// drop_item_data frees it when the widget goes. Either `standard` is set and `id` is empty, or
// `standard` is kNone and `id` names an entry in menu_entries_.
struct ItemData {
  GtkShell* shell;
  Window* window;
  std::string id;
  MenuItem::Standard standard;
};

struct StandardSpec {
  MenuItem::Standard which;
  const char* text;
  const char* accelerator;
};

constexpr StandardSpec kStandard[] = {
    {MenuItem::Standard::kUndo, "Undo", "CmdOrCtrl+Z"},
    {MenuItem::Standard::kRedo, "Redo", "CmdOrCtrl+Shift+Z"},
    {MenuItem::Standard::kCut, "Cut", "CmdOrCtrl+X"},
    {MenuItem::Standard::kCopy, "Copy", "CmdOrCtrl+C"},
    {MenuItem::Standard::kPaste, "Paste", "CmdOrCtrl+V"},
    {MenuItem::Standard::kSelectAll, "Select All", "CmdOrCtrl+A"},
    {MenuItem::Standard::kCloseWindow, "Close Window", "CmdOrCtrl+W"},
    {MenuItem::Standard::kQuit, "Quit", "CmdOrCtrl+Q"},
};

const StandardSpec* standard_spec(MenuItem::Standard which) {
  for (const auto& s : kStandard) {
    if (s.which == which) return &s;
  }
  // kNone has no row, so add_menu_items gets null and leaves such an item out.
  return nullptr;
}

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* d = static_cast<ItemData*>(data);
  if (d->standard != MenuItem::Standard::kNone) {
    d->shell->standard_activated(d->standard, d->window);
  } else {
    d->shell->menu_activated(d->id, GTK_WIDGET(item));
  }
}

void drop_item_data(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

// A text that does not parse, or that the toolkit maps to no key, leaves the item without a
// shortcut; the item itself still works by click.
void add_accelerator(GtkWidget* widget, GtkAccelGroup* group, const std::string& text) {
  auto acc = parse_accelerator(text);
  if (!acc) return;
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(toolkit_accelerator(*acc).c_str(), &key, &mods);
  if (key != 0) gtk_widget_add_accelerator(widget, "activate", group, key, mods, GTK_ACCEL_VISIBLE);
}

// One `seen` set goes through the whole recursion, so an id must be unique across all menus and
// not just within its own submenu. Separators and standard items need no id.
void collect_ids(const std::vector<MenuItem>& items, std::set<std::string>& seen) {
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::kSubmenu) {
      collect_ids(item.children, seen);
    } else if (item.kind == MenuItem::Kind::kItem || item.kind == MenuItem::Kind::kCheck) {
      if (item.id.empty()) throw base::Error("a menu item needs an id");
      if (!seen.insert(item.id).second) throw base::Error("the menu item id " + item.id + " is used twice");
    }
  }
}

// Flattens the tree into one map by id. emplace would silently keep the first of two equal ids,
// which is why collect_ids has to run before this.
void register_entries(const std::vector<MenuItem>& items, std::map<std::string, MenuEntry, std::less<>>& entries) {
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::kSubmenu) {
      register_entries(item.children, entries);
    } else if (item.kind == MenuItem::Kind::kItem || item.kind == MenuItem::Kind::kCheck) {
      MenuEntry e;
      e.kind = item.kind;
      e.text = item.text;
      e.enabled = item.enabled;
      e.checked = item.checked;
      entries.emplace(item.id, std::move(e));
    }
  }
}

}  // namespace

void GtkShell::set_menu_bar(std::vector<MenuItem> menus) {
  std::set<std::string> seen;
  // Throws before anything is changed, so a menu with a missing or repeated id leaves the present
  // bar working.
  collect_ids(menus, seen);
  for (auto& [label, w] : windows_) {
    if (w->menu_bar != nullptr) gtk_widget_destroy(w->menu_bar);
    w->menu_bar = nullptr;
  }
  menus_ = std::move(menus);
  // The entries hold plain pointers to the widgets destroyed above, so they are dropped with them
  // and filled again by build_menu_bar.
  menu_entries_.clear();
  register_entries(menus_, menu_entries_);
  for (auto& [label, w] : windows_) {
    if (w->options.menu_bar) build_menu_bar(w.get());
  }
}

void GtkShell::build_menu_bar(Window* w) {
  if (menus_.empty()) return;
  // The group is made once per window and kept when the menu bar is replaced; the widgets of the
  // new bar add their shortcuts to the same group.
  if (w->accels == nullptr) {
    w->accels = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w->window), w->accels);
    g_object_unref(w->accels);  // the window holds it
  }
  w->menu_bar = gtk_menu_bar_new();
  add_menu_items(w, w->menu_bar, menus_);
  gtk_box_pack_start(GTK_BOX(w->box), w->menu_bar, FALSE, FALSE, 0);
  // The webview is already in the box when the menus are replaced later, so the bar is moved to
  // the first place explicitly.
  gtk_box_reorder_child(GTK_BOX(w->box), w->menu_bar, 0);
  gtk_widget_show_all(w->menu_bar);
}

// Builds one menu level and calls itself for submenus. It needs w->accels and a filled
// menu_entries_, so it runs only from build_menu_bar, after set_menu_bar has registered the items.
void GtkShell::add_menu_items(Window* w, GtkWidget* menu, const std::vector<MenuItem>& items) {
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::kSeparator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::kSubmenu: {
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(sub), w->accels);
        add_menu_items(w, sub, item.children);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
        gtk_widget_set_sensitive(widget, item.enabled);
        break;
      }
      case MenuItem::Kind::kStandard: {
        const StandardSpec* spec = standard_spec(item.standard);
        // Continues the outer loop, so the append at its end is not reached with a null widget.
        if (spec == nullptr) continue;
        std::string text = spec->text;
        if (item.standard == MenuItem::Standard::kQuit && !config_.product_name.empty()) {
          text += " " + config_.product_name;
        }
        widget = gtk_menu_item_new_with_label(text.c_str());
        add_accelerator(widget, w->accels, spec->accelerator);
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate),
                              new ItemData{this, w, std::string(), item.standard}, drop_item_data,
                              static_cast<GConnectFlags>(0));
        break;
      }
      case MenuItem::Kind::kItem:
      case MenuItem::Kind::kCheck: {
        // The lookup needs no check because register_entries put in each id of menus_. Text,
        // enabled and checked come from the entry and not from the item, so a window opened after
        // set_menu_item_text shows the new text.
        MenuEntry& entry = menu_entries_.find(item.id)->second;
        if (item.kind == MenuItem::Kind::kCheck) {
          widget = gtk_check_menu_item_new_with_label(entry.text.c_str());
          // Set before the signal is connected: setting a check item active emits "activate",
          // which would otherwise look like a click.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
        } else {
          widget = gtk_menu_item_new_with_label(entry.text.c_str());
        }
        gtk_widget_set_sensitive(widget, entry.enabled);
        if (item.accelerator) add_accelerator(widget, w->accels, *item.accelerator);
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate),
                              new ItemData{this, w, item.id, MenuItem::Standard::kNone}, drop_item_data,
                              static_cast<GConnectFlags>(0));
        // The label lets forget_menu_widgets find this window's widgets again when the window
        // closes.
        entry.widgets.emplace_back(w->label, widget);
        break;
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
}

// Runs while a window is being destroyed. Without it the set_menu_item_ methods would go on to
// touch widgets that no longer exist.
void GtkShell::forget_menu_widgets(std::string_view label) {
  for (auto& [id, entry] : menu_entries_) {
    std::erase_if(entry.widgets, [&](const auto& pair) { return pair.first == label; });
  }
}

void GtkShell::menu_activated(const std::string& id, GtkWidget* widget) {
  // set_menu_item_checked makes the toolkit emit "activate" on the widgets it changes; those
  // echoes must not reach the handler as clicks.
  if (syncing_menu_) return;
  auto it = menu_entries_.find(id);
  if (it == menu_entries_.end()) return;
  if (it->second.kind == MenuItem::Kind::kCheck) {
    // The toolkit toggled the clicked widget already; the others follow it.
    bool checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != FALSE;
    // Updates the entry before the handler is posted, so menu_item_checked already gives the new
    // value there.
    set_menu_item_checked(id, checked);
  }
  // Later, on the main loop: the handler may rebuild the menu bar that is emitting this signal.
  post([this, id] {
    if (menu_handler_) menu_handler_(id);
  });
}

void GtkShell::standard_activated(MenuItem::Standard which, Window* w) {
  const char* command = nullptr;
  switch (which) {
    case MenuItem::Standard::kUndo: command = WEBKIT_EDITING_COMMAND_UNDO; break;
    case MenuItem::Standard::kRedo: command = WEBKIT_EDITING_COMMAND_REDO; break;
    case MenuItem::Standard::kCut: command = WEBKIT_EDITING_COMMAND_CUT; break;
    case MenuItem::Standard::kCopy: command = WEBKIT_EDITING_COMMAND_COPY; break;
    case MenuItem::Standard::kPaste: command = WEBKIT_EDITING_COMMAND_PASTE; break;
    case MenuItem::Standard::kSelectAll: command = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
    case MenuItem::Standard::kCloseWindow: {
      // Closing destroys the menu bar that is emitting this signal, so it waits for the main loop.
      // The label is captured instead of the pointer: if the window is gone by then, close just
      // returns false.
      post([this, label = w->label] { close(label); });
      return;
    }
    case MenuItem::Standard::kQuit: exit(0); return;
    case MenuItem::Standard::kNone: return;
  }
  // Reached only by the editing commands; the other cases return above. The command goes to the
  // webview of the window whose menu was used.
  webkit_web_view_execute_editing_command(w->view, command);
}

void GtkShell::on_menu_event(MenuEventHandler handler) { menu_handler_ = std::move(handler); }

bool GtkShell::set_menu_item_text(std::string_view id, std::string_view text) {
  auto it = menu_entries_.find(id);
  if (it == menu_entries_.end()) return false;
  // The entry is the lasting copy, from which bars of later windows are built; the loop brings the
  // bars already on screen in line.
  it->second.text = text;
  for (auto& [label, widget] : it->second.widgets) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget), it->second.text.c_str());
  }
  return true;
}

bool GtkShell::set_menu_item_enabled(std::string_view id, bool enabled) {
  auto it = menu_entries_.find(id);
  if (it == menu_entries_.end()) return false;
  it->second.enabled = enabled;
  for (auto& [label, widget] : it->second.widgets) gtk_widget_set_sensitive(widget, enabled);
  return true;
}

bool GtkShell::set_menu_item_checked(std::string_view id, bool checked) {
  auto it = menu_entries_.find(id);
  if (it == menu_entries_.end() || it->second.kind != MenuItem::Kind::kCheck) return false;
  it->second.checked = checked;
  // Held only around the loop, where each real change of a widget calls back into menu_activated.
  // A widget already in the wanted state emits nothing.
  syncing_menu_ = true;
  for (auto& [label, widget] : it->second.widgets) {
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
  }
  syncing_menu_ = false;
  return true;
}

std::optional<bool> GtkShell::menu_item_checked(std::string_view id) const {
  auto it = menu_entries_.find(id);
  // An unknown id and an item that is not a check item both give none, which is distinct from
  // unchecked. The answer comes from the entry, so it needs no open window.
  if (it == menu_entries_.end() || it->second.kind != MenuItem::Kind::kCheck) return std::nullopt;
  return it->second.checked;
}

}  // namespace torvel::platform::gtk
