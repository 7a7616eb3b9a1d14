// The executable built with a crash-report endpoint on loopback, on a private X server: killed by
// SIGSEGV it leaves a record, and the next start sends it as one envelope and removes it. With
// TORVEL_CRASH_REPORTS off nothing is written and nothing is sent.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "app/crash/record.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "support/fake_torvel_server.hpp"
#include "support/temp_dir.hpp"
#include "../desktop/x_session.hpp"

namespace torvel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeTorvelServer;

const fs::path kExe = TORVEL_CRASH_TEST_EXE;
const fs::path kModule = kExe.parent_path() / "torvel-desktop-shell.so";
constexpr const char* kEnvelopePath = "/api/42/envelope/";

using test::wait_until;

class CrashRelaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::XSession::find_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
    if (!fs::exists(kModule)) GTEST_SKIP() << "WebKitGTK is not installed: " << kModule << " was not built";
    // The test build names one fixed port: a run beside this one (the other case) may hold it.
    wait_until([&] {
      try {
        server_ = std::make_unique<FakeTorvelServer>(TORVEL_CRASH_TEST_PORT);
      } catch (const std::exception&) {
      }
      return server_ != nullptr;
    }, 90s);
    if (!server_) GTEST_SKIP() << "the test build's port " << TORVEL_CRASH_TEST_PORT << " stays taken";
    server_->set_handler("POST", kEnvelopePath, [](const auto&) { return testing::FakeAnswer::json(200, "{}"); });
    x_ = std::make_unique<test::XSession>();
  }
  void TearDown() override {
    if (app_ > 0) {
      ::kill(app_, SIGTERM);
      ::waitpid(app_, nullptr, 0);
    }
  }

  fs::path records_dir() const { return home_.path() / ".local" / "share" / "com.torvel.oss" / "crash-reports"; }

  // Starts the app and waits for its main window.
  void launch(bool reports_off = false) {
    std::vector<std::string> env = test::app_env(home_.path(), x_->display());
    if (reports_off) env.push_back("TORVEL_CRASH_REPORTS=off");
    app_ = test::spawn_app(kExe, std::move(env), home_.path() / "app.log");
    const bool shown = wait_until([&] {
      for (const auto& w : x_->client_windows())
        if (w.title == "Torvel" && w.viewable && w.width != 360) return true;
      return false;
    }, 30s);
    ASSERT_TRUE(shown) << base::read_file_if_exists(home_.path() / "app.log").value_or("");
  }

  // SIGSEGV from outside; the signal that ended the app.
  int kill_by_segv() {
    ::kill(app_, SIGSEGV);
    int status = 0;
    ::waitpid(app_, &status, 0);
    app_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  test::TempDir home_;
  std::unique_ptr<FakeTorvelServer> server_;
  std::unique_ptr<test::XSession> x_;
  pid_t app_ = -1;
};

TEST_F(CrashRelaunch, AKilledAppsRecordIsSentAtTheNextStartAndRemoved) {
  launch();
  ASSERT_EQ(kill_by_segv(), SIGSEGV);
  const auto made = crash::list_crash_records(records_dir());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(crash::parse_crash_record(base::read_file(made[0])).signal, SIGSEGV);

  launch();
  ASSERT_TRUE(server_->wait_for_requests(1, 15s));
  EXPECT_TRUE(wait_until([&] { return crash::list_crash_records(records_dir()).empty(); }, 5s));
  const auto sent = server_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, kEnvelopePath);
  const std::string& body = sent[0].body;
  const auto event = base::parse_json(body.substr(body.find('\n', body.find('\n') + 1) + 1));
  EXPECT_EQ(event["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_EQ(event["release"], "torvel-desktop@0.22.1");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["tags"]["edition"], "oss");
}

TEST_F(CrashRelaunch, SwitchedOffByTheEnvironmentNothingIsWrittenOrSent) {
  launch(true);
  ASSERT_EQ(kill_by_segv(), SIGSEGV);
  EXPECT_FALSE(fs::exists(records_dir()));

  // A record left from a run with reports on stays unsent.
  const std::string record = "torvel-crash 1\nsignal 11\nthread 1\ntime 1 0\nmaps\n";
  fs::create_directories(records_dir());
  base::write_file(records_dir() / "1-1-1.crash", record);
  launch(true);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server_->request_count(), 0u);
  EXPECT_TRUE(fs::exists(records_dir() / "1-1-1.crash"));
}

}  // namespace
}  // namespace torvel::app
