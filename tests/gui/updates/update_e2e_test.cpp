// The application updating itself on a private X server: a test build whose feed is on
// loopback runs from a copied install folder; the release host is the fake server over https
// with a test certificate authority, which the app trusts through the system bundle replaced
// in a private mount namespace. Screenshots land under the build folder (gui-artifacts/updates).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app/updates/feed_updater.hpp"
#include "base/files.hpp"
#include "support/fake_torvel_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/update_packages.hpp"
#include "x_session.hpp"

namespace torvel::app::updates {
namespace {

#ifdef TORVEL_UPDATE_TEST_EXE

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeTorvelServer;

const fs::path kTestExe = TORVEL_UPDATE_TEST_EXE;
const fs::path kModule = fs::path(TORVEL_EXE).parent_path() / "torvel-desktop-shell.so";
const fs::path kArtifacts = fs::path(TORVEL_BINARY_DIR) / "gui-artifacts" / "updates";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::XSession::find_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
    if (!fs::exists(kModule)) GTEST_SKIP() << "WebKitGTK is not installed";
    if (std::system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "unshare -m is refused here";
    auto ca = test::TestCa::make(certs_.path());
    if (!ca) GTEST_SKIP() << "openssl is not installed";
    ca_ = *ca;
    // The test build's feed has a fixed port: another run of this test may still hold it.
    const testing::FakeTls tls{ca_.server_cert.string(), ca_.server_key.string()};
    wait_until([&] {
      try {
        server_ = std::make_unique<FakeTorvelServer>(tls, TORVEL_UPDATE_TEST_PORT);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    }, 60s);
    if (!server_) GTEST_SKIP() << "port " << TORVEL_UPDATE_TEST_PORT << " stays taken";
    // The system's authorities plus the test one, bind-mounted over the system bundle.
    base::write_file(certs_ / "bundle.pem", base::read_file_if_exists(kSystemBundle).value_or("") +
                                                 base::read_file(ca_.ca_cert));
    install_ = root_ / "opt" / "torvel";
    fs::create_directories(install_);
    fs::copy_file(kTestExe, install_ / "torvel-desktop");
    fs::copy_file(kModule, install_ / "torvel-desktop-shell.so");
    base::write_file(install_ / kInPlaceMarker, "");
    fs::permissions(install_ / "torvel-desktop", fs::perms(0755));
    x_ = std::make_unique<test::XSession>();
    fs::create_directories(kArtifacts);
  }
  void TearDown() override {
    if (app_ > 0) {
      ::kill(app_, SIGKILL);
      ::waitpid(app_, nullptr, 0);
    }
  }

  // Publishes 0.22.2: this build again, plus a file that only the new folder holds.
  void publish(const std::string& feed_extra = "", bool tamper = false) {
    std::vector<test::TarItem> items = {
        {"torvel-desktop", '0', base::read_file(kTestExe), 0755},
        {"torvel-desktop-shell.so", '0', base::read_file(kModule), 0644},
        {kInPlaceMarker, '0', "", 0644},
        {"released-0.22.2", '0', "0.22.2\n", 0644},
    };
    std::string package = test::gzip_bytes(test::tar_bytes(items));
    base::write_file(root_ / "package.tar.gz", package);
    test::MinisignKey key;
    key.secret_key = TORVEL_UPDATE_TEST_KEY;
    const std::string sig = test::base64_text(key.sign(root_ / "package.tar.gz", "timestamp:1\tversion:0.22.2"));
    if (tamper) package[package.size() / 2] ^= 1;
    const std::string url = server_->url() + "/pkg/torvel-desktop-0.22.2.tar.gz";
    const std::string feed = R"({"version":"0.22.2","notes":"n","pub_date":"2026-12-01T00:00:00Z",)" + feed_extra +
                             R"("platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":")" + sig + "\"}}}";
    server_->set_handler("GET", "/desktop/oss/stable/latest.json",
                         [feed](const auto&) { return FakeAnswer::json(200, feed); });
    server_->set_handler("GET", "/pkg/torvel-desktop-0.22.2.tar.gz",
                         [package](const auto&) { return FakeAnswer::text(200, package); });
  }

  void launch() {
    const std::string h = home_.path().string();
    std::vector<std::string> env = {
        "HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config", "XDG_DATA_HOME=" + h + "/.local/share",
        "XDG_CACHE_HOME=" + h + "/.cache", "XDG_RUNTIME_DIR=" + h + "/run", "DISPLAY=" + x_->display(),
        "PATH=/usr/bin:/bin", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "NO_AT_BRIDGE=1"};
    fs::create_directories(home_.path() / "run");
    fs::permissions(home_.path() / "run", fs::perms::owner_all);
    const std::string bundle = (certs_ / "bundle.pem").string();
    const std::string exe = (install_ / "torvel-desktop").string();
    app_ = ::fork();
    if (app_ == 0) {
      int log = ::open((home_.path() / "app.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::close_range(3, ~0u, 0);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      // unshare and sh both exec: the application keeps this process's id.
      const char* script = "mount --bind \"$1\" \"$2\" && exec \"$3\"";
      const char* argv[] = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh",
                            bundle.c_str(), kSystemBundle, exe.c_str(), nullptr};
      ::execve(argv[0], const_cast<char**>(argv), envp.data());
      ::_exit(127);
    }
  }

  // A shown window with this title; never the splash (the 360 x 240 one).
  std::optional<test::XWindow> window_titled(const std::string& title) {
    for (const auto& w : x_->client_windows())
      if (w.title == title && w.viewable && !(w.width == 360 && w.height == 240)) return w;
    return std::nullopt;
  }
  bool main_window_shown() {
    for (const auto& w : x_->client_windows())
      if (w.title == "Torvel" && w.viewable && !(w.width == 360 && w.height == 240)) return true;
    return false;
  }
  std::string app_log() const {
    std::ifstream in(home_.path() / "app.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Server → Check for Updates… with the keyboard (the seventh item; separators are skipped).
  void click_check_for_updates() {
    x_->press("F10");
    x_->press("Right");
    x_->press("Right");
    for (int i = 0; i < 7; ++i) x_->press("Down");
    x_->press("Return");
  }
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    int status = 0;
    if (!wait_until([&] { return ::waitpid(app_, &status, WNOHANG) == app_; }, limit)) return std::nullopt;
    app_ = -1;
    return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
  }
  bool swapped() const { return fs::exists(install_ / "released-0.22.2"); }
  // Waits until a window titled `title` is shown and drawn.
  bool drawn(const std::string& title) {
    return wait_until([&] {
      auto w = window_titled(title);
      return w && x_->wait_drawn(*w, 0ms);
    }, 60s);
  }
  // The screen once the window titled `title` has been drawn.
  void shot(const std::string& name, const std::string& title) {
    EXPECT_TRUE(drawn(title)) << name;
    x_->screenshot(kArtifacts / (name + ".png"));
  }

  test::TempDir root_, home_, certs_;
  test::TestCa ca_;
  std::unique_ptr<FakeTorvelServer> server_;
  std::unique_ptr<test::XSession> x_;
  fs::path install_;
  pid_t app_ = -1;
};

// One test, so that the runs never wait for each other's fixed port.
TEST_F(SelfUpdate, TamperedThenLaterThenRequiredThenRestartNow) {
  {
    SCOPED_TRACE("a tampered package, then the good one with Later and quit");
    publish("", true);
    launch();
    ASSERT_TRUE(wait_until([&] { return main_window_shown(); }, 60s)) << app_log();
    EXPECT_TRUE(drawn("Torvel"));
    click_check_for_updates();
    ASSERT_TRUE(wait_until([&] { return window_titled("Updates").has_value(); }, 30s)) << app_log();
    shot("01-tampered", "Updates");
    EXPECT_FALSE(swapped());
    EXPECT_EQ(base::read_file(install_ / "torvel-desktop"), base::read_file(kTestExe));
    EXPECT_NE(app_log().find("update 0.22.2 download failed: "), std::string::npos) << app_log();
    x_->press("Return");  // OK
    ASSERT_TRUE(wait_until([&] { return !window_titled("Updates").has_value(); }, 10s));

    // The item is "Check for Updates…" again: the next check starts from the beginning.
    publish();
    std::this_thread::sleep_for(300ms);
    click_check_for_updates();
    ASSERT_TRUE(wait_until([&] { return window_titled("Update ready").has_value(); }, 30s)) << app_log();
    shot("02-later", "Update ready");
    x_->press("Escape");  // the dialog closed without "Restart Now": "Later"
    EXPECT_FALSE(swapped());
    std::this_thread::sleep_for(300ms);  // the dialog gives the focus back
    x_->press("ctrl+q");
    EXPECT_EQ(wait_exit(20s), 0) << app_log();
    EXPECT_TRUE(swapped());
    fs::remove(install_ / "released-0.22.2");  // the next round starts from an old folder
  }
  {
    SCOPED_TRACE("required: Quit Torvel");
    publish(R"("critical":true,)");
    launch();
    ASSERT_TRUE(wait_until([&] { return main_window_shown(); }, 60s)) << app_log();
    click_check_for_updates();
    ASSERT_TRUE(wait_until([&] { return window_titled("Update required").has_value(); }, 30s)) << app_log();
    shot("03-update-required", "Update required");
    x_->press("Escape");  // closed without "Restart Now": as "Quit Torvel"
    EXPECT_EQ(wait_exit(20s), 0) << app_log();
    EXPECT_TRUE(swapped());
    fs::remove(install_ / "released-0.22.2");
  }
  {
    SCOPED_TRACE("Restart Now");
    publish();
    launch();
    ASSERT_TRUE(wait_until([&] { return main_window_shown(); }, 60s)) << app_log();
    click_check_for_updates();
    ASSERT_TRUE(wait_until([&] { return window_titled("Update ready").has_value(); }, 30s)) << app_log();
    shot("04-update-ready", "Update ready");
    x_->press("Return");  // "Restart Now" is the default button
    ASSERT_TRUE(wait_until([&] { return swapped(); }, 20s)) << app_log();
    // The same process runs the new folder's executable.
    ASSERT_TRUE(wait_until([&] {
      return inode_of("/proc/" + std::to_string(app_) + "/exe") == inode_of(install_ / "torvel-desktop");
    }, 20s)) << app_log();
    EXPECT_TRUE(wait_until([&] { return main_window_shown(); }, 60s)) << app_log();
    shot("05-restarted", "Torvel");
    EXPECT_FALSE(fs::exists(staging_dir(install_)));
  }
}

#else
TEST(SelfUpdate, NeedsTheTestBuild) { GTEST_SKIP() << "the update test build was not configured (minisign or WebKitGTK missing)"; }
#endif

}  // namespace
}  // namespace torvel::app::updates
