/*
 * Converts window states between a map by label and a JSON file. Reading is lenient: it drops a
 * file or entry it cannot use and returns the rest, while writing lets its errors through. Both
 * directions skip the labels that keeps_window_state refuses and treat x and y as a pair.
 */
#include "platform/window_state.hpp"

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"

namespace torvel::platform {
namespace {

constexpr int kMaxExtent = 100000;

// None when the key is absent, the value is not a JSON integer (800.0 is not) or it lies outside
// `lo` to `hi`, both included. The range check comes before the narrowing cast, so 5000000000 is
// refused.
std::optional<int> int_field(const nlohmann::json& o, const char* key, int lo, int hi) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<long long>();
  if (v < lo || v > hi) return std::nullopt;
  return static_cast<int>(v);
}

// A value of another type, such as 1, gives the fallback and does not drop the entry.
bool bool_field(const nlohmann::json& o, const char* key, bool fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

bool keeps_window_state(std::string_view label) { return label != "splash"; }

WindowStates read_window_states(const std::filesystem::path& file) {
  WindowStates states;
  std::optional<std::string> text;
  try {
    text = base::read_file_if_exists(file);
  } catch (const base::Error&) {
  }
  if (!text) return states;
  nlohmann::json doc;
  try {
    doc = base::parse_json(*text);
  } catch (const base::Error&) {
    return states;
  }
  if (!doc.is_object()) return states;
  for (const auto& [label, o] : doc.items()) {
    if (!o.is_object() || !keeps_window_state(label)) continue;
    auto w = int_field(o, "width", 1, kMaxExtent);
    auto h = int_field(o, "height", 1, kMaxExtent);
    if (!w || !h) continue;
    WindowState s;
    s.width = *w;
    s.height = *h;
    s.x = int_field(o, "x", -kMaxExtent, kMaxExtent);
    s.y = int_field(o, "y", -kMaxExtent, kMaxExtent);
    // Half a position is not kept: x = 40 without a valid y leaves both unset, while the size
    // still counts.
    if (!s.x || !s.y) s.x = s.y = std::nullopt;
    s.maximized = bool_field(o, "maximized", false);
    s.decorations = bool_field(o, "decorations", true);
    s.fullscreen = bool_field(o, "fullscreen", false);
    states.emplace(label, s);
  }
  return states;
}

void write_window_states(const std::filesystem::path& file, const WindowStates& states) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [label, s] : states) {
    if (!keeps_window_state(label)) continue;
    nlohmann::ordered_json o;
    o["width"] = s.width;
    o["height"] = s.height;
    if (s.x && s.y) {
      o["x"] = *s.x;
      o["y"] = *s.y;
    }
    o["maximized"] = s.maximized;
    o["decorations"] = s.decorations;
    o["fullscreen"] = s.fullscreen;
    doc[label] = std::move(o);
  }
  // Built on the first call and shared by later ones; the modes limit the file and a newly created
  // folder to their owner.
  static base::AtomicWriter writer([] {
    base::AtomicWriteOptions options;
    options.parent_mode = 0700;
    options.file_mode = 0600;
    return options;
  }());
  writer.write(file, doc.dump(2) + "\n");
}

}  // namespace torvel::platform
