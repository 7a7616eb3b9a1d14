#pragma once
// `.window-state.json`: the size, position, maximized, decorations and full-screen state of each
// window by label, restored when a window with that label is created again. Visibility is not kept.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace torvel::platform {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

struct WindowState {
  int width = 0;  // inner size in logical pixels while neither maximized nor full screen
  int height = 0;
  std::optional<int> x;  // position of the frame; none when the window system hides it
  std::optional<int> y;
  bool maximized = false;
  bool decorations = true;
  bool fullscreen = false;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

using WindowStates = std::map<std::string, WindowState, std::less<>>;

// Every window but the splash keeps its state.
bool keeps_window_state(std::string_view label);

// A missing or damaged file gives no states; an entry with unusable values is left out.
WindowStates read_window_states(const std::filesystem::path& file);
// Replaces the file atomically; throws base::Error.
void write_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace torvel::platform
