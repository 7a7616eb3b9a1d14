/*
 * Runs whole capture calls against a temporary state folder and checks what they leave behind:
 * queued and rejected records, the watermark of the session, the report lines and the lock. Tests
 * build turns with completed_turn, wrap them with session_with and hand them to the fixture's
 * capture, which adds the fake clocks and the output stream. Results are then read back from disk
 * with queued, files_under and read_watermark, so the stored form is checked as well as the
 * returned CaptureOutcome. An agent has to be installed with install_agent first, otherwise
 * capture throws before it writes a record.
 */
#include "coding_agents/capture/capture.hpp"

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/lock.hpp"
#include "coding_agents/events/event_validation.hpp"
#include "coding_agents/queue/queue.hpp"
#include "coding_agents/capture/watermark.hpp"
#include "support/coding_agent_events.hpp"
#include "support/temp_dir.hpp"

namespace torvel::coding_agents {
namespace {

namespace fs = std::filesystem;
using test::completed_turn;

// Report lines go to a memory stream; time is fake.
class CaptureTest : public ::testing::Test {
 protected:
  CaptureTest() {
    // The stream keeps the addresses of buf_ and len_ and updates both on a flush or close. The
    // null initialisers of these members have already run when the constructor body starts, so
    // they cannot overwrite what is set here.
    out_ = open_memstream(&buf_, &len_);
    env.clock = &time.clock();
    env.steady = &time.steady();
    env.sleeper = &time.sleeper();
    env.out = out_;
  }
  ~CaptureTest() override {
    // Close before free: fclose may still write to the buffer and update buf_, and the buffer then
    // belongs to the caller, who has to free it.
    std::fclose(out_);
    std::free(buf_);
  }

  // Returns everything printed since the test began, not just the last capture's lines. A test
  // that expects silence therefore compares with the same text again. Without the flush, buf_ and
  // len_ could be stale or still null.
  std::string output() {
    std::fflush(out_);
    return std::string(buf_, len_);
  }

  // Takes the session by value, so a test can pass the same variable twice and still read it
  // afterwards. The deadline lies nine seconds ahead on the fake steady clock; tests that must not
  // wait for the lock call the capture functions directly with a deadline of now.
  CaptureOutcome capture(CapturedSession s, AgentKind kind = AgentKind::Claude, bool quiet = false) {
    return capture_session_turns(kind, std::move(s), time.steady_now() + std::chrono::seconds(9), quiet, env);
  }

  // Lists regular files only, so folders do not count. A missing root gives an empty list, because
  // recursive_directory_iterator would throw on it. Sorting is needed since the iteration order is
  // unspecified and two listings are compared with each other.
  std::vector<fs::path> files_under(const fs::path& root) {
    std::vector<fs::path> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Reads a record back through the real parser from <state folder>/<where>/<destination
  // folder>/<event id>.json, where the second part is "queue" or "rejected". A record that is
  // missing or unreadable makes the test fail here.
  QueueRecord queued(const std::string& event_id, std::string_view where = "queue") {
    return parse_queue_record(
        base::read_file(dir / std::string(where) / queue_dir_name(test::destination()) / (event_id + ".json")));
  }

  test::TempHome home;
  test::TempDir dir;
  // Has to come after dir, whose path it reads while the members are initialised in order of
  // declaration. It is also destroyed before dir, so the variable does not outlive the folder it
  // names.
  test::ScopedEnv state{"TORVEL_DESKTOP_STATE_DIR", dir.path().string()};
  // ts() is 08:15:00, so the clock stands at 08:16:40, the time that the expected report lines
  // begin with.
  base::FakeTime time{test::ts(100)};
  CaptureEnv env;

 private:
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* out_ = nullptr;
};

// Leaves the title and the parent for the test to set on the returned session. The default id
// means that repeated captures in one test meet the same watermark and the same lock.
CapturedSession session_with(std::vector<CapturedTurn> turns, std::string id = "s1") {
  CapturedSession s;
  s.session_id = std::move(id);
  s.turns = std::move(turns);
  return s;
}

TEST_F(CaptureTest, RefusesAgentsThatAreNotInstalledOrBound) {
  try {
    capture(session_with({completed_turn("t1")}), AgentKind::Cursor);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Cursor CLI is not installed — run: torvel agents install cursor");
  }
  // The last argument leaves out the cluster binding, so this agent gets past the check for an
  // installation and is stopped by the next one.
  test::install_agent(AgentKind::Codex, true, false);
  try {
    capture(session_with({completed_turn("t1")}), AgentKind::Codex);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(),
                 "installed integration has no cluster binding; reinstall it with: torvel agents install <agent>");
  }
  // Both refusals come before any state is written: not even the empty folders exist.
  EXPECT_FALSE(fs::exists(dir / "queue"));
  EXPECT_FALSE(fs::exists(dir / "watermarks"));
}

TEST_F(CaptureTest, QueuesCompletedTurnsOnceAndReports) {
  test::install_agent(AgentKind::Claude);
  CapturedTurn unfinished = completed_turn("t3", 4);
  unfinished.llm_calls.clear();  // a response but no model call yet
  CapturedSession s = session_with({completed_turn("t1"), completed_turn("t2", 2), unfinished});
  // 600 bytes are over the title limit. The stored title below is 509 bytes plus the three dots,
  // 512 in all.
  s.title = std::string(600, 'T');

  const CaptureOutcome first = capture(s);
  ASSERT_EQ(first.queued.size(), 2u);
  // Three turns went in, but the unfinished one is neither counted nor reported. It is also
  // missing from the watermark below, so a later capture can still take it once it is complete.
  EXPECT_EQ(first.new_turns, 2u);
  EXPECT_EQ(first.quarantined, 0u);
  EXPECT_EQ(first.queued[0], stable_event_id("claude", "s1", "t1"));
  const std::string line = "2025-03-01T08:16:40+00:00 session s1 — queued 2 completed turn(s) for local; quarantined 0\n";
  EXPECT_EQ(output(), line);

  const QueueRecord r = queued(first.queued[1]);
  EXPECT_EQ(r.delivery_state, DeliveryState::Pending);
  EXPECT_EQ(r.created_at, test::ts(100));
  EXPECT_EQ(r.updated_at, r.created_at);
  // The event carries the end time of its turn, while created_at of the record around it comes
  // from the clock. A late capture thus does not change when the turn is said to have happened.
  EXPECT_EQ(r.event.captured_at, s.turns[1].ended_at);
  EXPECT_EQ(r.event.source.agent_name, "Claude Code on test");
  EXPECT_EQ(r.event.session.title, std::string(509, 'T') + "...");
  EXPECT_EQ(r.event.turn.prompt, "prompt of t2");
  EXPECT_EQ(r.event.capture_policy, CapturePolicy::Content);

  const WatermarkPaths paths = watermark_paths(dir.path(), "claude", "s1");
  // The exact text pins the member order and the empty lists. The ids in captured_turn_ids are
  // what makes the second capture skip t1 and t2; the two counters stay at 0 although two turns
  // were queued.
  EXPECT_EQ(base::read_file(paths.watermark),
            R"({"exported_turns":0,"uploaded_messages":0,"exported_turn_ids":[],"uploaded_turn_ids":[],)"
            R"("captured_turn_ids":["t1","t2"]})");

  // Again: nothing new, nothing printed, no file touched.
  const auto before = fs::last_write_time(paths.watermark);
  const auto files = files_under(dir.path());
  const CaptureOutcome second = capture(s);
  EXPECT_TRUE(second.queued.empty());
  EXPECT_EQ(second.new_turns, 0u);
  EXPECT_EQ(output(), line);
  EXPECT_EQ(files_under(dir.path()), files);
  // An equal modification time shows that the watermark was not even rewritten with the same
  // content.
  EXPECT_EQ(fs::last_write_time(paths.watermark), before);
}

TEST_F(CaptureTest, DeferredSessionAndQuietFlag) {
  test::install_agent(AgentKind::Claude);
  CapturedTurn running = completed_turn("t1");
  // A turn without a response is not complete, just like the one without a model call in the test
  // above.
  running.response.reset();
  const CaptureOutcome o = capture(session_with({running}));
  EXPECT_EQ(o.new_turns, 0u);
  const std::string line = "2025-03-01T08:16:40+00:00 session s1 — no completed turns; deferred\n";
  EXPECT_EQ(output(), line);
  capture(session_with({running}), AgentKind::Claude, true);
  // The quiet flag has to silence both kinds of line: the deferred one for s1 and the queued one
  // for s2, which does have a completed turn.
  capture(session_with({completed_turn("t2")}, "s2"), AgentKind::Claude, true);
  EXPECT_EQ(output(), line);
  // Deferring leaves no watermark, so nothing marks t1 as done before it is complete.
  EXPECT_FALSE(fs::exists(watermark_paths(dir.path(), "claude", "s1").watermark));
}

TEST_F(CaptureTest, MetadataOnlyDropsContentKeepsParent) {
  // The false here switches content capture off for this agent, which gives the event its
  // metadata_only policy.
  test::install_agent(AgentKind::Codex, false);
  CapturedTurn t = completed_turn("t1");
  CodingAgentToolCall call;
  call.id = "c1";
  call.name = "shell";
  call.arguments = base::Json::parse(R"({"cmd":"ls"})");
  call.output = base::Json("out");
  call.error = "e";
  call.association = ToolCallAssociation::Turn;
  t.tool_calls.push_back(call);
  CapturedSession s = session_with({t});
  s.title = "title";
  s.parent = CodingAgentSessionParent{"parent", std::nullopt, std::string("explorer")};
  const auto o = capture(s, AgentKind::Codex);
  ASSERT_EQ(o.queued.size(), 1u);
  const CodingAgentEventV1 e = queued(o.queued[0]).event;
  EXPECT_EQ(e.capture_policy, CapturePolicy::MetadataOnly);
  EXPECT_EQ(e.session.title, std::nullopt);
  EXPECT_EQ(e.turn.prompt, std::nullopt);
  EXPECT_EQ(e.turn.response, std::nullopt);
  // The tool call itself stays in the list; only its arguments, output and error are removed.
  EXPECT_EQ(e.turn.tool_calls[0].arguments, std::nullopt);
  EXPECT_EQ(e.turn.tool_calls[0].output, std::nullopt);
  EXPECT_EQ(e.turn.tool_calls[0].error, std::nullopt);
  EXPECT_EQ(e.session.parent, s.parent);
  // The event's session id has the agent id put in front, so the same source id used by two agents
  // gives two sessions.
  EXPECT_EQ(e.session.id, "codex:s1");
}

TEST_F(CaptureTest, InvalidTurnIsQuarantinedOthersQueued) {
  test::install_agent(AgentKind::Claude);
  CapturedTurn big = completed_turn("big", 2);
  // One byte more than the limit of 1048576 that the error text names.
  big.prompt = std::string(1048577, 'p');
  CapturedTurn capped = completed_turn("capped", 4);
  CodingAgentToolCall call;
  call.id = "c";
  call.name = "Write";
  call.association = ToolCallAssociation::Turn;
  // Also larger than 1048576 bytes, but in a tool argument. That is shortened instead of rejected,
  // so this turn is queued while the one with the long prompt is quarantined.
  call.arguments = base::Json(std::string(1100000, 'a'));
  capped.tool_calls.push_back(call);

  const CaptureOutcome o = capture(session_with({completed_turn("t1"), big, capped}));
  EXPECT_EQ(o.queued.size(), 2u);
  EXPECT_EQ(o.quarantined, 1u);
  // New turns are the queued and the quarantined ones together: 2 + 1.
  EXPECT_EQ(o.new_turns, 3u);
  const std::string out = output();
  EXPECT_NE(out.find(" session s1 turn big — quarantined invalid event: turn.prompt must be at most 1048576 bytes\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("queued 2 completed turn(s) for local; quarantined 1\n"), std::string::npos);

  const QueueRecord rejected = queued(stable_event_id("claude", "s1", "big"), "rejected");
  EXPECT_EQ(rejected.delivery_state, DeliveryState::Rejected);
  EXPECT_EQ(rejected.last_error, "invalid event: turn.prompt must be at most 1048576 bytes");
  // The quarantined turn is listed too, in its place between the others, so it is not rejected
  // again on every capture.
  EXPECT_EQ(read_watermark(watermark_paths(dir.path(), "claude", "s1").watermark).captured_turn_ids,
            (std::vector<std::string>{"t1", "big", "capped"}));

  // Oversized tool arguments arrive as their own text, cut.
  const auto args = queued(stable_event_id("claude", "s1", "capped")).event.turn.tool_calls[0].arguments;
  ASSERT_TRUE(args && args->is_string());
  EXPECT_EQ(args->get_ref<const std::string&>().size(), 524288u);
}

// A long session is built and written on several threads: what it queues, quarantines, reports
// and lists in the watermark still follows the order of its turns.
TEST_F(CaptureTest, LongSessionKeepsTheOrderOfItsTurns) {
  test::install_agent(AgentKind::Claude);
  std::vector<CapturedTurn> turns;
  std::vector<std::string> ids, queued_ids;
  for (int i = 0; i < 300; ++i) {
    CapturedTurn t = completed_turn("t" + std::to_string(i), i + 1);
    // The first, a middle and the last turn are invalid, so the order is tested at both ends and
    // inside the session.
    if (i == 0 || i == 151 || i == 299) t.prompt = std::string(1048577, 'p');
    else queued_ids.push_back(stable_event_id("claude", "s1", t.id));
    ids.push_back(t.id);
    turns.push_back(std::move(t));
  }
  const CaptureOutcome o = capture(session_with(std::move(turns)));
  EXPECT_EQ(o.queued, queued_ids);
  EXPECT_EQ(o.quarantined, 3u);
  const std::string out = output();
  const auto line = [&](int i) { return out.find(" session s1 turn t" + std::to_string(i) + " — quarantined"); };
  ASSERT_NE(line(299), std::string::npos) << out;
  EXPECT_LT(line(0), line(151));
  EXPECT_LT(line(151), line(299));
  // The list of queued ids skips t0 and t151. Up to index 149 the turn number is the index plus 1,
  // and from index 150 it is the index plus 2, so index 200 is t202.
  EXPECT_EQ(queued(queued_ids[200]).event.turn.prompt, "prompt of t202");
  EXPECT_EQ(files_under(dir / "queue").size(), queued_ids.size());  // no temp file left
  EXPECT_EQ(files_under(dir / "rejected").size(), 3u);
  EXPECT_EQ(read_watermark(watermark_paths(dir.path(), "claude", "s1").watermark).captured_turn_ids, ids);
}

// A record that cannot be put in place fails the capture: the records before it stay (queued
// again later under the same ids), no temp file stays, and the watermark lists nothing.
TEST_F(CaptureTest, AFailedRecordOfALongSessionLeavesNoTempAndNoWatermark) {
  test::install_agent(AgentKind::Claude);
  std::vector<CapturedTurn> turns;
  for (int i = 0; i < 200; ++i) turns.push_back(completed_turn("t" + std::to_string(i), i + 1));
  const fs::path folder = dir / "queue" / queue_dir_name(test::destination());
  const fs::path blocked = folder / (stable_event_id("claude", "s1", "t120") + ".json");
  // The record's own path is made a folder with something in it, so a file cannot be moved there.
  // Turns before t120 are not affected.
  fs::create_directories(blocked / "x");  // a folder where the record must go
  EXPECT_THROW(capture(session_with(turns)), base::Error);
  const std::vector<fs::path> left = files_under(folder);
  // Exactly the records before the blocked one are in place. None from t121 on may appear, even if
  // it was already written on another thread. The blocking folder is not counted, as files_under
  // lists files only.
  EXPECT_EQ(left.size(), 120u);  // t0 to t119
  for (const auto& f : left) EXPECT_EQ(f.extension(), ".json") << f;
  const fs::path watermark = watermark_paths(dir.path(), "claude", "s1").watermark;
  EXPECT_TRUE(read_watermark(watermark).captured_turn_ids->empty());
  for (const auto& f : files_under(watermark.parent_path())) EXPECT_NE(f.extension(), ".tmp") << f;
  fs::remove_all(blocked);
  // With no turn in the watermark, all 200 are queued again. The 120 records already there have
  // the same event ids and so the same file names, which is why the folder ends with 200 files and
  // not 320.
  EXPECT_EQ(capture(session_with(turns)).queued.size(), 200u);
  EXPECT_EQ(files_under(folder).size(), 200u);
}

TEST_F(CaptureTest, UnwritableTextIsQuarantinedNotBlocking) {
  test::install_agent(AgentKind::Claude);
  CapturedTurn broken = completed_turn("broken");
  broken.response = "caf\xe9";  // Latin-1, not UTF-8
  CaptureOutcome o = capture(session_with({broken}));
  EXPECT_EQ(o.quarantined, 1u);
  // The broken turn is passed in again before a good one, to show that it does not stop the turns
  // after it.
  o = capture(session_with({broken, completed_turn("t2", 2)}));
  EXPECT_EQ(o.queued.size(), 1u);
  const QueueRecord r = queued(stable_event_id("claude", "s1", "broken"), "rejected");
  EXPECT_EQ(r.last_error, "invalid event: coding-agent event could not be serialized: "
                          "JSON text holds a string that is not valid UTF-8");
  // The rejected record has to be valid JSON itself, so the bad byte is replaced by U+FFFD in the
  // stored copy.
  EXPECT_EQ(r.event.turn.response, "caf\uFFFD");
}

TEST_F(CaptureTest, ToolValuesTooDeepForTheQueueReaderTravelAsText) {
  test::install_agent(AgentKind::Claude);
  // Wraps the number 1 in depth arrays: nested(2) is [[1]].
  auto nested = [](std::size_t depth) {
    base::Json v = 1;
    for (std::size_t i = 0; i < depth; ++i) v = base::Json::array({v});
    return v;
  };
  CapturedTurn t = completed_turn("t1");
  CodingAgentToolCall fits, deep;
  fits.id = "fits";
  deep.id = "deep";
  fits.name = deep.name = "Tool";
  fits.association = deep.association = ToolCallAssociation::Turn;
  // 122 levels are the most that stay JSON here and 123 the first that become text. The value sits
  // inside several levels of the record, and those count for the reader as well.
  fits.arguments = nested(122);
  deep.arguments = nested(123);
  deep.output = nested(126);
  t.tool_calls = {fits, deep};
  const CaptureOutcome o = capture(session_with({t}));
  ASSERT_EQ(o.queued.size(), 1u);
  const QueueRecord r = queued(o.queued[0]);  // reads back whole
  EXPECT_EQ(r.event.turn.tool_calls[0].arguments, nested(122));
  // The text is the compact JSON of the value, so no part of it is lost at this size.
  EXPECT_EQ(r.event.turn.tool_calls[1].arguments, base::Json(base::to_compact_json(nested(123))));
  EXPECT_TRUE(r.event.turn.tool_calls[1].output->is_string());
}

TEST_F(CaptureTest, TurnIdSeenTwiceIsQueuedOnce) {
  test::install_agent(AgentKind::Claude);
  CapturedTurn again = completed_turn("t1", 5);
  again.prompt = "second copy";
  const CaptureOutcome o = capture(session_with({completed_turn("t1"), again}));
  EXPECT_EQ(o.queued, std::vector<std::string>{stable_event_id("claude", "s1", "t1")});
  EXPECT_EQ(o.new_turns, 1u);
  // The first copy wins; the later one with the same id is dropped, not merged, and does not count
  // as new.
  EXPECT_EQ(queued(o.queued[0]).event.turn.prompt, "prompt of t1");
  EXPECT_EQ(read_watermark(watermark_paths(dir.path(), "claude", "s1").watermark).captured_turn_ids,
            std::vector<std::string>{"t1"});
}

TEST_F(CaptureTest, LegacyProgressIsReplayedOnce) {
  test::install_agent(AgentKind::Claude);
  const WatermarkPaths p = watermark_paths(dir.path(), "claude", "s1");
  base::make_directories(p.legacy.parent_path());
  // The old format has only counts and no turn ids, so it cannot tell which turns were sent. That
  // is why t1 is queued although four turns are recorded as exported.
  base::write_file(p.legacy, R"({"exported_turns":4,"uploaded_messages":4})");
  const CaptureOutcome o = capture(session_with({completed_turn("t1")}));
  EXPECT_EQ(o.queued.size(), 1u);
  EXPECT_NE(output().find("session s1 — migrated legacy progress; replaying complete turns once\n"), std::string::npos);
  const Watermark w = read_watermark(p.watermark);
  EXPECT_EQ(w.exported_turns, 0u);  // the new (empty) list's length
  EXPECT_EQ(w.captured_turn_ids, std::vector<std::string>{"t1"});
}

// An import writes one session's records while it commits the one before on another thread:
// until its commit, a prepared capture names no record, lists no turn and keeps the lock.
TEST_F(CaptureTest, APreparedCaptureNamesNothingUntilItsCommit) {
  test::install_agent(AgentKind::Claude);
  const fs::path folder = dir / "queue" / queue_dir_name(test::destination());
  const WatermarkPaths paths = watermark_paths(dir.path(), "claude", "s1");
  const auto session = [] { return session_with({completed_turn("t1"), completed_turn("t2", 2)}); };
  // Opens its own handle on the lock file, so it competes with the capture even within one
  // process. The probe's lock has to end with this function, or the next prepare would time out.
  const auto lock_is_free = [&] {
    base::FileLock other = base::FileLock::open(paths.lock);
    return other.try_lock();
  };
  // Counts only files that already have their final name. Between prepare and commit the folder
  // may hold temporary files, so the plain number of files would say nothing.
  const auto named = [&] {
    std::size_t n = 0;
    for (const auto& f : files_under(folder)) n += f.extension() == ".json";
    return n;
  };

  {
    // Never committed: leaving the block has to remove its files and release the lock.
    PreparedCapture dropped = prepare_session_capture(AgentKind::Claude, session(), time.steady_now(), false, env);
    EXPECT_FALSE(lock_is_free());
  }
  const auto listed = [&] { return read_watermark(paths.watermark).captured_turn_ids.value_or(std::vector<std::string>{}); };
  EXPECT_TRUE(files_under(folder).empty());
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(lock_is_free());

  PreparedCapture prepared = prepare_session_capture(AgentKind::Claude, session(), time.steady_now(), false, env);
  EXPECT_EQ(named(), 0u);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(output(), "");
  EXPECT_FALSE(lock_is_free());

  CaptureOutcome outcome;
  // The commit runs on another thread than the prepare, so the lock must be releasable from there.
  // The join comes before outcome is read, which keeps the two threads from touching it at once.
  std::thread([&] { outcome = prepared.commit(); }).join();
  EXPECT_EQ(outcome.queued.size(), 2u);
  EXPECT_EQ(named(), 2u);
  EXPECT_EQ(files_under(folder).size(), 2u);
  EXPECT_EQ(listed(), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(output(), "2025-03-01T08:16:40+00:00 session s1 — queued 2 completed turn(s) for local; quarantined 0\n");
  EXPECT_TRUE(lock_is_free());
}

TEST_F(CaptureTest, LockHeldElsewhere) {
  test::install_agent(AgentKind::Claude);
  const WatermarkPaths p = watermark_paths(dir.path(), "claude", "s1");
  // No capture has run yet in this state folder, so the test makes the folder for the lock file
  // itself.
  base::make_directories(p.lock.parent_path());
  base::FileLock other = base::FileLock::open(p.lock);
  ASSERT_TRUE(other.try_lock());
  try {
    capture_session_turns(AgentKind::Claude, session_with({completed_turn("t1")}), time.steady_now(), false, env);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "timed out locking " + p.lock.string());
  }
  // The deadline was already reached, so capture tries the lock and gives up without sleeping
  // once.
  EXPECT_TRUE(time.sleeps().empty());
  other.unlock();
  EXPECT_EQ(capture_session_turns(AgentKind::Claude, session_with({completed_turn("t1")}), time.steady_now(), false, env)
                .queued.size(),
            1u);
}

TEST_F(CaptureTest, BrokenConfigIsTheCaptureError) {
  // JSON that breaks off in the middle. No agent is installed either, so the message below also
  // shows that the config error comes before the refusal of a missing agent.
  base::write_file(dir / "config.json", "{\"agents\":");
  try {
    capture(session_with({completed_turn("t1")}));
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "failed to parse " + (dir / "config.json").string());
  }
}

}  // namespace
}  // namespace torvel::coding_agents
