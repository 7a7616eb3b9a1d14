#pragma once
// The two windows of the desktop application: the small splash shown while the front-end loads,
// and the main window, revealed once (by its first finished page load, or by the timer).

#include <atomic>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "platform/shell.hpp"

namespace torvel::app {

inline constexpr std::string_view kSplashLabel = "splash";
inline constexpr std::string_view kMainLabel = "main";

// The splash window: `/__torvel/splash` of the origin, 360 x 240, frameless, hidden, centred.
platform::WindowOptions splash_window_options(std::string_view origin, std::string_view product_name);
// The main window: the origin's "/", 1440 x 900 (at least 1024 x 680), hidden, centred.
platform::WindowOptions main_window_options(std::string_view origin, std::string_view product_name,
                                            platform::NavigationHook navigation_policy,
                                            platform::PageLoadHook page_load_hook);

class WindowReveal {
 public:
  explicit WindowReveal(platform::Shell& shell) : shell_(shell) {}

  bool revealed() const { return revealed_.load(); }

  // Any thread: asks the main thread to show the splash.
  void show_splash();
  // Main thread: shows and focuses the splash unless the main window is revealed.
  void focus_splash();
  // Main thread: the first call shows and focuses the main window and closes the splash.
  void reveal_main_window();
  // The main webview's page-load hook: every finished load asks for the reveal.
  void page_load_hook(platform::PageLoadEvent event);
  // Any thread: a second launch brings the main window back, or the splash before the reveal.
  void on_second_instance();
  // Body of the splash timer thread: splash after 0.4 s, the main window 19.6 s later.
  void splash_timer(base::Sleeper& sleeper);

 private:
  platform::Shell& shell_;
  std::atomic<bool> revealed_{false};
};

}  // namespace torvel::app
