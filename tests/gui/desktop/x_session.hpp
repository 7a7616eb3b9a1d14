#pragma once
// A private X server (Xvfb with openbox) and what a user does on it: look at the top-level
// windows, press keys, copy the focused page's text, take screenshots.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace torvel::test {

struct XWindow {
  unsigned long id = 0;
  std::string title;
  int width = 0;
  int height = 0;
  bool viewable = false;
};

class XSession {
 public:
  // Nothing when Xvfb is not installed.
  static std::optional<std::string> find_xvfb();
  XSession();  // starts Xvfb and openbox; throws base::Error when the server does not come up
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }

  // The windows the window manager manages (its client list), in its order.
  std::vector<XWindow> client_windows();

  // Presses and releases a key combination such as "ctrl+shift+k", "Tab", "Return".
  void press(const std::string& combo);
  // Types text of letters (capitals with shift), digits and the URL punctuation ":/._-".
  void type(const std::string& text);
  // Select all and copy in the focused window; the clipboard's text, empty when none came.
  // The selection stays on the page: drop_selection takes it away again.
  std::string copy_all_text();
  // Clicks the blank bottom-left corner of `window`'s page, which drops the page's selection
  // (and moves no keyboard focus to a control), and waits until the window has been drawn again:
  // the page as it is now, without the selection.
  void drop_selection(const XWindow& window);
  // Waits until `window` shows more than a blank surface: it has been drawn. False after `limit`.
  bool wait_drawn(const XWindow& window, std::chrono::milliseconds limit = std::chrono::seconds(15));
  // The whole screen as a PNG.
  void screenshot(const std::filesystem::path& file);

 private:
  std::string display_;
  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
  void* dpy_ = nullptr;  // Display*

  // What the middle of `window` shows: how many colours (counted up to `cap`) and how much of it
  // is selected; nothing while it cannot be read (unmapped or gone).
  struct Look {
    int colours = 0;
    int selected = 0;  // pixels in the colour of selected text
  };
  std::optional<Look> look(const XWindow& window, int cap = 16);
};

// Polls `done` every 20 ms until it holds or `limit` has passed; its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// The app under test's environment: HOME and the XDG folders inside `home` (its runtime folder
// made 0700), this display, a plain PATH, and the web engine's test-only settings.
std::vector<std::string> app_env(const std::filesystem::path& home, const std::string& display);
// Starts `exe` with `env` and no arguments; both output streams are appended to `log`.
pid_t spawn_app(const std::filesystem::path& exe, std::vector<std::string> env, const std::filesystem::path& log);

}  // namespace torvel::test
