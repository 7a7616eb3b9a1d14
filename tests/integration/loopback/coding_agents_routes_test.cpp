// The coding-agents consent, state and retry routes and the sign-in hand-off, over the real
// loopback listener.

#include <gtest/gtest.h>

#include <condition_variable>
#include <sys/stat.h>
#include <thread>

#include "base/files.hpp"
#include "coding_agents/queue/queue.hpp"
#include "coding_agents/routing/state_file.hpp"
#include "integration/loopback/loopback_fixture.hpp"
#include "server/coding_agents_api/setup_run.hpp"
#include "server/coding_agents_api/state_routes.hpp"
#include "support/coding_agent_events.hpp"

namespace torvel::server {
namespace {

namespace ca = coding_agents;

// The delivery loop's wait: counts the loops waiting and ends them when stopped.
struct StoppableTestSleeper : base::Sleeper {
  // Guards `waiting` and `stopped`. Tests lock it too when they read the count.
  std::mutex mutex;
  std::condition_variable cv;
  int waiting = 0;
  bool stopped = false;
  // Ignores the requested duration and blocks until stop(), then throws to get out of the delivery
  // loop. The count goes up before the wait and is not lowered, so it tells how many sleeps were
  // entered in total. If stop() came first, the predicate is already true and the call throws at
  // once.
  void sleep_for(std::chrono::nanoseconds) override {
    std::unique_lock lock(mutex);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return stopped; });
    throw std::runtime_error("stopped");
  }
  void stop() {
    std::lock_guard lock(mutex);
    stopped = true;
    cv.notify_all();
  }
};

class CodingAgentsRoutes : public LoopbackTest {
 protected:
  // The base fixture starts first; the restart then puts the prepared state into the server, so
  // the clock, sleeper and services are in place before a request can reach them.
  void SetUp() override {
    LoopbackTest::SetUp();
    agents = std::make_shared<CodingAgentsState>();
    // A bare pointer into `time`, which therefore has to outlive its use here. Tests move this
    // clock by hand to age the cached queue count.
    agents->clock = &time.steady();
    agents->delivery_sleeper = sleeper;
    agents->setup_services = [](const ServerState&) {
      ca::SetupServices s;
      s.agent_detected = [](ca::AgentKind) { return false; };
      s.cluster_label = [](const std::string&) { return std::string("srv"); };
      s.save_server_signin = [](const std::string&, const std::string&, const std::string&) {};
      s.connect_agents = [](const ca::IntegrationState&) { return std::vector<ca::ConnectOutcome>{}; };
      s.list_sessions = [](ca::AgentKind) { return std::vector<ca::ListedSession>{}; };
      s.device_name = "box";
      s.make_reporter = [](const std::string&, const std::string&) { return ca::ProgressReporter{}; };
      return s;
    };
    restart([this](ServerState& s) { s.coding_agents = agents; });
  }
  // The loop, runs and deliveries end before the folders they use go.
  void TearDown() override {
    // Stop comes before the wait: a delivery loop blocked in the sleeper ends only through stop(),
    // so the other order would hang.
    sleeper->stop();
    agents->wait_for_tasks();
  }

  // Sends the app's own origin unless told otherwise, since posts without it are refused with 403.
  test::RawAnswer post(const std::string& path, const std::optional<std::string>& origin = std::nullopt) {
    return request("POST", path, "Origin: " + origin.value_or(app()));
  }
  std::filesystem::path consent_path() const { return state_dir.path() / "consent.json"; }
  std::string consent() const { return base::read_file_if_exists(consent_path()).value_or("(none)"); }
  // Sets the remembered sign-in directly rather than through on_server_signin, so no hand-off
  // starts as a side effect.
  void sign_in() { agents->remembered_signin = ServerSignin{"http://127.0.0.1:9/", "tok"}; }
  // Returns a copy taken under the lock, because the run's own thread may be changing the
  // original.
  std::optional<ca::SetupRun> run() {
    std::lock_guard lock(agents->setup_run.mutex);
    return agents->setup_run.run;
  }
  void wait_until_finished() {
    // Polls up to 1000 times, 10 ms apart, so a stuck run fails the test after about ten seconds
    // instead of hanging it. No run at all counts as not finished.
    for (int i = 0; i < 1000; ++i) {
      if (auto r = run(); r && !r->running()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the run did not end";
  }
  // Plants a run record with no work behind it. The fixed start time lets a test tell this record
  // from a run that was really started.
  void set_run(ca::SetupRunStatus status, std::optional<ca::SetupProgress> progress = std::nullopt) {
    std::lock_guard lock(agents->setup_run.mutex);
    ca::SetupRun r;
    r.status = std::move(status);
    r.progress = std::move(progress);
    r.started_at = r.updated_at = base::Timestamp{1'700'000'000, 0};
    agents->setup_run.run = std::move(r);
  }

  test::TempHome home;
  test::TempDir state_dir;
  // Declared after state_dir because its initializer reads that path; members are built in
  // declaration order.
  test::ScopedEnv state_env{"TORVEL_DESKTOP_STATE_DIR", state_dir.path().string()};
  base::FakeTime time;
  std::shared_ptr<StoppableTestSleeper> sleeper = std::make_shared<StoppableTestSleeper>();
  std::shared_ptr<CodingAgentsState> agents;
};

TEST_F(CodingAgentsRoutes, PostsFromElsewhereAreRefusedAndChangeNothing) {
  // Signed in, so a missing sign-in can't be the reason for the refusals below.
  sign_in();
  for (const char* path : {"/__torvel/coding-agents", "/__torvel/coding-agents/retry-form", "/__torvel/coding-agents/start",
                           "/__torvel/coding-agents/decline", "/__torvel/coding-agents/retry"}) {
    // No Origin header, a foreign one and the literal "null" are all refused alike, on each of the
    // five paths.
    for (const std::string extra : {"", "Origin: http://evil.example", "Origin: null"}) {
      auto a = request("POST", path, extra);
      EXPECT_EQ(a.status, 403u) << path << " " << extra;
      EXPECT_EQ(a.body, "This request has to come from the app itself.");
    }
  }
  EXPECT_EQ(consent(), "(none)");
  EXPECT_FALSE(run());
}

TEST_F(CodingAgentsRoutes, WithoutCodingAgentsTheRoutesRefuseButDeclineIsRecorded) {
  // Restarting without the fixture's setup leaves the server with no coding-agents state.
  restart({});
  const std::string not_set_up = "Coding agents aren't set up by this app.";
  EXPECT_EQ(request("GET", "/__torvel/coding-agents/state").status, 404u);
  auto a = post("/__torvel/coding-agents/start");
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.body, not_set_up);
  a = post("/__torvel/coding-agents/retry");
  EXPECT_EQ(a.status, 409u);
  EXPECT_EQ(a.body, "Sign in to a Torvel server in this window first.");
  // The form route answers with a redirect even here, where the start route gives 404, and it
  // records no consent.
  EXPECT_EQ(post("/__torvel/coding-agents").status, 303u);
  EXPECT_EQ(consent(), "(none)");
  // The answer is 404, yet the decision is written first, so a refusal holds even when there is
  // nothing to set up.
  a = post("/__torvel/coding-agents/decline");
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.body, not_set_up);
  EXPECT_EQ(consent(), R"({"decision":"declined"})");
  EXPECT_EQ(request("GET", "/__torvel/coding-agents").header("Location"), "/__torvel/connect");
}

TEST_F(CodingAgentsRoutes, SignedOutStartIsRefusedAndDeclineAnswersTheState) {
  auto a = post("/__torvel/coding-agents/start");
  EXPECT_EQ(a.status, 409u);
  EXPECT_EQ(a.body, "Sign in to a Torvel server in this window first.");
  // A refused start must not leave consent behind; otherwise a later sign-in would find a grant
  // and start a run.
  EXPECT_EQ(consent(), "(none)");
  auto f = post("/__torvel/coding-agents");
  EXPECT_EQ(f.status, 303u);
  EXPECT_EQ(f.header("Location"), "/__torvel/coding-agents");
  EXPECT_EQ(consent(), "(none)");

  a = post("/__torvel/coding-agents/decline");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  // Compared whole, so an added, renamed or reordered key fails here. The keys come in
  // alphabetical order.
  EXPECT_EQ(a.body, R"({"backlog":{"next_attempt_at":null,"pending":0,"rejected":0,"sending":false},)"
                    R"("consent":"declined","desktop":true,"run":null,"signed_in":false})");
  struct stat st {};
  ASSERT_EQ(::stat(consent_path().c_str(), &st), 0);
  // Only the owner may read or write the decision; the mask drops the file-type bits that st_mode
  // also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A damaged decision asks again.
  base::write_file(consent_path(), R"({"decision":"granted")");
  // The text lacks its closing brace. Although "granted" can still be read in it, it counts as no
  // decision rather than as consent.
  EXPECT_NE(request("GET", "/__torvel/coding-agents/state").body.find(R"("consent":"unasked")"), std::string::npos);
}

TEST_F(CodingAgentsRoutes, StartRunsOnceAndRetryChoosesBetweenARunAndADelivery) {
  sign_in();
  auto a = post("/__torvel/coding-agents/start");
  EXPECT_EQ(a.status, 202u);
  EXPECT_NE(a.body.find(R"("consent":"granted")"), std::string::npos);
  EXPECT_NE(a.body.find(R"("signed_in":true)"), std::string::npos);
  EXPECT_EQ(consent(), R"({"decision":"granted"})");
  // Waits for the real run to end, so the planted records further down aren't overwritten by it.
  wait_until_finished();
  auto finished = run();
  ASSERT_TRUE(finished && finished->progress);
  EXPECT_TRUE(std::holds_alternative<ca::SetupFinished>(finished->status));
  const std::string body = request("GET", "/__torvel/coding-agents/state").body;
  // An undetected agent is still listed, with its import "skipped" and all counts at zero.
  EXPECT_NE(body.find(R"("run":{"agents":[{"connected":false,"detected":false,"id":"claude","import":{"done":0,)"
                      R"("error":null,"failed":0,"pending":0,"rejected":0,"rejected_reasons":[],"sessions":0,)"
                      R"("status":"skipped","total":0,"turns":0},"name":"Claude Code"})"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("phase":"done")"), std::string::npos) << body;

  // After a finished run, retry delivers and starts no run.
  a = post("/__torvel/coding-agents/retry");
  EXPECT_EQ(a.status, 202u);
  // Both retries answer as accepted, so the unchanged start time is what shows that no new run
  // replaced the finished one.
  EXPECT_EQ(run()->started_at, finished->started_at);
  EXPECT_EQ(post("/__torvel/coding-agents/retry-form").status, 303u);
  EXPECT_EQ(run()->started_at, finished->started_at);

  // A start during a run starts nothing; a run that had no progress yet reads as discovering.
  set_run(ca::SetupRunning{});
  a = post("/__torvel/coding-agents/start");
  EXPECT_EQ(a.status, 202u);
  // 1'700'000'000 seconds is 2023-11-14T22:13:20Z, so this is the planted run and not a fresh one.
  EXPECT_NE(a.body.find(R"("run":{"agents":[],"delivered":0,"error":null,"phase":"discovering",)"
                        R"("started_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z","windows":[],)"
                        R"("windows_read":0})"),
            std::string::npos)
      << a.body;

  // A failed run keeps its progress in the document, and retry starts a new run.
  ca::SetupProgress progress;
  // The progress says importing while the status says failed. The document below shows "failed":
  // the status wins over the last phase reached.
  progress.phase = ca::SetupPhase::Importing;
  // The last two numbers are sessions and turns, 2 and 5 in the document.
  progress.windows.push_back({"Last 8 hours", ca::WindowStatus::Running, 2, 5});
  set_run(ca::SetupFailed{"it broke"}, progress);
  const std::string failed = request("GET", "/__torvel/coding-agents/state").body;
  EXPECT_NE(failed.find(R"("error":"it broke","phase":"failed")"), std::string::npos) << failed;
  EXPECT_NE(failed.find(R"("windows":[{"label":"Last 8 hours","sessions":2,"status":"running","turns":5}])"),
            std::string::npos);
  EXPECT_EQ(post("/__torvel/coding-agents/retry").status, 202u);
  // A start time other than the planted one proves that retry began a new run.
  EXPECT_NE(run()->started_at, (base::Timestamp{1'700'000'000, 0}));
  wait_until_finished();
}

TEST_F(CodingAgentsRoutes, AStateFolderThatIsAFileFailsTheStart) {
  sign_in();
  base::write_file(state_dir.path() / "state", "x");
  // Points the state folder at a plain file, so creating the folder must fail. It replaces the
  // fixture's value for this test.
  test::ScopedEnv file_env{"TORVEL_DESKTOP_STATE_DIR", (state_dir.path() / "state").string()};
  auto a = post("/__torvel/coding-agents/start");
  EXPECT_EQ(a.status, 500u);
  // Only the start of the message is compared; what follows the colon is the reason for the
  // failure.
  EXPECT_EQ(a.body.rfind("failed to create " + (state_dir.path() / "state").string() + ": ", 0), 0u) << a.body;
  EXPECT_FALSE(run());
  // Declining has to be stored as well, so it fails in the same way instead of claiming success.
  EXPECT_EQ(post("/__torvel/coding-agents/decline").status, 500u);
}

TEST_F(CodingAgentsRoutes, TheQueueIsCountedAtMostEveryFiveSeconds) {
  // Cuts out the digits after the first "pending" key. Its quoted name and colon are 10
  // characters, and the backlog precedes the run in the document, so an agent's import count isn't
  // picked up.
  auto pending = [&] {
    const std::string body = request("GET", "/__torvel/coding-agents/state").body;
    const auto at = body.find("\"pending\":");
    return body.substr(at + 10, body.find(',', at) - at - 10);
  };
  // This first request also fills the cache, and the five seconds count from here.
  EXPECT_EQ(pending(), "0");
  // Written straight to the queue folder, so the server gets no notice of it and can only find it
  // by counting again.
  ca::enqueue_event(state_dir.path(), test::queue_record());
  time.advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(pending(), "0");
  // 4999 ms plus 1 ms reaches exactly five seconds, the first moment at which a new count is made.
  time.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(pending(), "1");
  ca::enqueue_event(state_dir.path(), test::queue_record(test::valid_event("abc", "t2")));
  // The end of a delivery clears the cache.
  {
    std::lock_guard lock(agents->summary_mutex);
    agents->cached_summary.reset();
  }
  // The clock hasn't moved since the last count, so only the cleared cache can explain the 2.
  EXPECT_EQ(pending(), "2");
}

TEST_F(CodingAgentsRoutes, TheHandOffSavesForRoutingStartsOneDeliveryLoopAndTheGrantedRun) {
  // Runs the hand-off inside the sign-in call, so the checks that follow on_server_signin see its
  // finished effects.
  agents->on_new_signin = [](const ServerState& state, const ServerSignin&) { hand_off_signin_now(state); };
  // Two different sign-ins at once: one loop.
  std::thread a([&] { on_server_signin(state_, "http://127.0.0.1:9/", "one"); });
  std::thread b([&] { on_server_signin(state_, "http://127.0.0.1:9/", "two"); });
  a.join();
  b.join();
  {
    std::unique_lock lock(sleeper->mutex);
    // Waits until a loop has reached its sleep. The count survives that moment, so a loop that
    // arrived before this wait is not missed.
    sleeper->cv.wait(lock, [&] { return sleeper->waiting >= 1; });
  }
  EXPECT_FALSE(std::filesystem::exists(state_dir.path() / "servers.json")) << "no agent is routed";
  EXPECT_FALSE(run()) << "consent was not given";

  // A routed agent and consent: the next sign-in saves servers.json and starts the run.
  const auto routed = ca::routing_state_path(ca::AgentKind::Codex, ca::RoutingLocation::Desktop);
  std::filesystem::create_directories(routed.parent_path());
  base::write_file(routed, "{}");
  base::write_file(consent_path(), R"({"decision":"granted"})");
  // The trailing slashes are gone in the saved url, and "active" is host and port alone. The
  // middle part of the token isn't valid base64, so no username can be read from it and none is
  // saved.
  on_server_signin(state_, "https://127.0.0.1:8443//", "a.@@@.c");
  const std::string servers = base::read_file(state_dir.path() / "servers.json");
  EXPECT_NE(servers.find(R"("active": "127.0.0.1:8443")"), std::string::npos) << servers;
  EXPECT_NE(servers.find(R"("url": "https://127.0.0.1:8443")"), std::string::npos) << servers;
  EXPECT_EQ(servers.find("username"), std::string::npos);
  ASSERT_TRUE(run());
  wait_until_finished();
  const auto started = run()->started_at;

  // The same sign-in again does nothing at all.
  std::filesystem::remove(state_dir.path() / "servers.json");
  on_server_signin(state_, "https://127.0.0.1:8443//", "a.@@@.c");
  EXPECT_FALSE(std::filesystem::exists(state_dir.path() / "servers.json"));
  EXPECT_EQ(run()->started_at, started);
  std::lock_guard lock(sleeper->mutex);
  // Still one after four sign-in calls; a second loop would have raised the count on reaching its
  // own sleep.
  EXPECT_EQ(sleeper->waiting, 1);
}

}  // namespace
}  // namespace torvel::server
