/*
 * Builds the options of both windows and swaps the splash for the main one. Both start hidden; the
 * page-load hook and the timer each post reveal_main_window, and revealed_ lets only the first
 * take effect. The posted tasks capture this object, so it must outlive them.
 */
#include "app/windows.hpp"

#include <chrono>

namespace torvel::app {

platform::WindowOptions splash_window_options(std::string_view origin, std::string_view product_name) {
  platform::WindowOptions w;
  w.label = kSplashLabel;
  w.url = std::string(origin) + "/__torvel/splash";
  w.title = product_name;
  w.inner_size = {360, 240};
  w.resizable = false;
  w.minimizable = false;
  w.maximizable = false;
  w.decorations = false;
  w.visible = false;
  w.focused = false;
  w.center = true;
  w.menu_bar = false;
  w.background = platform::Rgba{10, 10, 10, 255};
  return w;
}

platform::WindowOptions main_window_options(std::string_view origin, std::string_view product_name,
                                            platform::NavigationHook navigation_policy,
                                            platform::PageLoadHook page_load_hook) {
  platform::WindowOptions w;
  w.label = kMainLabel;
  w.url = std::string(origin) + "/";
  w.title = product_name;
  w.inner_size = {1440, 900};
  w.min_inner_size = platform::LogicalSize{1024, 680};
  w.visible = false;
  w.center = true;
  w.on_navigation = std::move(navigation_policy);
  w.on_page_load = std::move(page_load_hook);
  return w;
}

void WindowReveal::show_splash() {
  shell_.post([this] { focus_splash(); });
}

void WindowReveal::focus_splash() {
  // A splash request can run after the reveal, when its window has already been closed.
  if (revealed_.load()) return;
  shell_.show(kSplashLabel);
  shell_.focus(kSplashLabel);
}

void WindowReveal::reveal_main_window() {
  if (revealed_.exchange(true)) return;
  shell_.show(kMainLabel);
  shell_.focus(kMainLabel);
  shell_.close(kSplashLabel);
}

void WindowReveal::page_load_hook(platform::PageLoadEvent event) {
  if (event != platform::PageLoadEvent::kFinished) return;
  shell_.post([this] { reveal_main_window(); });
}

void WindowReveal::on_second_instance() {
  shell_.post([this] {
    // Tested inside the task, on the thread that also reveals, so the answer still holds for the
    // calls that follow.
    if (!revealed_.load()) {
      focus_splash();
      return;
    }
    shell_.unminimize(kMainLabel);
    shell_.show(kMainLabel);
    shell_.focus(kMainLabel);
  });
}

void WindowReveal::splash_timer(base::Sleeper& sleeper) {
  using namespace std::chrono_literals;
  // A page that finishes within this delay is revealed first, and the splash never appears.
  sleeper.sleep_for(400ms);
  show_splash();
  // 0.4 s + 19.6 s = 20 s: then the main window is revealed even if its page never finishes
  // loading.
  sleeper.sleep_for(19600ms);
  shell_.post([this] { reveal_main_window(); });
}

}  // namespace torvel::app
