// Passes against each other and against the world: the queue lock across threads and
// processes, a pass killed in the middle of a batch, the upload worker and `agents sync`.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <thread>

#include "base/lock.hpp"
#include "base/process.hpp"
#include "coding_agents/upload/sync_worker.hpp"
#include "upload_fixture.hpp"

namespace torvel::coding_agents {
namespace {

using testing::FakeAnswer;
using namespace std::chrono_literals;

base::RunResult run_agents_sync(std::stop_token stop = {}) {
  base::Command c{TORVEL_EXE, {"agents", "sync"}};
  base::RunOptions options;
  options.stop = std::move(stop);
  options.time_limit = 60s;
  return base::run_process(c, options);
}

std::string expect_pass_error(UploadEnv& env) {
  try {
    SyncPace pace;
    run_sync_pass(env.state_dir, pace, false);
  } catch (const base::Error& e) {
    return e.format_chain();
  }
  ADD_FAILURE() << "expected the pass to fail";
  return "";
}

TEST_F(UploadTest, PassesInTwoThreadsExcludeEachOther) {
  save_server();
  for (int i = 0; i < 20; ++i) enqueue("t" + std::to_string(i));
  server.push("POST", testing::kEventBatchRoute, FakeAnswer::delayed(1s));
  SyncPassSummary first;
  std::thread running([&] { first = pass(); });
  ASSERT_TRUE(server.wait_for_requests(1, 10s));

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(expect_pass_error(*this), "timed out locking " + (state_dir / "queue" / ".sync.lock").string());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  running.join();
  EXPECT_EQ(first.delivered, 20u);
}

TEST_F(UploadTest, ALockHeldByAnotherProcessTimesOut) {
  const auto lock_path = state_dir / "queue" / ".sync.lock";
  base::make_directories(lock_path.parent_path());
  std::stop_source stop;
  std::thread holder([&] {
    base::RunOptions o;
    o.stop = stop.get_token();
    base::run_process(base::Command{"/usr/bin/flock", {lock_path.string(), "sleep", "60"}}, o);
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (bool held = false; !held && std::chrono::steady_clock::now() < deadline;) {
    base::FileLock probe = base::FileLock::open(lock_path);
    held = !probe.try_lock();
    if (!held) std::this_thread::sleep_for(10ms);
  }

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(expect_pass_error(*this), "timed out locking " + lock_path.string());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);

  base::RunResult mode = run_agents_sync();
  EXPECT_EQ(mode.status.code, 1);
  EXPECT_EQ(mode.stderr_text, "torvel: timed out locking " + lock_path.string() + "\n");
  stop.request_stop();
  holder.join();
}

TEST_F(UploadTest, APassKilledMidBatchLosesNothing) {
  save_server();
  std::set<std::string> ids;
  for (int i = 0; i < 150; ++i) ids.insert(read_record(enqueue("t" + std::to_string(i))).event.event_id);
  // The first batch of 100 goes through; the server takes the second and never gets to answer.
  server.push("POST", testing::kEventBatchRoute, FakeAnswer::delayed(0ms));
  server.push("POST", testing::kEventBatchRoute, FakeAnswer::delayed(60s));
  std::stop_source stop;
  base::RunResult killed;
  std::thread child([&] { killed = run_agents_sync(stop.get_token()); });
  ASSERT_TRUE(server.wait_for_requests(2, 20s));
  stop.request_stop();
  child.join();
  EXPECT_EQ(killed.status.signal, SIGKILL);
  // The 50 in flight are all still queued; of the 100 answered before, those the kill caught
  // before their removal are too.
  std::set<std::string> left;
  for (const auto& path : list_record_files(state_dir / "queue")) left.insert(read_record(path).event.event_id);
  EXPECT_GE(left.size(), 50u);
  for (const auto& id : left) EXPECT_TRUE(ids.contains(id)) << id;
  const std::vector<std::string> first_batch = server.accepted_event_ids();
  for (const auto& id : ids) {
    const bool answered = std::find(first_batch.begin(), first_batch.end(), id) != first_batch.end();
    if (!answered) EXPECT_TRUE(left.contains(id)) << "sent but not answered, and gone: " << id;
  }

  SyncPassSummary s = pass();
  EXPECT_EQ(s.delivered, left.size());  // the second sending of each is answered "duplicate", which counts as delivered
  EXPECT_TRUE(list_record_files(state_dir / "queue").empty());
  auto accepted = server.accepted_event_ids();
  EXPECT_EQ(std::set<std::string>(accepted.begin(), accepted.end()), ids);
  EXPECT_EQ(accepted.size(), ids.size());
}

TEST_F(UploadTest, AgentsSyncDeliversEverythingAndPrintsNothing) {
  for (int i = 0; i < 3; ++i) enqueue("t" + std::to_string(i));
  base::RunResult unconfigured = run_agents_sync();  // every destination deferred: still success
  EXPECT_EQ(unconfigured.status.code, 0);
  EXPECT_EQ(unconfigured.stdout_text + unconfigured.stderr_text, "");

  save_server();
  base::RunResult r = run_agents_sync();
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.stdout_text + r.stderr_text, "");
  EXPECT_TRUE(list_record_files(state_dir / "queue").empty());
  EXPECT_EQ(server.accepted_event_ids().size(), 3u);
}

QueueRecord waiting_record(UploadEnv& env, const std::string& turn) {
  QueueRecord r = env.record_for(turn, env.dest());
  r.next_attempt_at = base::add(base::system_clock().now(), 1h);
  return r;
}

PassResult next_result(SyncWorker& worker) {
  auto got = worker.pass_results().recv_for(20s);
  EXPECT_EQ(got.status, base::RecvStatus::kItem);
  return got.item.value_or(PassResult{std::string("no result")});
}

TEST_F(UploadTest, AForcedWorkerForcesUntilAPassSucceeds) {
  save_server();
  enqueue(waiting_record(*this, "w1"));
  base::FileLock held = base::FileLock::open(state_dir / "queue" / ".sync.lock");
  held.lock();
  SyncWorker worker = spawn_sync_worker(true);

  worker.request_pass();
  PassResult failed = next_result(worker);
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_TRUE(std::get<std::string>(failed).starts_with("timed out locking ")) << std::get<std::string>(failed);
  held.unlock();

  worker.request_pass();
  EXPECT_EQ(std::get<SyncPassSummary>(next_result(worker)).delivered, 1u);  // still forced
  enqueue(waiting_record(*this, "w2"));
  worker.request_pass();
  EXPECT_EQ(std::get<SyncPassSummary>(next_result(worker)).delivered, 0u);  // no longer forced
}

TEST_F(UploadTest, AWorkerRunsOnePassPerRequest) {
  save_server();
  enqueue("t");
  server.push("POST", testing::kEventBatchRoute, FakeAnswer::delayed(300ms));
  {
    SyncWorker worker = spawn_sync_worker(false);
    worker.request_pass();
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    for (int i = 0; i < 3; ++i) worker.request_pass();
    EXPECT_EQ(std::get<SyncPassSummary>(next_result(worker)).delivered, 1u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(std::get<SyncPassSummary>(next_result(worker)), SyncPassSummary{});
    EXPECT_EQ(worker.pass_results().try_recv().status, base::RecvStatus::kTimeout);

    // Dropped while a pass runs: the pass still finishes.
    enqueue("late");
    server.push("POST", testing::kEventBatchRoute, FakeAnswer::delayed(300ms));
    worker.request_pass();
    ASSERT_TRUE(server.wait_for_requests(2, 10s));
  }
  EXPECT_TRUE(list_record_files(state_dir / "queue").empty());
}

// strace can trace and fail the system calls of a child here.
bool strace_can_inject() {
  if (!base::path_exists("/usr/bin/strace")) return false;
  base::Command c{"/usr/bin/strace", {"-f", "-qq", "-o", "/dev/null", "/bin/true"}};
  return base::run_process(c, {.time_limit = 20s}).status.code == 0;
}

// `agents sync` with `err` injected into the calls `call` that open or read `record`, those that
// `when` picks of each thread. A pass opens a record by its bare name in its open folder, which
// strace matches only as that name; a read names it by its descriptor, matched by its full path.
base::RunResult run_agents_sync_failing(const std::filesystem::path& record, const std::string& call, int err,
                                        const std::string& when) {
  // LeakSanitizer cannot work under ptrace: a sanitizer build's traced child runs without it.
  base::Command c{"/usr/bin/strace",
                  {"-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=" + call, "-P", record.string(), "-P",
                   record.filename().string(), "-e", "inject=" + call + ":error=" + std::to_string(err) + ":when=" + when,
                   TORVEL_EXE, "agents", "sync"}};
  return base::run_process(c, {.time_limit = 60s});
}

// A record that cannot be opened or read for a reason of the moment stays in the queue, the run
// fails with that error, and the next run delivers it; one failed open alone loses nothing either.
// A record that is no record leaves the queue for good. The others are delivered either way.
TEST(UnreadableRecords, StayWhenTheFaultPassesAndLeaveWhenItIsTheirs) {
  if (!strace_can_inject()) GTEST_SKIP() << "strace cannot trace a child here (not installed, or no ptrace)";
  enum class Fate { Stays, NotLost, Quarantined };
  struct Case {
    const char* name;
    const char* call;  // injected into; nothing: the record itself is spoilt
    int err;
    const char* when;  // of each thread's calls
    std::function<void(const std::filesystem::path&)> spoil;
    Fate fate;
    const char* error;
  };
  const auto replace_with = [](std::function<void(const std::filesystem::path&)> make) {
    return [make](const std::filesystem::path& p) {
      std::filesystem::remove(p);
      make(p);
    };
  };
  const std::vector<Case> cases = {
      {"too many open files", "openat", EMFILE, "1+", nullptr, Fate::Stays, "Too many open files (os error 24)"},
      {"too many open files in the system", "openat", ENFILE, "1+", nullptr, Fate::Stays,
       "Too many open files in system (os error 23)"},
      {"out of memory", "openat", ENOMEM, "1+", nullptr, Fate::Stays, "Cannot allocate memory (os error 12)"},
      {"an I/O error", "read", EIO, "1+", nullptr, Fate::Stays, "Input/output error (os error 5)"},
      {"one failed open", "openat", EMFILE, "1", nullptr, Fate::NotLost, nullptr},
      {"broken JSON", nullptr, 0, nullptr, [](const auto& p) { base::write_file(p, "{\"destination\":"); },
       Fate::Quarantined, nullptr},
      {"a folder", nullptr, 0, nullptr,
       replace_with([](const auto& p) { std::filesystem::create_directories(p / "x"); }), Fate::Quarantined, nullptr},
      {"a FIFO", nullptr, 0, nullptr, replace_with([](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }),
       Fate::Quarantined, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadEnv env;
    env.save_server();
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < 5; ++i) paths.push_back(env.enqueue("t" + std::to_string(i)));
    const std::filesystem::path& record = paths[2];
    const std::string text = base::read_file(record);
    if (c.spoil) c.spoil(record);
    const auto quarantined = env.state_dir / "rejected" / "malformed" / record.parent_path().filename() / record.filename();

    const base::RunResult first = c.call ? run_agents_sync_failing(record, c.call, c.err, c.when) : run_agents_sync();
    if (c.fate == Fate::NotLost) {
      // Read again later in the run, or left for the next.
      EXPECT_FALSE(base::path_exists(quarantined));
      EXPECT_EQ(first.status.code, base::path_exists(record) ? 1 : 0) << first.stderr_text;
    } else {
      EXPECT_EQ(env.server.accepted_event_ids().size(), 4u);
    }
    if (c.fate == Fate::Stays) {
      EXPECT_EQ(first.status.code, 1);
      EXPECT_EQ(first.stderr_text, "torvel: failed to read " + record.string() + ": " + c.error + "\n");
      EXPECT_EQ(base::read_file(record), text);
      EXPECT_FALSE(base::path_exists(quarantined));
    } else if (c.fate == Fate::Quarantined) {
      EXPECT_EQ(first.status.code, 0) << first.stderr_text;
      EXPECT_FALSE(base::path_exists(record));
      EXPECT_TRUE(base::path_exists(quarantined));
    }

    const base::RunResult later = run_agents_sync();
    EXPECT_EQ(later.status.code, 0) << later.stderr_text;
    EXPECT_TRUE(list_record_files(env.state_dir / "queue").empty());
    EXPECT_EQ(env.server.accepted_event_ids().size(), c.fate == Fate::Quarantined ? 4u : 5u);
  }
}

}  // namespace
}  // namespace torvel::coding_agents
