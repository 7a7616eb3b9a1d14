#pragma once
// The real application on a private X server: launching it in a temp HOME, its windows, what
// its page shows, keys and screenshots (under the build folder, gui-artifacts/desktop).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app/settings.hpp"
#include "support/fake_torvel_server.hpp"
#include "support/temp_dir.hpp"
#include "app_process.hpp"
#include "x_session.hpp"

namespace torvel::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeTorvelServer;

inline const fs::path kModule = fs::path(TORVEL_EXE).parent_path() / "torvel-desktop-shell.so";
inline const fs::path kArtifacts = fs::path(TORVEL_BINARY_DIR) / "gui-artifacts" / "desktop";
// The connect form's hint; its field's label is not part of the copied text (labels cannot be
// selected).
inline constexpr std::string_view kConnectHint = "The address you open Torvel at in a browser.";

// Answers like a Torvel server; the first /health waits `first_delay`.
inline void answer_like_torvel(FakeTorvelServer& server, std::chrono::milliseconds first_delay = 0ms) {
  if (first_delay > 0ms) {
    FakeAnswer slow = FakeAnswer::text(200, "ok");
    slow.fault = testing::FakeFault::kDelay;
    slow.delay = first_delay;
    server.push("GET", "/health", std::move(slow));
  }
  server.set_handler("GET", "/health", [](const auto&) { return FakeAnswer::text(200, "ok"); });
  server.set_handler("GET", "/api/me", [](const auto&) { return FakeAnswer::json(401, R"({"detail":"sign in"})"); });
}

using test::wait_until;

class DesktopWindow : public test::AppOnXServer {
 protected:

  fs::path config_file() const { return home_.path() / ".config" / "com.torvel.oss" / "desktop.json"; }
  DesktopConfig saved() const { return load_desktop_config(config_file()); }

  void launch() { app_ = spawn_app(); }
  // The executable and its shell module copied into an install folder of their own (with an
  // empty resources folder), as a user's install is.
  fs::path install_app() {
    const fs::path dir = home_.path() / "install";
    fs::create_directories(dir / "resources");
    fs::copy_file(TORVEL_EXE, dir / "torvel-desktop");
    fs::copy_file(kModule, dir / kModule.filename());
    return dir;
  }
  // Opens the Server menu's `item`-th entry (separators do not count) with the keyboard.
  void server_menu(int item) {
    for (const char* key : {"F10", "Right", "Right"}) x_->press(key);
    for (int i = 0; i < item; ++i) x_->press("Down");
    x_->press("Return");
  }
  pid_t spawn_app() { return test::launch_app(TORVEL_EXE, home_.path(), x_->display()); }
  // Exit code of a process that must end within `limit`; nothing when it does not.
  std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
  }
  std::string app_log() const {
    std::ifstream in(home_.path() / "app.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The application's windows, by their shape: the splash is the 360 x 240 one.
  std::optional<test::XWindow> window(bool splash) {
    for (const auto& w : x_->client_windows())
      if (w.title == "Torvel" && ((w.width == 360 && w.height == 240) == splash)) return w;
    return std::nullopt;
  }
  bool visible(bool splash) {
    auto w = window(splash);
    return w && w->viewable;
  }

  // Waits until the main window's page text holds `text` (copied as a user would).
  std::string wait_for_text(const std::string& text) {
    std::string seen;
    wait_until([&] {
      seen = x_->copy_all_text();
      return seen.find(text) != std::string::npos;
    }, 15s);
    return seen;
  }
  // Waits until the main window shows the front-end (none of the app's own pages).
  bool wait_for_front_end() {
    return wait_until([&] {
      const std::string text = x_->copy_all_text();
      return !text.empty() && text.find(kConnectHint) == std::string::npos &&
             text.find("Connection status") == std::string::npos;
    }, 15s);
  }
  void tab(int times) {
    for (int i = 0; i < times; ++i) x_->press("Tab");
  }
  void shot(const std::string& name) { x_->screenshot(kArtifacts / (name + ".png")); }
  // The main window's page as the user sees it: the selection that copying its text left is
  // dropped and the page drawn again first.
  void shot_page(const std::string& name, const fs::path& folder = kArtifacts) {
    if (auto w = window(false)) x_->drop_selection(*w);
    x_->screenshot(folder / (name + ".png"));
  }

};

}  // namespace torvel::app
