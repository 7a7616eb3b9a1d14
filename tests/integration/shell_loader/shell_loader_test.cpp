/*
 * Checks that the graphical toolkit stays out of console runs and that the shell module loads only
 * when it is the right one. The first test runs the real executable with the dynamic loader's log
 * switched on and searches that log for library names. The second calls load_shell() in this
 * process with bad paths and compares the error texts.
 */
#include "platform/shell_loader.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace torvel::platform {
namespace {

namespace fs = std::filesystem;

std::string run_capturing(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(ShellLoader, ConsoleModesNeverMapTheToolkitOrTheWebEngine) {
  // A build without the WebKitGTK headers has no module to offer, so its absence fails the test
  // only where the headers are installed.
  ASSERT_TRUE(fs::exists(fs::path(TORVEL_EXE).parent_path() / kShellModuleName) ||
              !fs::exists("/usr/include/webkitgtk-4.1"))
      << "the build must put the module beside the executable";
  // The dynamic loader lists every library it maps; the run needs no display.
  fs::path home = fs::temp_directory_path() / ("loader-home-" + std::to_string(::getpid()));
  fs::create_directories(home);
  // Unsetting both display variables and moving the home folders keeps the run away from the
  // user's desktop session and settings.
  std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY HOME='" + home.string() + "' XDG_CONFIG_HOME='" +
                    (home / "config").string() + "' XDG_DATA_HOME='" + (home / "data").string() + "' LD_DEBUG=libs ";
  for (const char* args : {"agents sync", "agents report --agent nobody", "agents import"}) {
    std::string log = run_capturing(env + "'" + std::string(TORVEL_EXE) + "' " + args + " 2>&1 </dev/null");
    // Proves that the log was really written. Without it, an empty log would pass every absence
    // check below.
    EXPECT_NE(log.find("calling init"), std::string::npos) << "LD_DEBUG gave nothing for " << args;
    for (const char* lib : {"libgtk", "libwebkit", "libgdk", "libjavascriptcore", "torvel-desktop-shell"}) {
      EXPECT_EQ(log.find(lib), std::string::npos) << args << " mapped " << lib;
    }
  }
  fs::remove_all(home);
}

TEST(ShellLoader, RefusesAMissingOrForeignModule) {
  ShellConfig config;
  fs::path missing = fs::temp_directory_path() / "no-such-dir" / kShellModuleName;
  try {
    load_shell(missing, config);
    ADD_FAILURE() << "expected an error";
  } catch (const base::Error& e) {
    // `rfind(text, 0) == 0` is a prefix test. The rest of the message is the loader's own wording,
    // which varies between systems.
    EXPECT_EQ(e.format_chain().rfind("failed to load the desktop shell " + missing.string() + ": ", 0), 0u)
        << e.format_chain();
  }
  // A shared library that is not a shell module.
  for (const char* foreign : {"/lib/x86_64-linux-gnu/libm.so.6", "/usr/lib/x86_64-linux-gnu/libm.so.6"}) {
    if (!fs::exists(foreign)) continue;
    try {
      load_shell(foreign, config);
      ADD_FAILURE() << "expected an error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.format_chain(), std::string("failed to load the desktop shell ") + foreign +
                                      ": not a desktop shell module");
    }
    // The two paths are the same library on different directory layouts, so the first one found is
    // enough.
    break;
  }
  EXPECT_EQ(shell_module_path("/opt/torvel/bin/torvel-desktop"), fs::path("/opt/torvel/bin") / kShellModuleName);
}

}  // namespace
}  // namespace torvel::platform
