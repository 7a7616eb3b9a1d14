// Opens one window of the desktop shell at a page and ends once a page under a given prefix has
// loaded: the web engine as a user's browser, for tests of what a page of another site can do.
//   framing_probe <shell-module> <data-dir> <url> <done-prefix>
// Exit 0 when the done page loaded, 3 when it did not within 60 s, 2 on bad arguments or when
// the shell cannot start.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/shell_loader.hpp"

int main(int argc, char** argv) {
  using namespace torvel::platform;
  if (argc != 5) return 2;
  const std::string url = argv[3];
  const std::string done_prefix = argv[4];
  ShellConfig config;
  config.app_id = "com.torvel.framingprobe";
  config.product_name = "Framing probe";
  config.data_dir = argv[2];
  std::unique_ptr<Shell> shell;
  try {
    shell = load_shell(argv[1], config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "framing_probe: %s\n", e.what());
    return 2;
  }
  Shell* s = shell.get();
  WindowOptions window;
  window.label = "main";
  window.url = url;
  window.title = "Framing probe";
  window.inner_size = {900, 700};
  window.menu_bar = false;
  window.on_page_load = [s, done_prefix](PageLoadEvent event, std::string_view loaded) {
    std::printf("%s %.*s\n", event == PageLoadEvent::kStarted ? "started" : "finished", static_cast<int>(loaded.size()),
                loaded.data());
    std::fflush(stdout);
    if (event == PageLoadEvent::kFinished && loaded.substr(0, done_prefix.size()) == done_prefix) s->exit(0);
  };
  std::atomic<bool> done{false};
  std::thread watchdog;
  const int code = shell->run([&](RunEvent& event) {
    if (event.kind != RunEvent::Kind::kReady) return;
    s->create_window(window);
    watchdog = std::thread([s, &done] {
      for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done) s->exit(3);
    });
  });
  done = true;
  if (watchdog.joinable()) watchdog.join();
  return code;
}
