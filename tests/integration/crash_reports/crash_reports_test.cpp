// Real crashes of a probe linked with the crash-report client, and the records they leave sent
// to a fake endpoint on loopback.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/crash/handlers.hpp"
#include "app/crash/record.hpp"
#include "app/crash/sender.hpp"
#include "app/crash_reports.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "support/fake_torvel_server.hpp"
#include "support/temp_dir.hpp"

namespace torvel::app::crash {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeTorvelServer;

const fs::path kProbe = fs::path(TORVEL_BINARY_DIR) / "tests" / "crash_probe";
constexpr const char* kEnvelopePath = "/api/42/envelope/";
constexpr const char* kProbeUser = "ada-probe-user";

class CrashProbe : public ::testing::Test {
 protected:
  fs::path local() const { return home_.path() / "local"; }
  fs::path records_dir() const { return local() / "com.torvel.oss" / "crash-reports"; }

  // Runs the probe in a fresh HOME; the signal that ended it.
  int crash(const std::string& mode, bool off = false) {
    base::Command cmd{kProbe, {local().string(), mode}, std::vector<std::string>{"HOME=" + home_.path().string(), std::string("USER=") + kProbeUser}};
    if (off) cmd.args.push_back("off");
    base::RunOptions options;
    options.time_limit = std::chrono::seconds(20);
    const base::RunResult run = base::run_process(cmd, options);
    EXPECT_EQ(run.status.code, -1) << run.stderr_text;
    return run.status.signal;
  }

  std::vector<fs::path> records() const { return list_crash_records(records_dir()); }

  CrashSenderSettings sender_settings(std::uint16_t port) const {
    CrashSenderSettings s;
    s.records_dir = records_dir();
    s.endpoint = *parse_crash_endpoint("http://0123456789abcdef0123456789abcdef@127.0.0.1:" +
                                       std::to_string(port) + "/42");
    s.context = {"torvel-desktop@0.22.1", "production", "oss", "Linux", std::nullopt, "6.1.0"};
    fill_os_context(s.context);
    s.profile_dir = home_.path().string();
    s.user_name = kProbeUser;
    return s;
  }

  // One pass; what it wrote to standard error.
  std::string send_pass(std::uint16_t port) {
    const base::HttpClient http({.timeout = std::chrono::seconds(5)});
    std::atomic<bool> stop{false};
    std::ostringstream err;
    send_crash_records(sender_settings(port), http, stop, err);
    return err.str();
  }

  test::TempDir home_;
};

TEST_F(CrashProbe, EachCrashLeavesOneOwnerOnlyRecordAndDiesByItsSignal) {
  struct Case {
    std::string mode;
    int signal;
  };
  for (const Case& c : {Case{"segv-thread", SIGSEGV}, Case{"exception", SIGABRT}, Case{"abort", SIGABRT}}) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(crash(c.mode), c.signal);
    const auto found = records();
    ASSERT_EQ(found.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(found[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(records_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const CrashRecord r = parse_crash_record(base::read_file(found[0]));
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_FALSE(r.frames.empty());
    EXPECT_NE(r.maps.find(kProbe.string()), std::string::npos);
    ASSERT_EQ(r.breadcrumbs.size(), 2u);
    EXPECT_EQ(r.breadcrumbs[1].text, "GET /api/me: connection refused");
    if (c.mode == "segv-thread") {
      EXPECT_EQ(r.address, 0u);
      EXPECT_FALSE(r.terminate);
    }
    if (c.mode == "exception") {
      EXPECT_TRUE(r.terminate);
      EXPECT_EQ(r.type, "St13runtime_error");
      EXPECT_NE(r.message.value_or("").find("/notes.txt"), std::string::npos);
    }
    fs::remove_all(local());
  }
}

TEST_F(CrashProbe, SwitchedOffNothingIsWrittenAndTheFolderIsNotMade) {
  EXPECT_EQ(crash("segv-thread", true), SIGSEGV);
  EXPECT_FALSE(fs::exists(local()));
}

TEST_F(CrashProbe, RecordsAreSentScrubbedAndRemovedGarbageIsReportedOnce) {
  ASSERT_EQ(crash("exception"), SIGABRT);
  ASSERT_EQ(crash("segv-thread"), SIGSEGV);
  const auto made = records();
  ASSERT_EQ(made.size(), 2u);
  base::write_file(records_dir() / "0-garbage.crash", "not a record\n");

  FakeTorvelServer server;
  server.set_handler("POST", kEnvelopePath, [](const auto&) { return FakeAnswer::json(200, R"({"id":"1"})"); });
  const std::string err = send_pass(server.port());
  EXPECT_EQ(err.find("torvel: crash report 0-garbage.crash cannot be read: not a crash record\n"), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_TRUE(records().empty());

  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  char host[256] = "";
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string thrown;
  for (const auto& req : sent) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, kEnvelopePath);
    EXPECT_EQ(req.body.find(host), std::string::npos) << "the host name left the process";
    EXPECT_EQ(req.body.find(home_.path().string()), std::string::npos);
    const auto header_end = req.body.find('\n');
    const auto event = base::parse_json(req.body.substr(req.body.find('\n', header_end + 1) + 1));
    EXPECT_EQ(event["release"], "torvel-desktop@0.22.1");
    EXPECT_EQ(event["tags"]["edition"], "oss");
    EXPECT_EQ(event["breadcrumbs"]["values"].size(), 2u);
    const auto& exc = event["exception"]["values"][0];
    if (exc["type"] == "std::runtime_error") thrown = exc["value"];
    // The probe's own frames name it with its build id.
    bool probe_image = false;
    for (const auto& image : event["debug_meta"]["images"])
      probe_image = probe_image || (image["code_file"] == "crash_probe" && image.contains("debug_id"));
    EXPECT_TRUE(probe_image) << event["debug_meta"].dump();
  }
  EXPECT_EQ(thrown, "cannot open ~/notes.txt: server said Authorization: Bearer [token]");
}

TEST_F(CrashProbe, NoPrivateTextOfTheProblemLogLeavesInTheSentReport) {
  ASSERT_EQ(crash("segv-private"), SIGSEGV);
  FakeTorvelServer server;
  server.set_handler("POST", kEnvelopePath, [](const auto&) { return FakeAnswer::json(200, R"({"id":"1"})"); });
  send_pass(server.port());
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  const std::string& body = sent[0].body;
  std::string encoded_home;
  for (const char c : home_.path().string()) encoded_home += c == '/' ? std::string("%2F") : std::string(1, c);
  for (const std::string secret : {home_.path().string(), encoded_home, std::string(kProbeUser),
                                   std::string("pr0be-Passw0rd"), std::string("pr0be-s3cret-t0ken"),
                                   std::string("pr0be-api-k3y")})
    EXPECT_EQ(body.find(secret), std::string::npos) << secret << " in " << body;
  const auto header_end = body.find('\n');
  const auto event = base::parse_json(body.substr(body.find('\n', header_end + 1) + 1));
  ASSERT_EQ(event["breadcrumbs"]["values"].size(), 4u);
  EXPECT_EQ(event["breadcrumbs"]["values"][2]["message"],
            "Coding agents: Claude Code: failed to write ~/.claude/settings.json: Permission denied (os error 13); "
            "GET https://[user]:[password]@torvel.example/api/me with Authorization: Bearer [token]");
  // The name inside a folder's name outside the home folder, the home folder as a URL carries it.
  EXPECT_EQ(event["breadcrumbs"]["values"][3]["message"],
            "Coding agents: Claude Code: failed to write /srv/[user]-claude/settings.json: Permission denied (os "
            "error 13); GET /api/enc/~%2Fproj?api_key=[token]: 404");
}

TEST_F(CrashProbe, AnswersDecideWhetherARecordStays) {
  struct Case {
    std::optional<FakeAnswer> answer;  // none: nobody listens
    bool kept;
  };
  const Case cases[] = {
      {FakeAnswer::text(200, "{}"), false},
      {FakeAnswer::text(429, "slow down"), false},
      {FakeAnswer::text(503, "busy"), true},
      {FakeAnswer::with_fault(testing::FakeFault::kCloseWithoutAnswer), true},
      {std::nullopt, true},
  };
  ASSERT_EQ(crash("abort"), SIGABRT);
  const std::string record = base::read_file(records().at(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer->status : 0);
    base::write_file(records_dir() / "1-a.crash", record);
    if (c.answer) {
      FakeTorvelServer server;
      server.push("POST", kEnvelopePath, *c.answer);
      send_pass(server.port());
    } else {
      std::uint16_t closed_port = 0;
      {
        FakeTorvelServer gone;
        closed_port = gone.port();
      }
      send_pass(closed_port);
    }
    EXPECT_EQ(fs::exists(records_dir() / "1-a.crash"), c.kept);
  }
}

// The process-wide switch: one client however often it is started, sending on its own thread once
// the desktop app allows it, and switching off stops the sending within 2 s and removes records.
// Threads of this process: a sender that a stop left behind ends only when its request does.
std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

TEST(CrashSwitch, StartsOnceSendsOnItsThreadAndSwitchingOffRemovesTheRecords) {
  test::TempDir dir;
  const std::size_t threads_before = thread_count();
  auto owned_server = std::make_unique<FakeTorvelServer>();
  FakeTorvelServer& server = *owned_server;
  server.push("POST", kEnvelopePath, FakeAnswer::with_fault(testing::FakeFault::kStall));
  CrashReportTarget target{"https://reports.example/42", "com.torvel.oss", "0.22.1", dir.path(), std::nullopt};
  switch_crash_reports(true, target);
  EXPECT_FALSE(crash_reports_active()) << "an endpoint without its key starts nothing";

  target.endpoint = "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(server.port()) + "/42";
  const fs::path records = crash_records_dir(dir.path(), "com.torvel.oss");
  fs::create_directories(records);
  base::write_file(records / "1-1-1.crash", "torvel-crash 1\nsignal 11\nthread 1\ntime 1 0\nmaps\n");
  base::write_file(records / ".2-1-1.crash.tmp", "torvel-crash 1\n");
  switch_crash_reports(true, target);
  switch_crash_reports(true, target);
  EXPECT_TRUE(crash_reports_active());
  EXPECT_TRUE(crash_recording());
  EXPECT_EQ(server.request_count(), 0u) << "console modes never send";

  start_crash_report_sending();
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));
  const auto before = std::chrono::steady_clock::now();
  switch_crash_reports(false, target);  // the endpoint never answers: the stop gives up after 2 s
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));
  EXPECT_FALSE(crash_reports_active());
  EXPECT_FALSE(crash_recording());
  EXPECT_TRUE(fs::is_empty(records));
  EXPECT_EQ(server.request_count(), 1u);
  stop_crash_report_sending();

  // The stalled request fails with the server gone; the sender must be gone before the process.
  owned_server.reset();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (thread_count() > threads_before && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(thread_count(), threads_before) << "the sender left behind did not end";
}

}  // namespace
}  // namespace torvel::app::crash
