// The pieces an import shares: imported.json, recency groups, the import of one Claude session
// and the recording of delivered groups.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "coding_agents/import/import_groups.hpp"
#include "coding_agents/capture/watermark.hpp"
#include "coding_agents/import/import_run.hpp"
#include "coding_agents/import/imported_sessions.hpp"
#include "coding_agents/import/recency.hpp"
#include "coding_agents/import/session_import.hpp"
#include "coding_agents/queue/queue.hpp"
#include "support/claude_sessions.hpp"
#include "support/coding_agent_events.hpp"
#include "support/temp_dir.hpp"

namespace torvel::coding_agents {
namespace {

namespace fs = std::filesystem;
using base::Timestamp;

class ImportTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::TempDir dir;
  // Must stay below the folder's declaration: members are initialised in that order, and this one
  // reads the folder's path.
  test::ScopedEnv state{"TORVEL_DESKTOP_STATE_DIR", dir.path().string()};
};

// Reading is all or nothing: one bad value, a text that is not an object, trailing characters or
// invalid UTF-8 yield an empty map, even if other entries were sound. When a key is repeated the
// last entry wins, though its time may be the earlier one.
TEST(ImportedSessions, ReadsOnlyWholeObjectsOfTimestamps) {
  const Timestamp t1{1740816900, 0}, t2{1740816960, 500'000'000};
  struct Case {
    const char* text;
    ImportedMap expected;
  };
  const Case cases[] = {
      {R"( {"claude/a":"2025-03-01T08:15:00Z","codex/b":"2025-03-01T08:16:00.5+00:00"} )",
       {{"claude/a", t1}, {"codex/b", t2}}},
      {R"({"claude/a":"2025-03-01T08:16:00.5Z","claude/a":"2025-03-01T08:15:00Z"})", {{"claude/a", t1}}},
      {"", {}},
      {"not json", {}},
      {R"(["claude/a"])", {}},
      {R"({"claude/a":"yesterday"})", {}},
      {R"({"claude/a":"2025-03-01T08:15:00Z","b":5})", {}},
      {R"({"claude/a":"2025-03-01T08:15:00Z"} x)", {}},
      {"{\"claude/\xff\":\"2025-03-01T08:15:00Z\"}", {}},
  };
  // A damaged file is not an error. It reads as if nothing had been imported, and so does an empty
  // text.
  for (const auto& c : cases) EXPECT_EQ(parse_imported_sessions(c.text), c.expected) << c.text;

  // Keys come out sorted whatever order they are given in. Whole seconds carry no fraction, and
  // half a second is written with three digits.
  EXPECT_EQ(serialize_imported_sessions({{"codex/b", t2}, {"claude/z", t1}, {"claude/a", t1}}),
            R"({"claude/a":"2025-03-01T08:15:00Z","claude/z":"2025-03-01T08:15:00Z","codex/b":"2025-03-01T08:16:00.500Z"})");
}

TEST(ImportedSessions, AlreadyImportedAtAnEqualOrLaterTime) {
  // The 5 nanoseconds let the checks below step one nanosecond to either side of the recorded
  // time.
  const Timestamp recorded{1740816900, 5};
  const ImportedMap map{{"claude/k", recorded}};
  EXPECT_TRUE(already_imported(map, "claude", "k", recorded));
  EXPECT_TRUE(already_imported(map, "claude", "k", Timestamp{1740816900, 4}));
  EXPECT_FALSE(already_imported(map, "claude", "k", Timestamp{1740816900, 6}));  // changed since
  // The agent is part of the key, so the same session key under another agent is a different
  // session.
  EXPECT_FALSE(already_imported(map, "codex", "k", recorded));
  EXPECT_FALSE(already_imported({}, "claude", "k", recorded));
}

TEST_F(ImportTest, ImportedFileReadAndSaved) {
  EXPECT_TRUE(read_imported_sessions().sessions.empty());  // missing
  ImportedSessions imported = read_imported_sessions();
  // The path is filled in although the file does not exist yet, which lets the caller add sessions
  // and save straight away.
  EXPECT_EQ(imported.path, dir / "imported.json");
  imported.sessions.emplace("claude/a", Timestamp{1740816900, 0});
  write_imported_sessions(imported);
  EXPECT_EQ(base::read_file(dir / "imported.json"), R"({"claude/a":"2025-03-01T08:15:00Z"})");
  EXPECT_EQ(read_imported_sessions().sessions, imported.sessions);

  fs::remove(dir / "imported.json");
  // The inner folder keeps the outer one from being empty, so it cannot simply be removed to make
  // room for the file.
  fs::create_directories(dir / "imported.json" / "inside");
  // Reading tolerates the folder and reports nothing imported, but the save below must fail
  // loudly, or the record of the import would be lost unnoticed.
  EXPECT_TRUE(read_imported_sessions().sessions.empty());
  try {
    write_imported_sessions(imported);
    FAIL() << "a folder in the file's place must fail the save";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "failed to save " + (dir / "imported.json").string());
  }
}

// The hour groups depend on age alone, the day labels also on the offset. 24 hours before now is
// Mar 19 12:00 UTC, which is Mar 20 02:00 at UTC+14 and Mar 19 00:00 at UTC-12.
TEST(RecencyGroups, BoundariesUnderBothOffsets) {
  // 2025-03-20T12:00:00Z
  const Timestamp now{1742472000, 0};
  const auto ago = [&](std::int64_t s) { return Timestamp{now.seconds - s, 0}; };
  // The extra nanosecond moves the time forward, so the session is barely younger than the limit.
  const auto just_under = [&](std::int64_t s) { return Timestamp{now.seconds - s, 1}; };  // 1 ns younger
  struct Case {
    Timestamp modified;
    const char* plus14;   // label at UTC+14
    const char* minus12;  // label at UTC-12
  };
  // Limits in hours exclude their own end: exactly 8 hours falls into the next group, and exactly
  // 24 hours gets a day label. The limit of 30 days includes its end, and one second more is
  // "Older".
  const Case cases[] = {
      {Timestamp{now.seconds + 3600, 0}, "Last 8 hours", "Last 8 hours"},  // in the future
      {just_under(8 * 3600), "Last 8 hours", "Last 8 hours"},
      {ago(8 * 3600), "Last 24 hours", "Last 24 hours"},
      {just_under(24 * 3600), "Last 24 hours", "Last 24 hours"},
      {ago(24 * 3600), "Mar 20", "Mar 19"},
      {ago(30 * 86400), "Feb 19", "Feb 18"},
      {ago(30 * 86400 + 1), "Older", "Older"},
  };
  for (const auto& c : cases) {
    for (const auto& [offset, expected] : {std::pair{14 * 3600, c.plus14}, std::pair{-12 * 3600, c.minus12}}) {
      // A single session must give a single group, whose label is then compared.
      const auto groups = group_sessions_by_recency({{AgentKind::Claude, c.modified}}, now, offset);
      ASSERT_EQ(groups.size(), 1u);
      EXPECT_EQ(groups[0].label, expected) << c.modified.seconds << " offset " << offset;
    }
  }
}

// Groups run from newest to oldest and so do the sessions inside them, whatever the order of the
// input. The result holds indices into the input, not copies of the entries.
TEST(RecencyGroups, OrderAndDays) {
  const Timestamp now{1742472000, 0};  // 12:00 UTC
  const auto at = [&](std::int64_t hours_ago) { return Timestamp{now.seconds - hours_ago * 3600, 0}; };
  const std::vector<RecencyEntry> sessions = {
      {AgentKind::Claude, at(40 * 24)},  // older
      {AgentKind::Codex, at(25)},        // Mar 19, 11:00
      {AgentKind::Claude, at(35)},       // Mar 19, 01:00
      {AgentKind::Cursor, at(1)},
      {AgentKind::Claude, at(1)},        // same time: given order kept
      {AgentKind::OpenCode, at(50)},     // Mar 18
      {AgentKind::Codex, at(9)},
  };
  // At offset 0, 25 and 35 hours ago both fall on Mar 19 and share a group, while 50 hours ago is
  // Mar 18. Session 6, 9 hours old, has just left the first group.
  const auto groups = group_sessions_by_recency(sessions, now, 0);
  std::vector<std::pair<std::string, std::vector<std::size_t>>> got;
  for (const auto& g : groups) got.emplace_back(g.label, g.sessions);
  const std::vector<std::pair<std::string, std::vector<std::size_t>>> expected = {
      {"Last 8 hours", {3, 4}}, {"Last 24 hours", {6}}, {"Mar 19", {1, 2}}, {"Mar 18", {5}}, {"Older", {0}}};
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(group_sessions_by_recency({}, now, 0).empty());
}

TEST_F(ImportTest, SavingRecordsOnlyGroupsWhoseEventsLeftTheQueue) {
  test::install_agent(AgentKind::Claude);
  // The only event that is really in the queue. The other ids used below have no file there, which
  // is all that saving can see of a delivered or rejected event.
  const QueueRecord waiting = test::queue_record(test::valid_event("s1", "t1"));
  enqueue_event(dir.path(), waiting);

  // Groups and summary start empty; the summary is filled in by the save.
  ImportWork work{dir.path(), read_imported_sessions(), {}, {}};
  // Builds a group whose capture is finished, with one session to record and the events that must
  // leave the queue before it may be recorded.
  const auto group = [](std::string label, std::set<std::string> ids, std::string key) {
    GroupImport g;
    g.label = std::move(label);
    g.event_ids = std::move(ids);
    g.records.push_back({std::move(key), AgentKind::Claude, Timestamp{1740816900, 0}});
    g.sessions = 1;
    g.state = GroupState::Captured;
    return g;
  };
  // One event still queued; one group whose events were delivered or rejected (both gone); one
  // group without events; one group still importing.
  work.groups.push_back(group("a", {waiting.event.event_id, "gone"}, "k1"));
  work.groups.push_back(group("b", {"gone-too", "rejected"}, "k2"));
  work.groups.push_back(group("c", {}, "k3"));
  work.groups.push_back(group("d", {}, "k4"));
  // This group has no events either, so only its state keeps it from being recorded like the one
  // before it.
  work.groups.back().state = GroupState::Importing;

  save_imported_sessions(work);
  // One queued event holds back the whole group, though its other id is gone. The record stays
  // with the group so that a later save can still write it.
  EXPECT_EQ(work.groups[0].state, GroupState::Captured);
  EXPECT_EQ(work.groups[0].records.size(), 1u);
  EXPECT_EQ(work.groups[1].state, GroupState::Delivered);
  // Records are dropped once written, which leaves the second save below with nothing to do.
  EXPECT_TRUE(work.groups[1].records.empty());
  EXPECT_EQ(work.groups[2].state, GroupState::Delivered);
  EXPECT_EQ(work.groups[3].state, GroupState::Importing);
  EXPECT_EQ(base::read_file(dir / "imported.json"),
            R"({"claude/k2":"2025-03-01T08:15:00Z","claude/k3":"2025-03-01T08:15:00Z"})");
  // The save also takes a new count of the queue, here the one waiting event.
  EXPECT_EQ(work.summary.agents["claude"].queued, 1u);

  // Nothing new to record: the file is not written again.
  fs::remove(dir / "imported.json");
  // The file was deleted so that any write would bring it back and be noticed.
  save_imported_sessions(work);
  EXPECT_FALSE(fs::exists(dir / "imported.json"));
}

TEST_F(ImportTest, ClaudeSessionImportedOnceThroughItsReaders) {
  test::install_agent(AgentKind::Claude);
  const fs::path transcript = home.home() / "s.jsonl";
  fs::copy_file(TORVEL_SOURCE_DIR "/tests/fixtures/claude/session.jsonl", transcript);
  const std::string payload = R"({"hook_event_name":"Stop","session_id":"s","transcript_path":")" +
                              transcript.string() + R"("})";
  const SessionImport first = import_session_payload(AgentKind::Claude, payload);
  // The streamed text is evaluated only when the check fails, so an empty optional is not
  // dereferenced on success.
  EXPECT_FALSE(first.failure) << *first.failure;
  EXPECT_FALSE(first.queued.empty());
  // The reported ids are exactly those on disk: nothing queued goes unreported, and nothing is
  // reported that was not queued.
  EXPECT_EQ(queued_event_ids(dir.path()), std::set<std::string>(first.queued.begin(), first.queued.end()));
  // The same payload again queues nothing, because the turns were captured the first time. An
  // import can be repeated without doubling events.
  EXPECT_TRUE(import_session_payload(AgentKind::Claude, payload).queued.empty());

  // A subagent payload reads the subagent transcript it names.
  const fs::path sub = home.home() / "s" / "subagents";
  fs::create_directories(sub);
  fs::copy_file(TORVEL_SOURCE_DIR "/tests/fixtures/claude/agent-a91f3c2.jsonl", sub / "agent-a91f3c2.jsonl");
  // The small metadata file belongs beside the subagent's transcript and shares its stem.
  fs::copy_file(TORVEL_SOURCE_DIR "/tests/fixtures/claude/agent-a91f3c2.meta.json", sub / "agent-a91f3c2.meta.json");
  const std::string sub_payload = R"({"agent_transcript_path":")" + (sub / "agent-a91f3c2.jsonl").string() +
                                  R"(","hook_event_name":"SubagentStop","session_id":"s","transcript_path":")" +
                                  (home.home() / "s.jsonl").string() + R"("})";
  // The main session is already imported, yet the subagent's turns are new: what was captured for
  // one does not hide the other.
  EXPECT_FALSE(import_session_payload(AgentKind::Claude, sub_payload).queued.empty());

  // A payload that cannot be used, or whose transcript is missing, throws. The failure field is
  // for imports that break off after reading.
  EXPECT_THROW(import_session_payload(AgentKind::Claude, "{}"), base::Error);
  const std::string missing = R"({"hook_event_name":"Stop","session_id":"m","transcript_path":")" +
                              (home.home() / "missing.jsonl").string() + R"("})";
  EXPECT_THROW(import_session_payload(AgentKind::Claude, missing), base::Error);
}

// A folder where the session's third record must go: the commit names the first two, then fails.
// They stay queued and count as queued; the watermark lists no turn, so the session is not
// recorded, and once the folder is gone it is imported whole.
TEST_F(ImportTest, ACommitThatFailsMidwayReportsTheRecordsItNamedBeforeTheFailure) {
  test::install_agent(AgentKind::Claude);
  const ClaudeSessionFile session = write_claude_sessions(home.home(), {5}).front();
  const std::string payload = base::Json{{"hook_event_name", "Stop"}, {"session_id", session.id},
                                         {"transcript_path", session.path.string()}}.dump();
  std::vector<std::string> ids;  // in turn order
  // The ids are worked out beforehand with the same reader and the same id function, so the test
  // knows each record's file name before the import runs.
  for (const auto& turn : agents::claude::read_claude_transcript(agents::claude::parse_claude_hook(payload)).turns) {
    ids.push_back(stable_event_id("claude", session.id, turn.id));
  }
  // Has to stop the test if it fails, since ids[2] is used below.
  ASSERT_EQ(ids.size(), 5u);
  const fs::path folder = dir / "queue" / queue_dir_name(test::destination());
  const fs::path blocked = folder / (ids[2] + ".json");
  // A folder with content where the file must go makes the final rename fail for this one record,
  // while its neighbours can still be written.
  fs::create_directories(blocked / "inside");

  const SessionImport partly = import_session_payload(AgentKind::Claude, payload);
  EXPECT_EQ(partly.queued, (std::vector<std::string>{ids[0], ids[1]}));
  // Error 21 is "Is a directory" on Linux. The message names the record that failed, not the
  // session.
  EXPECT_EQ(partly.failure, "failed to atomically write " + blocked.string() + ": Is a directory (os error 21)");
  // Records are put in place in turn order and the commit stops at the first failure, so the
  // fourth and fifth never appear.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(base::entry_kind(folder / (ids[i] + ".json")), i < 2 ? base::EntryKind::kFile
                                                             : i == 2 ? base::EntryKind::kDirectory
                                                                      : base::EntryKind::kMissing) << i;
  }
  const WatermarkPaths watermark = watermark_paths(dir.path(), "claude", session.id);
  // A missing list and an empty one mean the same here: no turn counts as captured, so the next
  // import starts from the beginning.
  EXPECT_TRUE(read_watermark(watermark.watermark).captured_turn_ids.value_or(std::vector<std::string>{}).empty());

  fs::remove_all(blocked);
  const SessionImport whole = import_session_payload(AgentKind::Claude, payload);
  EXPECT_FALSE(whole.failure) << *whole.failure;
  // All five are reported, including the two already queued. Their ids are unchanged, so they land
  // on the same files instead of adding new ones.
  EXPECT_EQ(whole.queued, ids);
}

// Every session's turns that reached the queue count, also those of a session that failed after
// queueing some; a failed session is never recorded, and the first failure is kept for the report.
TEST(ProcessSession, CountsWhatReachedTheQueueAndKeepsTheFirstFailure) {
  // Stands in for a listed session: the function replaces reading a transcript and returns ids, a
  // failure, both or neither, or throws.
  struct Case {
    const char* key;
    std::function<SessionImport()> import;
  };
  const std::vector<Case> cases = {
      {"whole", [] { return SessionImport{{"a1", "a2"}, std::nullopt}; }},
      {"cut short", [] { return SessionImport{{"b1"}, "failed to atomically write b2: No space left on device"}; }},
      {"unreadable", []() -> SessionImport { throw base::Error("failed to read c"); }},
      {"empty", [] { return SessionImport{}; }},
      {"cut short at once", [] { return SessionImport{{}, "failed to write d1"}; }},
  };
  ImportWork work{"unused", {}, {}, {}};
  GroupImport group;
  AgentImportTally tally;
  tally.kind = AgentKind::Claude;
  tally.total = cases.size();
  for (const Case& c : cases) {
    // The tally's total is the number of these sessions, so the last one completes the agent.
    ListedSession session{AgentKind::Claude, c.key, Timestamp{1740816900, 0}, c.import, nullptr};
    process_session(work, group, tally, session);
    // The function is released once it has run, so whatever it captured does not live as long as
    // the list.
    EXPECT_FALSE(session.import);
  }
  // Two turns from "whole" and one from "cut short", whose queued event counts despite the
  // failure.
  EXPECT_EQ(tally.turns, 3u);
  EXPECT_EQ(group.turns, 3u);
  // "whole" and "empty" succeeded; a session without new turns is a success. The other three
  // failed, whether by a returned failure or by a thrown error.
  EXPECT_EQ(tally.sessions, 2u);
  EXPECT_EQ(tally.failed, 3u);
  EXPECT_EQ(tally.first_failure, "failed to atomically write b2: No space left on device");
  // "b1" must be listed, as the group has to wait until that event has left the queue too.
  EXPECT_EQ(group.event_ids, (std::set<std::string>{"a1", "a2", "b1"}));
  std::vector<std::string> recorded;
  for (const auto& r : group.records) recorded.push_back(r.key);
  EXPECT_EQ(recorded, (std::vector<std::string>{"whole", "empty"}));
  // Processed covers successes and failures, 2 + 3 = 5, so failing sessions cannot keep the agent
  // from being done.
  EXPECT_EQ(tally.processed, cases.size());
  EXPECT_TRUE(tally.done);
}

}  // namespace
}  // namespace torvel::coding_agents
