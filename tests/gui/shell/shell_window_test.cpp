// The real desktop shell module on a private X server: a window with a loopback page, the
// navigation and page-load hooks, the menu bar, persistence of cookies and window state, and a
// screenshot kept under the build folder.

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "platform/shell_loader.hpp"
#include "platform/window_state.hpp"

namespace torvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The address a page goes to once it has painted; the window refuses it.
constexpr std::string_view kPainted = "https://painted.invalid/";

// Walks the colon-separated PATH entries in order and returns the first one holding a file this
// process may execute. Empty entries are skipped, and a PATH that is unset falls back to
// /usr/bin:/bin. An empty result is how the callers learn that a tool is not installed.
std::optional<fs::path> find_program(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A helper server that ends with the test process, however that ends.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1) {
  // The parent's id is taken before the fork, because the child needs it to notice a parent that
  // is already gone.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If it died between fork and
    // prctl, the child has been given a new parent, and this check ends it instead.
    if (::getppid() != parent) ::_exit(0);
    // This has to come before close_range below, which closes the original descriptor; the copy on
    // 1 survives it and the exec.
    if (stdout_fd >= 0) ::dup2(stdout_fd, 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close_range(3, ~0u, 0);  // keeps no pipe of the test (or of gtest's death tests) open
    // execv wants a null-terminated array of mutable pointers. The pointers refer to the strings
    // in args, which stay alive until the exec replaces the process.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// One X server (with a window manager for the focus) for the whole test program: the toolkit,
// once connected, ends the process when its display goes away. Empty when Xvfb did not start.
std::string x_display(const fs::path& xvfb) {
  // The static initialiser runs once, so later calls return the first result, an empty one
  // included, and ignore their argument.
  static const std::string display = [&] {
    // Xvfb picks a free display itself and writes its number to the pipe when it is ready.
    int fds[2];
    if (::pipe(fds) != 0) return std::string();
    // The write end becomes the server's stdout, which is why -displayfd names descriptor 1. The
    // parent then closes its own copy, so a server that dies early shows up as end of file and not
    // as a long wait.
    spawn({xvfb.string(), "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, fds[1]);
    ::close(fds[1]);
    std::string number;
    // The loop below waits up to 10 s for each byte and stops at the newline, at end of file or at
    // a timeout.
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return std::string();
    // A server that reports 99 gives the display name ":99".
    std::string d = ":" + number;
    ::setenv("DISPLAY", d.c_str(), 1);
    // Started after DISPLAY is set, since the child inherits the environment. The window manager
    // is optional here: without openbox the display is still returned.
    if (auto openbox = find_program("openbox")) spawn({openbox->string(), "--sm-disable"});
    return d;
  }();
  return display;
}

// Key presses on the X server through its XTest extension, loaded at run time so the test links
// no X library.
class Keyboard {
 public:
  // Resolves the few functions it needs by name and opens a connection of its own to the display.
  // The Display pointer is carried as void* because no X header is included.
  explicit Keyboard(const std::string& display) {
    x11_ = ::dlopen("libX11.so.6", RTLD_NOW);
    xtst_ = ::dlopen("libXtst.so.6", RTLD_NOW);
    if (x11_ == nullptr || xtst_ == nullptr) throw base::Error("libX11 or libXtst is missing");
    auto open = reinterpret_cast<void* (*)(const char*)>(::dlsym(x11_, "XOpenDisplay"));
    to_keycode_ = reinterpret_cast<unsigned char (*)(void*, unsigned long)>(::dlsym(x11_, "XKeysymToKeycode"));
    flush_ = reinterpret_cast<int (*)(void*)>(::dlsym(x11_, "XFlush"));
    close_ = reinterpret_cast<int (*)(void*)>(::dlsym(x11_, "XCloseDisplay"));
    fake_key_ = reinterpret_cast<int (*)(void*, unsigned, int, unsigned long)>(::dlsym(xtst_, "XTestFakeKeyEvent"));
    display_ = open(display.c_str());
    if (display_ == nullptr) throw base::Error("cannot open " + display);
  }
  ~Keyboard() { close_(display_); }

  // Presses the keys in order, then releases them in reverse order.
  void chord(std::vector<unsigned long> keysyms) {
    // The third argument is 1 for press and 0 for release, and the last one is a delay of 0. XTest
    // takes keycodes, so each keysym is first translated through the server's keyboard mapping.
    for (auto k : keysyms) fake_key_(display_, to_keycode_(display_, k), 1, 0);
    for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) fake_key_(display_, to_keycode_(display_, *it), 0, 0);
    // Xlib buffers requests on the client side; without the flush the key events could stay there
    // while the test waits for their effect.
    flush_(display_);
  }

  // Keysyms of Latin letters equal their character codes, so 'r' can be used directly.
  static constexpr unsigned long kControl = 0xffe3, kReturn = 0xff0d, kR = 'r';

 private:
  void* x11_ = nullptr;
  void* xtst_ = nullptr;
  void* display_ = nullptr;
  unsigned char (*to_keycode_)(void*, unsigned long) = nullptr;
  int (*flush_)(void*) = nullptr;
  int (*close_)(void*) = nullptr;
  int (*fake_key_)(void*, unsigned, int, unsigned long) = nullptr;
};

// A one-page-at-a-time HTTP server on 127.0.0.1 serving fixed pages.
class PageServer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
  // thread starts last, when the socket is listening and the port is known.
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      throw base::Error::from_errno("failed to listen on loopback", errno);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    // The order matters: the flag ends the serve loop, the join waits for it, and only then is the
    // socket closed, so the thread never polls a closed descriptor.
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms timeout exists so that an idle server looks at stopping_ again about ten times
      // a second.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      // A request may arrive in several pieces, so reading goes on until the blank line that ends
      // the headers, or until the peer closes or fails.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // Skips the four characters of "GET " and takes everything up to the next space. In "GET
      // /second HTTP/1.1" that space is at index 11, so 11 - 4 = 7 characters give "/second".
      std::string path = request.substr(4, request.find(' ', 4) - 4);
      std::string body, extra;
      if (path == "/") {
        body = "<html><body style='margin:0;background:#1f6feb'><h1 style='color:white'>first</h1>"
               "<a href='https://example.invalid/docs'>docs</a></body></html>";
        // Max-Age makes this a persistent cookie and not a session one, so the engine has
        // something to store on disk; the test looks for the cookie file at the end.
        extra = "Set-Cookie: session=kept-across-runs; Max-Age=3600; Path=/; HttpOnly\r\n";
      } else if (path.rfind("/probe-", 0) == 0) {
        body = "<html><body>probed</body></html>";
      } else if (path == "/second") {
        body = "<html><body style='margin:0;background:#2da44e'><h1 style='color:white'>second page</h1>"
               "<p style='color:#fff'>shell under test</p></body></html>";
      }
      // An unknown path leaves the body empty, and that alone selects the 404.
      std::string status = body.empty() ? "404 Not Found" : "200 OK";
      std::string answer = "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\n" + extra +
                           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Gives each test a throwaway home with its own XDG folders, the shared X display and the path of
// the shell module. Tests are skipped when Xvfb or the module is absent, but fail when Xvfb is
// there and does not start.
class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = shell_module_path(TORVEL_EXE);
    auto xvfb = find_program("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
    if (!fs::exists(module_)) GTEST_SKIP() << "WebKitGTK is not installed: " << module_ << " was not built";

    // The process id keeps test programs running at the same time apart; a leftover folder with
    // the same id is removed first.
    home_ = fs::temp_directory_path() / ("shell-gui-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      fs::path d = home_ / v;
      fs::create_directories(d);
      // The XDG specification requires the runtime directory to be accessible by its owner only;
      // the other folders simply get the same mode.
      fs::permissions(d, fs::perms::owner_all);
      ::setenv(v, d.c_str(), 1);
    }
    // The test environment only: the web engine's sandbox cannot run as root in a container.
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("WAYLAND_DISPLAY");

    display_ = x_display(*xvfb);
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", display_.c_str(), 1);

    // Outside home_, so the screenshots survive TearDown.
    artifacts_ = fs::path(TORVEL_BINARY_DIR) / "test-artifacts" / "gui_shell";
    fs::create_directories(artifacts_);
  }

  void TearDown() override { fs::remove_all(home_); }

  // Each call within a test names the same data folder, which lets the test read back what the
  // shell stored there.
  ShellConfig config() const {
    ShellConfig c;
    c.app_id = "com.torvel.shelltest";
    c.product_name = "Torvel";
    c.data_dir = home_ / "data";
    return c;
  }

  fs::path module_, home_, artifacts_;
  std::string display_;
};

TEST_F(ShellWindow, ShowsALoopbackPageAndKeepsItsState) {
  PageServer pages;
  const std::string origin = pages.origin();
  auto shell = load_shell(module_, config());

  // Guards both lists, and the start of finisher, in the window's callbacks. The final checks read
  // the lists without it, after run has returned.
  std::mutex m;
  std::vector<std::string> loads, navigations;
  std::thread finisher;
  const fs::path shot = artifacts_ / "loopback-page.png";
  // A picture left by an earlier run would satisfy the existence check below.
  fs::remove(shot);

  shell->set_menu_bar({MenuItem::submenu("Server", {MenuItem::item("reload", "Reload", "CmdOrCtrl+R"),
                                                    MenuItem::separator(),
                                                    MenuItem::check("crash-reports", "Send Crash Reports", true, true)})});
  EXPECT_EQ(shell->menu_item_checked("crash-reports"), true);
  EXPECT_TRUE(shell->set_menu_item_checked("crash-reports", false));
  EXPECT_EQ(shell->menu_item_checked("crash-reports"), false);
  EXPECT_TRUE(shell->set_menu_item_text("reload", "Reload Page"));
  // An id that is not in the menu is reported by false.
  EXPECT_FALSE(shell->set_menu_item_enabled("missing", false));

  Shell* s = shell.get();
  WindowOptions splash;
  splash.label = "splash";
  splash.url = "data:text/html,<body style='background:black'>splash</body>";
  splash.inner_size = {360, 240};
  splash.resizable = splash.minimizable = splash.maximizable = splash.decorations = false;
  splash.visible = splash.focused = false;
  splash.menu_bar = false;
  splash.center = true;
  splash.background = Rgba{10, 10, 10, 255};

  WindowOptions main;
  main.label = "main";
  main.url = origin + "/";
  main.title = "Torvel";
  main.inner_size = {900, 600};
  main.min_inner_size = LogicalSize{640, 480};
  main.center = true;
  // Once the second page has painted a frame: the screenshot, then what a page can reach: no
  // script-to-native channel, every permission refused.
  auto after_paint = [s, shot, origin, this] {
    std::string cmd = "import -display " + display_ + " -window root '" + shot.string() + "' 2>/dev/null";
    // Only logged here; a missing picture fails the test later, at the check that the file exists.
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "screenshot failed\n");
    s->post([s, origin] {
      s->eval("main", "Notification.requestPermission().then(p => { location.href = '" + origin +
                          "/probe-' + typeof (window.webkit && window.webkit.messageHandlers) + '-' + p; });");
    });
  };
  // Records each address before deciding, so refused ones are listed too. Only addresses starting
  // with the server's origin are allowed. The joinable check keeps a second signal from assigning
  // over a running thread, which would terminate the program.
  main.on_navigation = [&](std::string_view url) {
    std::lock_guard lock(m);
    navigations.emplace_back(url);
    if (url == kPainted && !finisher.joinable()) finisher = std::thread(after_paint);
    return url.substr(0, origin.size()) == origin ? NavigationAction::kAllow : NavigationAction::kDeny;
  };
  main.on_page_load = [&](PageLoadEvent event, std::string_view url) {
    std::string u(url);
    {
      // The lock covers only the list. It is released before the calls into the shell below, since
      // the navigation hook takes the same non-recursive mutex.
      std::lock_guard lock(m);
      loads.push_back((event == PageLoadEvent::kStarted ? "started " : "finished ") + u);
    }
    if (event != PageLoadEvent::kFinished) return;
    // Each finished page triggers the next step: the first leads to /second, that one to the paint
    // signal and the probe, and the probe page ends the run with code 0.
    if (u == origin + "/") {
      // A link away from the app is asked about and stopped; then the second page.
      s->eval("main", "document.querySelector('a').click();");
      s->post([s, origin] { s->eval("main", "location.href = '" + origin + "/second';"); });
    } else if (u == origin + "/second") {
      s->close("splash");
      // Loaded: one frame later the page is on the screen; the window refuses the signal's address.
      s->eval("main", "requestAnimationFrame(() => requestAnimationFrame(() => { location.href = '" +
                          std::string(kPainted) + "'; }));");
    } else if (u.rfind(origin + "/probe-", 0) == 0) {
      s->exit(0);
    }
  };

  std::thread watchdog;
  std::atomic<bool> done{false};
  int code = shell->run([&](RunEvent& event) {
    if (event.kind == RunEvent::Kind::kReady) {
      s->create_window(splash);
      s->create_window(main);
      EXPECT_EQ(s->is_visible("splash"), false);
      EXPECT_EQ(s->is_visible("main"), true);
      // A label can be used by one window at a time.
      EXPECT_THROW(s->create_window(main), base::Error);
      // 600 sleeps of 100 ms make the 60 s limit. After that the run ends with code 3, so a stuck
      // page gives a failed check and not a hang.
      watchdog = std::thread([s, &done] {
        for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(100ms);
        if (!done) s->exit(3);
      });
    }
  });
  // Lets the watchdog leave at its next 100 ms step without calling exit.
  done = true;
  watchdog.join();
  if (finisher.joinable()) finisher.join();

  EXPECT_EQ(code, 0) << "the pages did not load within 60 s";
  // The exact order is checked. The refused addresses must not appear, because a denied navigation
  // starts no load.
  EXPECT_EQ(loads, (std::vector<std::string>{"started " + origin + "/", "finished " + origin + "/",
                                             "started " + origin + "/second", "finished " + origin + "/second",
                                             "started " + origin + "/probe-undefined-denied",
                                             "finished " + origin + "/probe-undefined-denied"}));
  EXPECT_NE(std::find(navigations.begin(), navigations.end(), "https://example.invalid/docs"), navigations.end());
  EXPECT_FALSE(shell->has_window("splash"));

  ASSERT_TRUE(fs::exists(shot));
  // More than the blank root window: the page's colours made it to the screen.
  std::string colours = "identify -format %k '" + shot.string() + "' > '" + (home_ / "colours").string() + "'";
  ASSERT_EQ(std::system(colours.c_str()), 0);
  std::ifstream in(home_ / "colours");
  int count = 0;
  in >> count;
  // %k prints the number of distinct colours in the picture.
  EXPECT_GT(count, 10);

  WindowStates states = read_window_states(config().data_dir / kWindowStateFile);
  ASSERT_EQ(states.count("main"), 1u);
  // The splash was closed during the run and must leave no stored state.
  EXPECT_EQ(states.count("splash"), 0u);
  EXPECT_GE(states["main"].width, 640);
  EXPECT_TRUE(fs::exists(config().data_dir / "webview" / "cookies.sqlite"));
}

TEST_F(ShellWindow, MenuAcceleratorsAndDialogsAnswerTheKeyboard) {
  auto shell = load_shell(module_, config());
  Shell* s = shell.get();
  shell->set_menu_bar({MenuItem::submenu("Server", {MenuItem::item("reload", "Reload", "CmdOrCtrl+R"),
                                                    MenuItem::item("other", "Other", "CmdOrCtrl+Shift+K")})});
  // Atomic because the driver thread polls values that the shell's callbacks write.
  std::atomic<int> reloads{0}, others{0};
  std::atomic<int> answer{-1};  // the dialog's answer: 1 confirmed, 0 not
  // Any id other than "reload" counts as other, so a wrongly matched accelerator shows up in the
  // final check.
  shell->on_menu_event([&](std::string_view id) { (id == "reload" ? reloads : others)++; });

  WindowOptions main;
  main.label = "main";
  main.url = "data:text/html,<body style='background:white'><input autofocus></body>";
  main.inner_size = {800, 500};
  std::thread driver;
  std::atomic<bool> done{false};
  main.on_page_load = [&](PageLoadEvent event, std::string_view) {
    // A reload may finish the page again; only the first finish starts the driver.
    if (event != PageLoadEvent::kFinished || driver.joinable()) return;
    // The driver sleeps and polls, so it has its own thread and leaves the shell free to handle
    // the keys.
    driver = std::thread([&, this] {
      Keyboard keys(display_);
      // Keys reach the window once it has the focus: press again until they arrive.
      auto press_until = [&](std::vector<unsigned long> chord, auto&& arrived) {
        // Up to 40 presses, each followed by as much as 5 x 100 ms of waiting, give about 20 s.
        // The wait ends early once the effect is seen.
        for (int i = 0; i < 40 && !done; ++i) {
          keys.chord(chord);
          for (int j = 0; j < 5 && !arrived(); ++j) std::this_thread::sleep_for(100ms);
          if (arrived()) return true;
        }
        return false;
      };
      if (!press_until({Keyboard::kControl, Keyboard::kR}, [&] { return reloads.load() > 0; })) return s->exit(3);
      s->show_message({"Update ready", "Torvel 9.9.9 is ready to install.", MessageLevel::kInfo, "Restart Now", "Later"},
                      [&](bool confirmed) {
                        answer = confirmed ? 1 : 0;
                        s->exit(0);
                      });
      // Gives the dialog time to appear before the picture is taken.
      std::this_thread::sleep_for(700ms);
      std::string cmd = "import -display " + display_ + " -window root '" + (artifacts_ / "dialog.png").string() + "'";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "screenshot failed\n");
      // The result is not needed: if Enter never arrives, the answer stays -1 and the watchdog
      // ends the run with code 3.
      press_until({Keyboard::kReturn}, [&] { return answer.load() >= 0; });
    });
  };
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) s->exit(3);
  });
  int code = shell->run([&](RunEvent& event) {
    if (event.kind == RunEvent::Kind::kReady) s->create_window(main);
  });
  done = true;
  watchdog.join();
  if (driver.joinable()) driver.join();
  EXPECT_EQ(code, 0);
  // Repeated presses may trigger the item more than once, so the count has only a lower bound.
  EXPECT_GE(reloads.load(), 1);
  EXPECT_EQ(others.load(), 0);
  EXPECT_EQ(answer.load(), 1) << "Enter takes the confirming button";
}

TEST(ShellModule, WithoutADisplayTheShellFailsClearly) {
  const fs::path module = shell_module_path(TORVEL_EXE);
  if (!fs::exists(module)) GTEST_SKIP() << "WebKitGTK is not installed: " << module << " was not built";
  ShellConfig config;
  config.data_dir = fs::temp_directory_path() / ("shell-nodisplay-" + std::to_string(::getpid()));
  // In a fresh process: the toolkit, once started, stays started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the statement in a re-executed copy of the test program, so
  // unsetting DISPLAY does not affect this process. Exit code 7 means the expected error was
  // caught, 0 that the load succeeded. The text is a regular expression matched against stderr,
  // hence the escaped brackets and question mark.
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        try {
          load_shell(module, config);
        } catch (const base::Error& e) {
          std::fprintf(stderr, "%s\n", e.format_chain().c_str());
          std::exit(7);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(7),
      "failed to start the desktop shell: cannot open the display \\(is DISPLAY or WAYLAND_DISPLAY set\\?\\)");
}

}  // namespace
}  // namespace torvel::platform
