// Starting the set-up run from the loopback server's state: one run at a time.
#include "server/coding_agents_api/setup_run.hpp"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "server/server_state.hpp"
#include "support/temp_dir.hpp"

namespace torvel::server {
namespace {

namespace ca = coding_agents;

// A gate the run waits at, so the test decides when it ends.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  // Counts arrivals over the gate's whole life, so waiting for 2 means that a second run has got
  // here.
  int entered = 0;
  void pass() {
    std::unique_lock lock(mutex);
    // Counted before blocking, so wait_entered can return while the run is still held at the gate.
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void wait_entered(int n) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    // The gate isn't closed again, so the second run passes straight through.
    open = true;
    cv.notify_all();
  }
};

// Takes the run's mutex for a single look, which lets the test poll it; it also gives false while
// there is no run.
bool finished(CodingAgentsState& agents) {
  std::lock_guard lock(agents.setup_run.mutex);
  return agents.setup_run.run && !agents.setup_run.run->running();
}

TEST(SetupRunStart, TwoStartsAtOnceStartOneRun) {
  test::TempHome home;
  test::TempDir dir;
  // Declared before the server state, so this guard and both folders are destroyed after it.
  test::ScopedEnv state_dir{"TORVEL_DESKTOP_STATE_DIR", dir.path().string()};
  ServerState state;
  state.coding_agents = std::make_shared<CodingAgentsState>();
  CodingAgentsState& agents = *state.coding_agents;
  auto gate = std::make_shared<Gate>();
  // All the services answer at once except save_server_signin, which blocks at the gate and so
  // keeps the run going until the test releases it. The gate is captured by value, so the services
  // share ownership of it.
  agents.setup_services = [gate](const ServerState&) {
    ca::SetupServices s;
    s.cluster_label = [](const std::string&) { return std::string("srv:1"); };
    s.save_server_signin = [gate](const std::string&, const std::string&, const std::string&) { gate->pass(); };
    s.connect_agents = [](const ca::IntegrationState&) { return std::vector<ca::ConnectOutcome>{}; };
    s.make_reporter = [](const std::string&, const std::string&) { return ca::ProgressReporter{}; };
    return s;
  };

  EXPECT_FALSE(start_setup_run(state, agents));  // no sign-in remembered
  agents.remembered_signin = ServerSignin{"http://127.0.0.1:9/", "tok"};

  // Each thread writes its own element and the joins come before the reads, so plain bools need no
  // lock.
  bool results[2] = {false, false};
  std::thread a([&] { results[0] = start_setup_run(state, agents); });
  std::thread b([&] { results[1] = start_setup_run(state, agents); });
  a.join();
  b.join();
  // Both calls report success, so true doesn't mean that this call started the run; the arrival
  // count below shows that there was only one.
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  gate->wait_entered(1);
  {
    std::lock_guard lock(agents.setup_run.mutex);
    ASSERT_TRUE(agents.setup_run.run);
    EXPECT_TRUE(agents.setup_run.run->running());
    EXPECT_EQ(agents.setup_run.run->server_label, "srv:1");
    EXPECT_EQ(agents.setup_run.run->started_clock.size(), 8u);
  }
  // Released only after the checks above, since with an open gate the run could finish before
  // running() is read.
  gate->release();
  while (!finished(agents)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(gate->entered, 1);

  // After the run has finished, a new one starts.
  EXPECT_TRUE(start_setup_run(state, agents));
  gate->wait_entered(2);
  // With the background work waited for, finished can be asked once instead of polled.
  agents.wait_for_tasks();
  // finished locks the same mutex, so it has to be called before the lock below is taken.
  ASSERT_TRUE(finished(agents));
  std::lock_guard lock(agents.setup_run.mutex);
  EXPECT_TRUE(std::holds_alternative<ca::SetupFinished>(agents.setup_run.run->status));
  EXPECT_EQ(agents.setup_run.run->progress->phase, ca::SetupPhase::Done);
}

}  // namespace
}  // namespace torvel::server
