/*
 * Runs a private X server and window manager as child processes and drives them over one Xlib
 * connection, reading window properties and pixels and sending fake keys and clicks through XTest.
 * The constructor's order is fixed: the server comes first because its display number is needed by
 * the window manager and by the connection. Other programs answer in their own time, so results
 * are awaited by polling with a time limit. Starting the app under test stands apart from the
 * session: app_env builds a whole environment and spawn_app runs the program with it.
 */
#include "x_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/error.hpp"

namespace torvel::test {
namespace {

using namespace std::chrono_literals;

// Tries each PATH folder in order and returns the first hit as a full path, which spawn needs
// because execv does no PATH search. Empty entries are skipped: "/opt/bin::/usr/bin" splits into
// three parts and only the two named folders are tried.
std::optional<std::string> find_program(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// args[0] must be a full path. A stdout_fd of -1 sends the child's output to /dev/null, and an
// empty display leaves DISPLAY as inherited. The caller gets the child's pid, or -1 when fork
// fails; a failed exec shows only as exit status 127 of the child.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd, const std::string& display) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on the copy, so descriptor 1 survives execv even though the
    // constructor's pipe was made with O_CLOEXEC. It must come before close_range, which closes
    // the original.
    if (stdout_fd >= 0) ::dup2(stdout_fd, 1);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    if (stdout_fd < 0) ::dup2(null, 1);
    ::dup2(null, 2);
    ::close_range(3, ~0u, 0);
    // This runs after the fork, so the test's own environment keeps its DISPLAY.
    if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Blocks until the child has gone, so no zombie is left. The guard matters for a program that was
// never started: kill with -1 would signal every process the user may signal, and with 0 the
// test's own process group.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// The web engine's colour behind selected text (light theme, focused window).
constexpr unsigned long kSelectionPixel = 0xc2daf7;

// Windows come and go while the test looks at them; an error about a gone window is expected.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

Display* as_display(void* p) { return static_cast<Display*>(p); }

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME through XFetchName; the title
// is empty when neither is set. The length of 1024 counts four-byte units, so at most 4096 bytes
// are read.
std::string window_title(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

}  // namespace

std::optional<std::string> XSession::find_xvfb() { return find_program("Xvfb"); }

XSession::XSession() {
  auto xvfb = find_xvfb();
  if (!xvfb) throw base::Error("Xvfb is not installed");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw base::Error::from_errno("pipe", errno);
  // Xvfb chooses a free display itself and writes its number when it is ready.
  xvfb_ = spawn({*xvfb, "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, fds[1], "");
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // The 10 s limit is for each byte, not for the whole number. The parent has closed its copy of
  // the write end, so if Xvfb exits early, read returns 0 and the loop ends at once. Output of
  // "99" and a newline gives the display ":99".
  while (::poll(&p, 1, 10000) > 0) {
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) throw base::Error("Xvfb did not start");
  display_ = ":" + number;
  // Without openbox, wm_ stays -1: the wait for the window manager below is skipped and stop
  // ignores it later.
  if (auto openbox = find_program("openbox")) wm_ = spawn({*openbox, "--sm-disable"}, -1, display_);
  // The handler holds for the whole process. Xlib's default one would end the test program on the
  // first error.
  XSetErrorHandler(ignore_x_error);
  dpy_ = XOpenDisplay(display_.c_str());
  if (!dpy_) throw base::Error("cannot open the display " + display_);
  // The pointer waits off every window, so no page shows a hover look that comes and goes.
  XTestFakeMotionEvent(as_display(dpy_), -1, 0, DisplayHeight(as_display(dpy_), 0) - 1, 0);
  XSync(as_display(dpy_), False);
  // The window manager announces itself on the root window.
  Atom check = XInternAtom(as_display(dpy_), "_NET_SUPPORTING_WM_CHECK", False);
  // Gives the window manager up to 200 x 25 ms, about 5 s, then carries on without an error either
  // way.
  for (int i = 0; i < 200 && wm_ > 0; ++i) {
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(as_display(dpy_), DefaultRootWindow(as_display(dpy_)), check, 0, 1, False, XA_WINDOW, &type,
                       &format, &count, &after, &data);
    if (data) XFree(data);
    if (count > 0) break;
    std::this_thread::sleep_for(25ms);
  }
}

// The connection is closed while the server still runs, because Xlib ends the process when it
// finds a connection broken. The server goes last, after its client, the window manager.
XSession::~XSession() {
  if (dpy_) XCloseDisplay(as_display(dpy_));
  stop(wm_);
  stop(xvfb_);
}

// Returns an empty list when the root window has no client list, as before a window manager runs.
std::vector<XWindow> XSession::client_windows() {
  Display* d = as_display(dpy_);
  Atom list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  std::vector<XWindow> out;
  if (XGetWindowProperty(d, DefaultRootWindow(d), list, 0, 1024, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) != Success || !data)
    return out;
  // Xlib hands out 32-bit property items as an array of long, which has 8 bytes each on 64-bit
  // Linux, so the cast must be to unsigned long and not to a 32-bit type.
  auto* ids = reinterpret_cast<unsigned long*>(data);
  for (unsigned long i = 0; i < count; ++i) {
    XWindowAttributes a;
    // A window can close after the list was read; the call then returns 0 and the window is left
    // out.
    if (!XGetWindowAttributes(d, ids[i], &a)) continue;
    out.push_back({ids[i], window_title(d, ids[i]), a.width, a.height, a.map_state == IsViewable});
  }
  XFree(data);
  return out;
}

// Keys go down in the order written and come up in reverse: "ctrl+shift+k" presses Control_L,
// Shift_L, k and releases k, Shift_L, Control_L. All names are resolved before the first event is
// sent, so an unknown one throws without leaving a key held down.
void XSession::press(const std::string& combo) {
  Display* d = as_display(dpy_);
  std::vector<KeyCode> codes;
  std::stringstream parts(combo);
  for (std::string part; std::getline(parts, part, '+');) {
    // Only these three short names are translated. Anything else must be an X keysym name with its
    // exact case, such as "Return".
    std::string name = part == "ctrl" ? "Control_L" : part == "shift" ? "Shift_L" : part == "alt" ? "Alt_L" : part;
    KeySym sym = XStringToKeysym(name.c_str());
    if (sym == NoSymbol) throw base::Error("unknown key " + part);
    codes.push_back(XKeysymToKeycode(d, sym));
  }
  for (auto c : codes) XTestFakeKeyEvent(d, c, True, 0);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(d, *it, False, 0);
  // XSync makes sure the server has taken the events; the pause then gives the focused program
  // time to act on them.
  XSync(d, False);
  std::this_thread::sleep_for(40ms);
}

// Sends one press per character: "aB/" becomes "a", "shift+b" and "slash". The shifted punctuation
// follows the US key layout. An unsupported character throws after the ones before it have been
// typed.
void XSession::type(const std::string& text) {
  for (char c : text) {
    std::string name;
    if (std::isupper(static_cast<unsigned char>(c))) name = "shift+" + std::string(1, static_cast<char>(std::tolower(c)));
    else if (std::isalnum(static_cast<unsigned char>(c))) name = std::string(1, c);
    else if (c == ':') name = "shift+semicolon";
    else if (c == '/') name = "slash";
    else if (c == '.') name = "period";
    else if (c == '_') name = "shift+minus";
    else if (c == '-') name = "minus";
    else throw base::Error(std::string("cannot type ") + c);
    press(name);
  }
}

std::string XSession::copy_all_text() {
  press("ctrl+a");
  press("ctrl+c");
  Display* d = as_display(dpy_);
  // In X the clipboard's owner delivers the text by writing it to a property on the asker's
  // window, so a tiny window, never mapped, is made to receive it.
  Window own = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom prop = XInternAtom(d, "TORVEL_TEST_CLIP", False);
  XConvertSelection(d, clipboard, utf8, prop, own, CurrentTime);
  XFlush(d);
  std::string text;
  // Waits up to 200 x 10 ms, about 2 s, for the owner's answer.
  for (int i = 0; i < 200; ++i) {
    XEvent e;
    if (XCheckTypedWindowEvent(d, own, SelectionNotify, &e)) {
      // A property of None means that nobody owns the clipboard or that the owner cannot give
      // UTF-8; the text then stays empty.
      if (e.xselection.property != None) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, own, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data);
        if (data) {
          text.assign(reinterpret_cast<char*>(data), count);
          XFree(data);
        }
      }
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  XDestroyWindow(d, own);
  XSync(d, False);
  return text;
}

std::optional<XSession::Look> XSession::look(const XWindow& window, int cap) {
  Display* d = as_display(dpy_);
  XWindowAttributes a;
  // XGetImage fails on an unmapped window, so that case is answered first.
  if (!XGetWindowAttributes(d, window.id, &a) || a.map_state != IsViewable) return std::nullopt;
  XImage* image = XGetImage(d, window.id, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  Look out;
  // Every second pixel both ways is sampled in the middle half of each side. A window of 1024x760
  // gives 256 columns by 190 rows, 48640 samples, and `selected` counts these samples.
  std::vector<unsigned long> seen;
  // The middle of the window: where its page or message is, away from the menu bar.
  for (int y = a.height / 4; y < a.height * 3 / 4; y += 2) {
    for (int x = a.width / 4; x < a.width * 3 / 4; x += 2) {
      const unsigned long pixel = XGetPixel(image, x, y);
      if ((pixel & 0xffffff) == kSelectionPixel) ++out.selected;
      // The cap keeps the linear search short, so a result equal to `cap` means that many colours
      // or more. Selected pixels are still counted over the whole area.
      if (static_cast<int>(seen.size()) < cap && std::find(seen.begin(), seen.end(), pixel) == seen.end())
        seen.push_back(pixel);
    }
  }
  XDestroyImage(image);
  out.colours = static_cast<int>(seen.size());
  return out;
}

bool XSession::wait_drawn(const XWindow& window, std::chrono::milliseconds limit) {
  // An undrawn window is one flat colour; a drawn page or dialog has text and frames.
  return wait_until([&] {
    // A window that cannot be read yet counts as not drawn. The 8 colours needed must stay below
    // look's default cap of 16, or the wait could never succeed.
    auto l = look(window);
    return l && l->colours >= 8;
  }, limit);
}

void XSession::drop_selection(const XWindow& window) {
  Display* d = as_display(dpy_);
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, window.id, &a)) return;
  int x = 0, y = 0;
  Window child;
  // XTest moves the pointer in root coordinates, so the window's origin is translated first. With
  // the origin at (100, 50) and a height of 760, the pointer goes to (106, 804).
  XTranslateCoordinates(d, window.id, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  // The corner has no hover look, so moving there changes nothing on the screen.
  XTestFakeMotionEvent(d, -1, x + 6, y + a.height - 6, 0);
  XSync(d, False);
  // The selection covers the whole page, so once it shows, the page that holds it has been drawn
  // (the engine keeps showing the last page until it draws the new one).
  auto selected = [&] {
    auto now = look(window);
    return now ? now->selected : 0;
  };
  // Keeps the last count from the first wait as the measure for the second: from 3000 selected
  // samples, it waits until fewer than 300 remain. If no selection showed in 5 s, it stays 0 and
  // the second wait ends at once.
  int shown = 0;
  wait_until([&] { return (shown = selected()) > 0; }, std::chrono::seconds(5));
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XSync(d, False);
  // The engine may leave a list's bullets in the selection's colour; the text is what counts.
  wait_until([&] { return shown == 0 || selected() * 10 < shown; }, std::chrono::seconds(5));
}

void XSession::screenshot(const std::filesystem::path& file) {
  auto import = find_program("import");
  if (!import) return;  // ImageMagick missing: no picture, the checks still run
  std::filesystem::create_directories(file.parent_path());
  // Waiting for the child means the program has finished before the window can change again. Its
  // exit status is not looked at, so a failed picture does not fail a test.
  pid_t pid = spawn({*import, "-display", display_, "-window", "root", file.string()}, -1, "");
  ::waitpid(pid, nullptr, 0);
}

// The steady clock keeps the limit right when the system time is changed. The final call after the
// deadline catches a condition met during the last sleep, and means that `done` is asked at least
// once even with a limit of zero.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// This is the full environment, not additions to the test's own: spawn_app hands it to execve, so
// variables missing here are unset in the app. It also creates `home` itself when needed, together
// with its run folder.
std::vector<std::string> app_env(const std::filesystem::path& home, const std::string& display) {
  const std::string h = home.string();
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  return {"HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config", "XDG_DATA_HOME=" + h + "/.local/share",
          "XDG_CACHE_HOME=" + h + "/.cache", "XDG_RUNTIME_DIR=" + h + "/run", "DISPLAY=" + display,
          "PATH=/usr/bin:/bin",
          // The web engine's sandbox cannot run as root in a container; tests only.
          "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "NO_AT_BRIDGE=1"};
}

// Returns without waiting for the app to start; the caller owns the pid and has to stop and reap
// it. As in spawn, exit status 127 means that the program could not be run.
pid_t spawn_app(const std::filesystem::path& exe, std::vector<std::string> env, const std::filesystem::path& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close_range(3, ~0u, 0);
    // These pointers lead into the strings of `env`, which lives until execve replaces the
    // process. execve finds the end of the list by the null pointer.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace torvel::test
