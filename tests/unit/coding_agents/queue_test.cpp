/*
 * Checks the on-disk queue from the name of a destination's folder to the counts shown to a user.
 * An event is validated, wrapped in a record with its delivery state and written under a hash of
 * its destination, with the event id as file name, so queueing it again replaces the file. Two
 * readers exist: a full one for the whole record and a light header view that the summaries rely
 * on. Both must agree on what is malformed, down to the nesting depth. Scans ignore temp files,
 * strays and links, and a cached scan must give the same result as a fresh one.
 */
#include "coding_agents/queue/queue.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "support/coding_agent_events.hpp"
#include "coding_agents/events/event_validation.hpp"
#include "support/temp_dir.hpp"

namespace torvel::coding_agents {
namespace {

namespace fs = std::filesystem;
using test::ts;

// A clock that stands still, so "due" and "waiting" do not depend on when the test runs.
class FixedClock : public base::Clock {
 public:
  explicit FixedClock(base::Timestamp t) : t_(t) {}
  base::Timestamp now() const override { return t_; }

 private:
  base::Timestamp t_;
};

// Writes a file directly, without the checks of the queue's own writer. That allows broken
// records, invented names and events that would not validate.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  base::write_file(path, text);
}

// Slashes at the end of the URL are dropped before hashing, so both spellings share one folder.
// The literal guards the names: a different hash would look for queued records in another folder.
TEST(QueueDirName, HashesDestination) {
  EXPECT_EQ(queue_dir_name(test::destination("local", "srv/")), "9613bc34718bde27ff0b1eb0");
  EXPECT_EQ(queue_dir_name(test::destination("local", "srv//")), "9613bc34718bde27ff0b1eb0");
  EXPECT_NE(queue_dir_name(test::destination("local", "srv/x")), "9613bc34718bde27ff0b1eb0");
}

TEST(QueueRecordJson, GoldenAndReadBack) {
  QueueRecord r = test::queue_record();
  // The event is embedded exactly as its own serializer writes it, so the golden text covers only
  // the wrapper around it.
  const std::string event = serialize_event(r.event);
  // Key order is fixed and absent optionals are left out: neither last_error nor next_attempt_at
  // appears here.
  EXPECT_EQ(serialize_queue_record(r),
            R"({"destination":{"cluster_name":"local","cluster_url":"http://srv/",)"
            R"("principal_id":"00000000-0000-0000-0000-000000000001"},"delivery_state":"pending",)"
            R"("created_at":"2025-03-01T08:15:10Z","updated_at":"2025-03-01T08:15:10Z","attempts":0,"event":)" +
                event + "}");
  EXPECT_EQ(parse_queue_record(serialize_queue_record(r)), r);

  // An empty error differs from none: it is written as "" and must come back as "", not as absent.
  r.last_error = "";
  r.delivery_state = DeliveryState::Deferred;
  r.attempts = 3;
  // 60.5 seconds after the base time of 08:15:00 gives 08:16:00.500Z below.
  r.next_attempt_at = ts(60, 500'000'000);
  const std::string text = serialize_queue_record(r);
  EXPECT_NE(text.find(R"("delivery_state":"deferred","last_error":"","created_at")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("attempts":3,"next_attempt_at":"2025-03-01T08:16:00.500Z","event")"), std::string::npos);
  EXPECT_EQ(parse_queue_record(text), r);
}

TEST(QueueRecordJson, ReaderRules) {
  const std::string text = serialize_queue_record(test::queue_record());
  // Swaps the first occurrence of a piece of the golden record. If the piece is not there, the
  // replace throws instead of leaving the text as it was, so a case cannot go stale unnoticed.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    return t.replace(t.find(from), from.size(), to);
  };
  // A record without a count reads as 0 attempts.
  EXPECT_EQ(parse_queue_record(with(R"("attempts":0,)", "")).attempts, 0u);
  // A null error reads as absent, and the unknown key "x" is ignored.
  EXPECT_EQ(parse_queue_record(with(R"("attempts":0,)", R"("last_error":null,"x":1,)")).last_error, std::nullopt);
  // The principal id may be given in any UUID text form.
  EXPECT_EQ(parse_queue_record(with("00000000-0000-0000-0000-000000000001", "00000000000000000000000000000001"))
                .destination.principal_id,
            test::destination().principal_id);

  // The array of the eight values in key order reads as the object does.
  QueueRecord deferred = test::queue_record();
  deferred.attempts = 2;
  deferred.next_attempt_at = ts(60);
  const auto object = nlohmann::json::parse(serialize_queue_record(deferred));
  nlohmann::json array = nlohmann::json::array();
  // In the array form a value is known only by its position, so absent optionals are filled in as
  // null. Leaving out last_error would shift every value after it.
  for (const char* key : {"destination", "delivery_state", "last_error", "created_at", "updated_at", "attempts",
                          "next_attempt_at", "event"})
    array.push_back(object.contains(key) ? object[key] : nlohmann::json());
  EXPECT_EQ(parse_queue_record(array.dump()), deferred);

  // An empty message means that any error will do. Unlike unknown keys, a repeated known key is
  // refused, since it would be unclear which value counts.
  const std::pair<std::string, std::string> bad[] = {
      {with(R"("delivery_state":"pending")", R"("delivery_state":"sent")"),
       "unknown variant `sent`, expected one of `pending`, `deferred`, `rejected`"},
      {with(R"("attempts":0,)", R"("attempts":0,"attempts":1,)"), "duplicate field `attempts`"},
      {with(R"("destination":{)", R"("x":{)"), "missing field `destination`"},
      {with(R"("principal_id":"00000000-0000-0000-0000-000000000001")", R"("principal_id":"nope")"), ""},
      {with(R"("destination":{"cluster_name":"local","cluster_url":"http://srv/",)"
            R"("principal_id":"00000000-0000-0000-0000-000000000001"})",
            R"("destination":1)"),
       "struct QueueDestination"},
      {"[]", "struct QueueRecord"},
      {text + "x", ""},
  };
  for (const auto& [input, message] : bad) {
    try {
      parse_queue_record(input);
      ADD_FAILURE() << "read: " << input.substr(0, 120);
    } catch (const base::Error& e) {
      // The expected words may sit in any link of the error chain, as the parser's reason can be
      // wrapped in outer messages.
      EXPECT_NE(e.format_chain().find(message), std::string::npos) << e.format_chain();
    }
  }
}

TEST(Enqueue, WritesOneRecordPerEventAndRefusesBadDestinations) {
  test::TempDir dir;
  QueueRecord r = test::queue_record();
  // Only white space: it is not empty as a string, yet it must be refused as empty.
  r.destination.cluster_url = " \t";
  // The inner block checks the text and throws again, so that the outer check sees the type as
  // well.
  EXPECT_THROW(
      {
        try {
          enqueue_event(dir.path(), r);
        } catch (const base::Error& e) {
          EXPECT_STREQ(e.what(), "queue destination cluster name and URL must not be empty");
          throw;
        }
      },
      base::Error);
  // The destination is checked before anything is created on disk, so a refusal leaves no empty
  // folder.
  EXPECT_FALSE(fs::exists(dir / "queue"));

  r = test::queue_record();
  // The id no longer matches the one derived from source and session. The queue passes on the
  // validator's message unchanged.
  r.event.session.id = "other";
  try {
    enqueue_event(dir.path(), r);
    ADD_FAILURE() << "an invalid event was queued";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "session.id does not match the stable source session identity");
  }

  r = test::queue_record();
  const fs::path first = enqueue_event(dir.path(), r);
  EXPECT_EQ(first, dir / "queue" / queue_dir_name(r.destination) / (r.event.event_id + ".json"));
  // Queueing the same event again goes to the same path and replaces the record. The 7 read back
  // below shows that the newer content won.
  r.attempts = 7;
  EXPECT_EQ(enqueue_event(dir.path(), r), first);
  EXPECT_EQ(parse_queue_record(base::read_file(first)).attempts, 7u);
  // Only the record itself is left: no temp files.
  std::size_t files = 0;
  // Adds one for every regular file at any depth, so a leftover temp file beside the record would
  // make it 2.
  for (const auto& e : fs::recursive_directory_iterator(dir / "queue")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(queued_event_ids(dir.path()), std::set<std::string>{r.event.event_id});
}

TEST(Enqueue, FileWhereDirectoryMustBeFails) {
  test::TempDir dir;
  // A plain file takes the place of the queue's top folder, so no folder can be created under it.
  put(dir / "queue", "not a directory");
  try {
    enqueue_event(dir.path(), test::queue_record());
    ADD_FAILURE() << "queued under a file";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "failed to create " + (dir / "queue").string());
  }
  // A directory where the record must go: the rename fails, nothing is left behind.
  test::TempDir other;
  const QueueRecord r = test::queue_record();
  const fs::path target = other / "queue" / queue_dir_name(r.destination) / (r.event.event_id + ".json");
  // The inner folder makes the target non-empty, so it can be neither replaced nor simply removed.
  fs::create_directories(target / "inside");
  try {
    enqueue_event(other.path(), r);
    ADD_FAILURE() << "replaced a directory";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "failed to atomically write " + target.string());
    // The message names the target, and the system's reason must follow as a separate cause.
    EXPECT_GE(e.chain().size(), 2u);
  }
  // The folder holds only the blocking directory, so the temp file was cleaned up after the failed
  // rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  try {
    // An empty path has no folder in which a temp file could be placed, so it is refused up front.
    write_atomically("", "x");
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "queue record has no parent");
  }
}

// The files miss the pattern in one way each: capitals in the suffix, a temp suffix, one level too
// high, one too deep, the folder for malformed records, and a folder reached through a link.
TEST(QueueScan, OnlyJsonFilesOneLevelDownAreRecords) {
  test::TempDir dir;
  const fs::path q = dir / "queue";
  put(q / "d" / "abc.json", "{}");
  put(q / "d" / "abc.JSON", "{}");
  put(q / "d" / "abc.json.tmp", "{}");
  put(q / "d" / ".abc.json.1.0.tmp", "{}");
  put(q / "abc.json", "{}");
  put(q / "d" / "deeper" / "x.json", "{}");
  // Right depth and right suffix, but this folder name is skipped, so records set aside are not
  // picked up again.
  put(q / "malformed" / "m.json", "{}");
  put(dir / "elsewhere" / "linked.json", "{}");
  // Links to folders are not followed, which keeps the scan inside the queue.
  fs::create_directory_symlink(dir / "elsewhere", q / "link");
  EXPECT_EQ(list_record_files(q), std::vector<fs::path>{q / "d" / "abc.json"});
  EXPECT_TRUE(list_record_files(dir / "missing").empty());
}

// A folder is paused only by a readable time that lies in the future. A missing file, an
// unreadable text and a time already past all mean "not paused", so a damaged file cannot block
// delivery for good.
TEST(QueueScan, PausedUntil) {
  test::TempDir dir;
  const base::Timestamp now = ts();
  EXPECT_EQ(read_paused_until(dir.path(), now), std::nullopt);
  // The surrounding white space and the written offset are accepted; the time is the same as with
  // "Z" below.
  put(dir / ".paused_until", " 2030-01-01T00:00:00+00:00\n");
  EXPECT_EQ(read_paused_until(dir.path(), now), base::parse_rfc3339("2030-01-01T00:00:00Z"));
  put(dir / ".paused_until", "tomorrow");
  EXPECT_EQ(read_paused_until(dir.path(), now), std::nullopt);
  put(dir / ".paused_until", "2020-01-01T00:00:00Z");
  EXPECT_EQ(read_paused_until(dir.path(), now), std::nullopt);
}

TEST(QueueScan, HeaderViewIsStrictAboutItsOwnKeys) {
  // A full record must pass, so the header view has to step over everything it does not use.
  const std::string good = serialize_queue_record(test::queue_record());
  const auto header = parse_record_header(good);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->agent_id, "claude");
  // Only the agent id is required. The rest of the record may be missing, and a null time counts
  // as absent.
  EXPECT_EQ(parse_record_header(R"({"event":{"source":{"agent_id":"codex","x":1}},"next_attempt_at":null})")->agent_id,
            "codex");
  // The keys the view uses are checked for presence, type and repetition. The others may hold
  // anything, but the document must still be well-formed to its end, as the open bracket in "z"
  // and the trailing "x" show.
  for (const char* bad : {R"({"event":{"source":{}}})", R"({"event":{"source":{"agent_id":1}}})",
                          R"({"event":{"source":{"agent_id":"a"}},"last_error":1})",
                          R"({"event":{"source":{"agent_id":"a"}},"last_error":"x","last_error":"y"})",
                          R"({"event":{"source":{"agent_id":"a"}},"next_attempt_at":"soon"})",
                          R"({"event":{"source":{"agent_id":"a"}}} x)", R"({"event":{"source":{"agent_id":"a"}},"z":[})"}) {
    EXPECT_EQ(parse_record_header(bad), std::nullopt) << bad;
  }
}

TEST(QueueSummary, CountsDueWaitingAndRejected) {
  test::TempDir dir;
  const base::Timestamp now = ts();
  const FixedClock clock(now);
  EXPECT_TRUE(summarize_queue(dir.path(), clock).agents.empty());

  auto record = [&](std::string_view agent, std::string_view turn) {
    QueueRecord r = test::queue_record(test::valid_event("s", turn));
    // Changing the agent after the ids were derived makes the event invalid. That does not matter
    // here, as the files are written directly and the summary does not validate events.
    r.event.source.agent_id = std::string(agent);
    return r;
  };
  const fs::path q = dir / "queue";
  // Due now; due at an hour ago; waiting for its own time; a directory paused ten minutes.
  put(q / "a" / "1.json", serialize_queue_record(record("claude", "1")));
  QueueRecord r2 = record("claude", "2");
  // Its own time passed an hour ago, but its folder is paused for another ten minutes. The later
  // of the two decides, so it is not due.
  r2.next_attempt_at = ts(-3600);
  put(q / "b" / "2.json", serialize_queue_record(r2));
  put(q / "b" / ".paused_until", base::format_rfc3339_offset(ts(600)));
  QueueRecord r3 = record("codex", "3");
  r3.next_attempt_at = ts(1200);
  put(q / "a" / "3.json", serialize_queue_record(r3));
  // Cut off in the middle, so no agent can be read from it and it belongs to no count.
  put(q / "a" / "broken.json", "{\"event\":");

  const fs::path rej = dir / "rejected";
  // The null entry makes a rejected record without a reason: it raises the total to 8, while the
  // reasons add up to 7.
  const char* reasons[] = {"a", "a", "b", "b", "c", "d", "e", nullptr};
  int n = 0;
  for (const char* reason : reasons) {
    QueueRecord r = record("claude", "r" + std::to_string(n));
    r.delivery_state = DeliveryState::Rejected;
    if (reason) r.last_error = reason;
    put(rej / "x" / ("r" + std::to_string(n++) + ".json"), serialize_queue_record(r));
  }
  QueueRecord longer = record("codex", "long");
  // Reasons are cut to 200 bytes, without dots, before they are counted.
  longer.last_error = std::string(300, 'L');
  put(rej / "x" / "long.json", serialize_queue_record(longer));
  // Would be a ninth rejection for "claude" if the folder for malformed records were not skipped
  // here too.
  put(rej / "malformed" / "x" / "m.json", serialize_queue_record(record("claude", "m")));

  const QueueSummary s = summarize_queue(dir.path(), clock);
  // Only 1.json: 2.json is held by its folder's pause and 3.json by its own time.
  EXPECT_EQ(s.due, 1u);
  // The earliest moment at which anything waiting can go: 600 seconds for the paused folder
  // against 1200 for the codex record.
  EXPECT_EQ(s.next_attempt_at, ts(600));
  ASSERT_EQ(s.agents.size(), 2u);
  const AgentQueueCounts& claude = s.agents.at("claude");
  // Waiting records count as queued just like the due one.
  EXPECT_EQ(claude.queued, 2u);
  EXPECT_EQ(claude.rejected, 8u);
  using Reasons = std::vector<std::pair<std::string, std::uint64_t>>;
  // Most frequent first; reasons that occur equally often stand in alphabetical order here.
  EXPECT_EQ(claude.rejected_reasons, (Reasons{{"a", 2}, {"b", 2}, {"c", 1}, {"d", 1}, {"e", 1}}));
  const AgentQueueCounts& codex = s.agents.at("codex");
  EXPECT_EQ(codex.queued, 1u);
  EXPECT_EQ(codex.rejected_reasons, (Reasons{{std::string(200, 'L'), 1}}));
  // The broken file is counted nowhere, yet its stem is listed.
  EXPECT_TRUE(queued_event_ids(dir.path()).contains("broken"));
}

// A summary taken again through the cache matches a fresh scan after each way a record changes:
// added, replaced by a rename (as the queue's writers do), rewritten in place, removed.
TEST(QueueSummary, CachedScanSeesEveryChange) {
  test::TempDir dir;
  const FixedClock clock(ts());
  // One cache for all steps, so each step meets entries remembered from the one before.
  QueueScanCache cache;
  auto record = [&](std::string_view turn, std::optional<base::Timestamp> next = std::nullopt) {
    QueueRecord r = test::queue_record(test::valid_event("s", turn));
    r.next_attempt_at = next;
    return serialize_queue_record(r);
  };
  const fs::path a = dir / "queue" / "d" / "a.json";
  const fs::path b = dir / "queue" / "d" / "b.json";
  const fs::path r = dir / "rejected" / "d" / "r.json";
  // The order matters, as each step builds on the files left by the last. Deferring by 600 and
  // then by 900 seconds writes 08:25:00Z and 08:30:00Z, texts of equal length, so file size alone
  // cannot reveal the second change.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"empty", [] {}},
      {"added", [&] { put(a, record("1")); put(b, record("2")); }},
      {"deferred by a rename", [&] { write_atomically(a, record("1", ts(600))); }},
      {"replaced again", [&] { write_atomically(a, record("1", ts(900))); }},
      {"broken", [&] { base::write_file(b, "{\"event\":"); }},
      {"rejected", [&] { put(r, record("3")); }},
      {"mended", [&] { base::write_file(b, record("2", ts(-60))); }},
      {"removed", [&] { fs::remove(a); fs::remove(r); }},
  };
  for (const auto& [name, change] : steps) {
    change();
    // The scan without a cache is the reference, taken after the change and before the cached one.
    const QueueSummary fresh = summarize_queue(dir.path(), clock);
    EXPECT_EQ(summarize_queue(dir.path(), cache, clock), fresh) << name;
    // Nothing has changed since the line above, so this covers the case in which remembered
    // entries can be reused.
    EXPECT_EQ(summarize_queue(dir.path(), cache, clock), fresh) << name << ", again";
  }
  // Guards against both scans agreeing on nothing: the mended record, due a minute ago, is the
  // only one left.
  EXPECT_EQ(summarize_queue(dir.path(), clock).due, 1u);
}

}  // namespace
}  // namespace torvel::coding_agents

namespace torvel::coding_agents {
namespace {

// The header view refuses documents at the same nesting depth as the full record reader.
TEST(QueueScan, HeaderViewDepthLimitMatchesRecordReader) {
  // Nests empty arrays under a key that the header view does not use. Depth 127 means the object
  // and 126 arrays, so the limit has to hold for skipped values too.
  auto doc = [](std::size_t depth) {  // the record object itself is level 1
    const std::size_t arrays = depth - 1;
    return R"({"event":{"source":{"agent_id":"a"}},"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // Turns the full parser's error into a yes or no, so that both readers can be asked the same
  // question.
  auto base_reads = [&](std::size_t depth) {
    try {
      base::parse_json_document(doc(depth));
      return true;
    } catch (const base::Error&) {
      return false;
    }
  };
  // Fixes the limit itself, 127 accepted and 128 refused, before the header view is held to it. If
  // the two differed, a record could be counted in a summary and yet fail to load.
  EXPECT_TRUE(base_reads(127));
  EXPECT_FALSE(base_reads(128));
  EXPECT_TRUE(parse_record_header(doc(127)).has_value());
  EXPECT_FALSE(parse_record_header(doc(128)).has_value());
  EXPECT_FALSE(parse_record_header(doc(129)).has_value());
  // Far beyond the limit the answer must still be a plain refusal, not only at the step just past
  // it.
  EXPECT_FALSE(parse_record_header(doc(1000)).has_value());
}

}  // namespace
}  // namespace torvel::coding_agents
