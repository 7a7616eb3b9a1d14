// Every kind of answer to a batch, from the fake server, and what it leaves in the queue.
#include <gtest/gtest.h>

#include <array>

#include <fmt/format.h>

#include "coding_agents/upload/batch.hpp"
#include "upload_fixture.hpp"

namespace torvel::coding_agents {
namespace {

using testing::FakeAnswer;
using testing::FakeFault;
using namespace std::chrono_literals;

// Scripts an answer from the fake server, runs an upload pass over a queued record, and compares
// what stays on disk with what that answer should leave. The main test walks a table in which a
// Fate names the outcome and the row gives the expected messages and times. Other tests reach
// below the pass and call apply_batch_results, RecordRemover or parse_retry_after directly. Time
// comes from a settable clock or is passed in, so waits and pauses are compared exactly.
enum class Fate { Removed, Deferred, Rejected, Paused };

struct Row {
  const char* name;
  FakeAnswer answer;
  Fate fate;
  std::string last_error;               // of the record (Deferred, Rejected)
  std::uint32_t attempts = 0;           // Deferred
  std::chrono::seconds next_in{0};      // Deferred: next_attempt_at - now; Paused: the pause
  bool summary_error = false;           // the pass reports last_error
  // No answer came: `last_error` is the start of the record's, up to the transport's own words,
  // which hold these.
  std::string transport_words;
  std::size_t event_bytes = 0;               // the event's compact JSON; 0: an ordinary small one
  std::chrono::milliseconds client_timeout{0};  // 0: the pass's own
};

// {url} stands for the batch URL, known only once the row's server runs, and is filled in by the
// test. The text stops where the transport's own words begin, because the search for those starts
// at this length.
constexpr const char* kNoAnswer = "delivery failed: cannot reach control plane: request to {url} failed: ";

// "Sat, 11 Oct 2025 08:53:20 GMT"
std::string http_date(base::Timestamp t) {
  // Day 0 of the epoch was a Thursday, so the table starts there. For 1'760'000'000 the day number
  // is 20370, which is 0 modulo 7, and the name is Thu.
  static constexpr std::array<const char*, 7> kDays{"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  base::CivilTime c = base::to_civil(t);
  std::int64_t days = t.seconds / 86400;
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[((days % 7) + 7) % 7], c.day, kMonths[c.month - 1],
                     c.year, c.hour, c.minute, c.second);
}

// Builds an answer with a single result. error_json is pasted in as JSON text, so a string must
// bring its own quotes: a pair of quotes gives an empty reason, while a null pointer leaves the
// key out, and the table expects a different message for each.
std::string results(const std::string& id, const std::string& status, const char* error_json = nullptr) {
  std::string r = R"({"event_id":")" + id + R"(","status":")" + status + "\"";
  if (error_json != nullptr) r += std::string(R"(,"error":)") + error_json;
  return R"({"results":[)" + r + "}]}";
}

TEST(BatchAnswers, EachAnswerLeavesTheRecordAsItSays) {
  const base::Timestamp start{1'760'000'000, 0};
  // The result must name the queued event, so this id has to equal that of record_for("t") below;
  // otherwise the accepted rows would end as the row with another event's result does.
  const std::string id = test::valid_event("session", "t").event_id;
  // 401 and 403 wait 60 s without counting a try, and are the rows that reach the summary. A
  // Retry-After that parses turns a 429 or 503 into a pause: 120 gives 120 s, 86400 is cut to 3600
  // s, a past date gives 0 s. One that does not parse, such as -5, leaves an ordinary failure with
  // one counted try. 404, 409, 422 and a 413 for a lone event are final.
  const std::vector<Row> rows = {
      {"accepted", FakeAnswer::json(200, results(id, "accepted")), Fate::Removed, ""},
      {"duplicate in an envelope", FakeAnswer::json(200, R"({"data":)" + results(id, "duplicate") + "}"), Fate::Removed, ""},
      {"rejected without reason", FakeAnswer::json(200, results(id, "rejected")), Fate::Rejected,
       "permanently rejected: server rejected event"},
      {"rejected with empty reason", FakeAnswer::json(200, results(id, "rejected", R"("")")), Fate::Rejected,
       "permanently rejected: "},
      {"another event's result", FakeAnswer::json(200, results("other", "accepted")), Fate::Deferred,
       "server response did not contain one ordered result per event", 1, 60s},
      {"no result", FakeAnswer::json(200, R"({"results":[]})"), Fate::Deferred,
       "server response did not contain one ordered result per event", 1, 60s},
      {"500 message", FakeAnswer::json(500, R"({"message":"boom","error":"x"})"), Fate::Deferred, "HTTP 500: boom", 1, 60s},
      {"500 empty message", FakeAnswer::json(500, R"({"message":"","error":"fallback"})"), Fate::Deferred,
       "HTTP 500: fallback", 1, 60s},
      {"502 plain text", FakeAnswer::text(502, "  word \n"), Fate::Deferred, "HTTP 502: word", 1, 60s},
      {"408", FakeAnswer::text(408, "slow"), Fate::Deferred, "HTTP 408: slow", 1, 60s},
      {"429 without Retry-After", FakeAnswer::text(429, "calm"), Fate::Deferred, "HTTP 429: calm", 1, 60s},
      {"429 negative Retry-After", FakeAnswer::text(429, "calm").header("Retry-After", "-5"), Fate::Deferred,
       "HTTP 429: calm", 1, 60s},
      {"401", FakeAnswer::json(401, R"({"error":"who"})"), Fate::Deferred, "HTTP 401: who", 0, 60s, true},
      {"403", FakeAnswer::text(403, "no"), Fate::Deferred, "HTTP 403: no", 0, 60s, true},
      {"404", FakeAnswer::text(404, "gone"), Fate::Rejected, "permanently rejected: HTTP 404: gone"},
      {"409", FakeAnswer::text(409, "clash"), Fate::Rejected, "permanently rejected: HTTP 409: clash"},
      {"422", FakeAnswer::json(422, R"({"message":"bad turn"})"), Fate::Rejected, "permanently rejected: HTTP 422: bad turn"},
      {"413 alone", FakeAnswer::text(413, "big"), Fate::Rejected, "permanently rejected: HTTP 413: big"},
      {"429 Retry-After 120", FakeAnswer::text(429, "").header("Retry-After", " +120 "), Fate::Paused, "", 0, 120s},
      {"503 Retry-After 86400", FakeAnswer::text(503, "").header("Retry-After", "86400"), Fate::Paused, "", 0, 3600s},
      {"503 date ahead", FakeAnswer::text(503, "").header("Retry-After", http_date(base::add(start, 600s))), Fate::Paused,
       "", 0, 600s},
      {"503 date past", FakeAnswer::text(503, "").header("Retry-After", http_date(base::add(start, -600s))), Fate::Paused,
       "", 0, 0s},
      {.name = "stall past the time-out", .answer = FakeAnswer::with_fault(FakeFault::kStall), .fate = Fate::Deferred,
       .last_error = kNoAnswer, .attempts = 1, .next_in = 60s, .transport_words = "timed out",
       .client_timeout = 300ms},
      {.name = "closed without an answer", .answer = FakeAnswer::with_fault(FakeFault::kCloseWithoutAnswer),
       .fate = Fate::Deferred, .last_error = kNoAnswer, .attempts = 1, .next_in = 60s,
       .transport_words = "Empty reply from server"},
      {.name = "413 after part of the body", .answer = FakeAnswer::with_fault(FakeFault::kPartialBodyThen413),
       .fate = Fate::Rejected, .last_error = "permanently rejected: HTTP 413: request entity too large",
       .event_bytes = 2'000'000},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UploadEnv env;
    env.time.set_wall(start);
    env.save_server();
    if (row.client_timeout > 0ms) env.sync_time.client_timeout = row.client_timeout;
    QueueRecord queued = env.record_for("t", env.dest());
    if (row.event_bytes > 0) queued.event = event_of_size("t", row.event_bytes);
    auto path = env.enqueue(queued);
    const QueueRecord before = env.read_record(path);
    // This one answer is spent on the first request. The later pass of a Deferred row gets the
    // server's usual acceptance.
    env.server.push("POST", testing::kEventBatchRoute, row.answer);
    std::string last_error = row.last_error;
    if (auto at = last_error.find("{url}"); at != std::string::npos) {
      last_error.replace(at, 5, env.server.url() + testing::kEventBatchRoute);
    }

    SyncPassSummary s = env.pass();
    EXPECT_EQ(s.last_error.has_value(), row.summary_error);
    if (row.summary_error) {
      EXPECT_EQ(s.last_error, row.last_error);
    }
    EXPECT_EQ(s.delivered, row.fate == Fate::Removed ? 1u : 0u);
    EXPECT_EQ(s.rejected, row.fate == Fate::Rejected ? 1u : 0u);

    switch (row.fate) {
      case Fate::Removed:
        EXPECT_FALSE(base::path_exists(path));
        break;
      case Fate::Rejected: {
        EXPECT_FALSE(base::path_exists(path));
        QueueRecord r = env.read_record(env.rejected_path(path));
        EXPECT_EQ(r.delivery_state, DeliveryState::Rejected);
        EXPECT_EQ(r.last_error, row.last_error);
        EXPECT_EQ(r.attempts, 0u);
        EXPECT_EQ(r.updated_at, start);
        EXPECT_EQ(r.event, before.event);
        break;
      }
      case Fate::Deferred: {
        QueueRecord r = env.read_record(path);
        EXPECT_EQ(r.delivery_state, DeliveryState::Deferred);
        if (row.transport_words.empty()) {
          EXPECT_EQ(r.last_error, row.last_error);
        } else {
          ASSERT_TRUE(r.last_error.has_value());
          EXPECT_TRUE(r.last_error->starts_with(last_error)) << *r.last_error;
          // The search starts behind the prefix, so the words must come from the transport's part
          // of the message.
          EXPECT_NE(r.last_error->find(row.transport_words, last_error.size()), std::string::npos) << *r.last_error;
        }
        EXPECT_EQ(r.attempts, row.attempts);
        EXPECT_EQ(r.next_attempt_at, base::add(start, row.next_in));
        EXPECT_EQ(r.updated_at, start);
        EXPECT_EQ(r.created_at, before.created_at);
        EXPECT_EQ(r.event, before.event);
        // Kept for a later pass: once due, it goes out.
        EXPECT_EQ(env.pass(), SyncPassSummary{});
        env.time.advance(row.next_in);
        EXPECT_EQ(env.pass().delivered, 1u);
        EXPECT_FALSE(base::path_exists(path));
        break;
      }
      case Fate::Paused: {
        // A pause belongs to the destination's folder: the record stays equal in every field, and
        // the time goes into a file beside it.
        EXPECT_EQ(env.read_record(path), before);
        std::string text = base::read_file(path.parent_path() / ".paused_until");
        // Compared without slack, so the environment must draw a jitter of zero on top of the
        // pause.
        EXPECT_EQ(base::parse_rfc3339(text), base::add(start, row.next_in));
        EXPECT_TRUE(text.ends_with("+00:00")) << text;
        if (row.next_in == 0s) break;  // a pause that has run out is no pause
        // The pass does not come back to a paused destination, not even forced.
        env.server.push("POST", testing::kEventBatchRoute, FakeAnswer::text(500, "unexpected"));
        EXPECT_EQ(env.pass(true), SyncPassSummary{});
        EXPECT_EQ(env.server.request_count(), 1u);
        break;
      }
    }
  }
}

// A 200 whose body is not JSON, or whose status is unknown, makes the pass throw rather than
// defer. The raw file text is compared, so not even updated_at may change, and the second body
// meets the same queued record.
TEST_F(UploadTest, AnUnreadableSuccessEndsThePassAndTouchesNothing) {
  save_server();
  auto path = enqueue("t");
  std::string before = base::read_file(path);
  for (const char* body : {"<html>fine</html>", R"({"results":[{"event_id":"x","status":"maybe"}]})"}) {
    server.push("POST", testing::kEventBatchRoute, FakeAnswer::text(200, body));
    try {
      pass();
      ADD_FAILURE() << "expected the pass to fail";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "invalid coding-agent batch response from " + server.url() + "/api" + kEventBatchRoute);
    }
    EXPECT_EQ(base::read_file(path), before);
  }
}

// A pass lists files that exist, so the missing one is set up by hand and the accepted result
// applied directly. A removal that finds nothing is an error, even though the server took the
// event.
TEST_F(UploadTest, ADeliveredRecordWhoseFileIsGoneEndsThePass) {
  const QueueRecord record = record_for("t", dest());
  const auto path = enqueue(record);
  std::filesystem::remove(path);
  const DueRecord due[] = {{path, record, serialize_event(record.event).size()}};
  try {
    apply_batch_results(due, {{record.event.event_id, EventResultStatus::Accepted, std::nullopt}}, time.clock());
    ADD_FAILURE() << "expected the pass to fail";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "failed to remove " + path.string());
  }
}

// remove hands a path over without reporting; a failure comes out of finish, which throws it once
// and is then clear again. The missing path goes in after the 21st file, so the 19 files behind it
// show that one failure does not stop the rest.
TEST_F(UploadTest, TheRemoverTakesEveryDeliveredFileAndReportsOneAlreadyGone) {
  const auto dir = state_dir / "queue" / "d";
  base::make_directories(dir);
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 40; ++i) {
    files.push_back(dir / fmt::format("{}.json", i));
    base::write_file(files.back(), "{}");
  }
  const auto gone = dir / "gone.json";
  RecordRemover remover(3);
  for (std::size_t i = 0; i < files.size(); ++i) {
    remover.remove(files[i]);
    if (i == 20) remover.remove(gone);
  }
  // What was handed over is known as such at once, removed or not: a sweep leaves it out.
  for (const auto& f : files) EXPECT_TRUE(remover.handed_over(f)) << f;
  EXPECT_TRUE(remover.handed_over(gone));
  EXPECT_FALSE(remover.handed_over(dir / "other.json"));
  try {
    remover.finish();
    ADD_FAILURE() << "expected the missing file to be reported";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "failed to remove " + gone.string());
  }
  for (const auto& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  remover.check();  // the failure was reported once
  remover.remove(files[0]);  // reported once; a new failure is reported again
  EXPECT_THROW(remover.finish(), base::Error);
  remover.finish();
}

// The wait is 60 s doubled for each earlier try and capped at an hour: 5 tries give 60 * 32 = 1920
// s, and 6 would give 3840 s, so 3600 s. The large counts check that the doubling does not
// overflow and that the counter stops at UINT32_MAX instead of wrapping to 0.
TEST_F(UploadTest, RetriesBackOffUntilThirtyDaysHavePassed) {
  save_server();
  const std::vector<std::pair<std::uint32_t, std::int64_t>> backoff = {
      {0, 60}, {1, 120}, {2, 240}, {3, 480}, {4, 960}, {5, 1920}, {6, 3600}, {40, 3600}, {UINT32_MAX - 1, 3600}, {UINT32_MAX, 3600}};
  for (const auto& [attempts, seconds] : backoff) {
    // Separate turn names give separate records. The clock stands still in this loop, so records
    // deferred earlier are not due and the scripted 500 meets the new one alone.
    QueueRecord r = record_for("t" + std::to_string(attempts), dest());
    r.attempts = attempts;
    r.created_at = base::add(time.wall_now(), -std::chrono::hours(24 * 30));  // exactly 30 days: still retried
    auto path = enqueue(r);
    server.push("POST", testing::kEventBatchRoute, FakeAnswer::text(500, "down"));
    pass();
    QueueRecord after = read_record(path);
    EXPECT_EQ(after.attempts, attempts == UINT32_MAX ? UINT32_MAX : attempts + 1);
    EXPECT_EQ(after.next_attempt_at, base::add(time.wall_now(), std::chrono::seconds(seconds))) << attempts;
  }

  QueueRecord old = record_for("old", dest());
  // One second past the limit. The record is still sent once, and the failure of that try expires
  // it, which is why the message carries HTTP 500.
  old.created_at = base::add(time.wall_now(), -std::chrono::hours(24 * 30) - std::chrono::seconds(1));
  auto path = enqueue(old);
  server.push("POST", testing::kEventBatchRoute, FakeAnswer::text(500, "down"));
  EXPECT_EQ(pass().rejected, 1u);
  EXPECT_EQ(read_record(rejected_path(path)).last_error, "expired after 30 days undelivered: HTTP 500: down");
}

// An unreadable header gives no value, which is different from a pause of 0 s: the answer then
// counts as an ordinary failure, as the -5 row above shows.
TEST(RetryAfter, ReadsSecondsAndDatesWithinAnHour) {
  const base::Timestamp now{1'760'000'000, 0};
  EXPECT_EQ(parse_retry_after("120", now), std::chrono::seconds(120));
  EXPECT_EQ(parse_retry_after("\t+7 ", now), std::chrono::seconds(7));
  EXPECT_EQ(parse_retry_after("99999999999999999999999", now), std::chrono::seconds(3600));
  EXPECT_EQ(parse_retry_after(http_date(base::add(now, std::chrono::seconds(90))), now), std::chrono::seconds(90));
  // This is 07:53:20 GMT, an hour before now, so 0 s. Read without its offset it would be an hour
  // ahead and give 3600 s.
  EXPECT_EQ(parse_retry_after("Thu, 09 Oct 2025 09:53:20 +0200", now), std::chrono::seconds(0));
  // A date needs its zone, and a control character is not trimmed as white space is.
  for (const char* bad : {"-5", "", "soon", "12s", "1\x01", "+", "Sat, 11 Oct 2025 08:53:20"}) {
    EXPECT_FALSE(parse_retry_after(bad, now).has_value()) << bad;
  }
}

}  // namespace
}  // namespace torvel::coding_agents
