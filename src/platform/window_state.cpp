#include "platform/window_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace torvel::platform {
namespace {

constexpr int kMaxExtent = 100000;

std::optional<int> int_field(const nlohmann::json& o, const char* key, int lo, int hi) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<long long>();
  if (v < lo || v > hi) return std::nullopt;
  return static_cast<int>(v);
}

bool bool_field(const nlohmann::json& o, const char* key, bool fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

bool keeps_window_state(std::string_view label) { return label != "splash"; }

WindowStates read_window_states(const std::filesystem::path& file) {
  WindowStates states;
  std::ifstream in(file, std::ios::binary);
  if (!in) return states;
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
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
  std::string text = doc.dump(2) + "\n";

  static std::atomic<unsigned> counter{0};
  auto tmp = file.parent_path() / ("." + file.filename().string() + "." + std::to_string(::getpid()) + "." +
                                   std::to_string(counter++) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw base::Error::from_errno("failed to create " + tmp.string(), errno);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw base::Error::from_errno("failed to write " + tmp.string(), err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  int synced = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && synced == 0) synced = errno;
  if (synced != 0) {
    int err = synced;
    ::unlink(tmp.c_str());
    throw base::Error::from_errno("failed to sync " + tmp.string(), err);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw base::Error::from_errno("failed to replace " + file.string(), err);
  }
}

}  // namespace torvel::platform
