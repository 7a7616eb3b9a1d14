// The upload pass over a real state directory against the fake server.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "coding_agents/events/event.hpp"
#include "upload_fixture.hpp"

namespace torvel::coding_agents {
namespace {

using testing::FakeAnswer;
using testing::FakeFault;
using testing::FakeRequest;
using namespace std::chrono_literals;

// Runs upload passes over a state directory with the fake server on the other side, and checks
// both ends: the requests that arrived and the files that remain. The usual order is to save the
// server entry, enqueue records, script answers and then call pass; its summary, the record files
// and the shared pace are compared afterwards. batch_sizes reads the number of events from each
// recorded batch request, in order, to show how records were grouped. Some tests call a single
// step directly, such as batch_body, send_event_batch or parse_record_header.
std::vector<std::size_t> batch_sizes(const std::vector<FakeRequest>& requests) {
  std::vector<std::size_t> out;
  for (const auto& r : requests) {
    if (r.target.ends_with(kEventBatchRoute)) out.push_back(nlohmann::json::parse(r.body).at("events").size());
  }
  return out;
}

TEST_F(UploadTest, ABatchIsPrettyJsonOfTheEventsInTheirOwnForm) {
  save_server();
  auto path = enqueue("t");
  const CodingAgentEventV1 event = read_record(path).event;
  EXPECT_EQ(pass().delivered, 1u);
  const FakeRequest r = server.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/telemetry/coding-agent/events/batch");
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  EXPECT_TRUE(r.body.starts_with("{\n  \"events\": [\n    {\n      \"version\": 1,\n")) << r.body.substr(0, 80);
  EXPECT_TRUE(r.body.ends_with("\n  ]\n}"));
  // ordered_json keeps the keys in the order they were sent, so the dump equals the compact form
  // only if that order was kept too.
  EXPECT_EQ(nlohmann::ordered_json::parse(r.body).at("events").at(0).dump(), serialize_event(event));
}

TEST(BatchBody, IsThePrettyLayoutOfTheEventsValues) {
  CodingAgentEventV1 rich = test::valid_event("session", "rich");
  CodingAgentToolCall t;
  t.id = "tool-1";
  t.name = "Edit";
  t.status = ToolCallStatus::Succeeded;
  t.association = ToolCallAssociation::Turn;
  t.timestamp_quality = TimestampQuality::Receipt;
  // Quotes, a backslash, a tab, a non-ASCII letter and empty containers are values whose escaping
  // or layout could differ between the two ways of writing the body.
  t.arguments = base::Json{{"path", "a \"b\"\\c"}, {"edits", {{{"old", "x\ty"}, {"new", "é"}}, base::Json::object()}}, {"empty", base::Json::array()}};
  t.output = base::Json(-1.25);
  rich.turn.tool_calls.push_back(t);
  const CodingAgentEventV1 plain = test::valid_event("session", "plain");
  // One record as the pass collects it (its JSON kept), one without.
  const DueRecord batch[] = {{"a", test::queue_record(rich), 0, serialize_event(rich)},
                             {"b", test::queue_record(plain), 0, ""}};
  base::OrderedJson events = base::OrderedJson::array({event_to_json_value(rich), event_to_json_value(plain)});
  EXPECT_EQ(batch_body(batch), base::to_pretty_json(base::OrderedJson{{"events", events}}));
  EXPECT_EQ(batch_body({}), "{\n  \"events\": []\n}");

  // A full batch is laid out in parts: they join in the events' order, with the same layout.
  std::vector<DueRecord> full;
  base::OrderedJson all = base::OrderedJson::array();
  // The remainders by 3 and 2 pair rich and plain events with kept and unkept JSON in all four
  // ways: 0 is rich and kept, 1 plain and unkept, 2 plain and kept, 3 rich and unkept.
  for (int i = 0; i < 100; ++i) {
    CodingAgentEventV1 e = i % 3 == 0 ? rich : test::valid_event("session", "turn-" + std::to_string(i));
    // Copies of rich would share one id; a new one for each makes a swapped order visible.
    e.event_id = test::valid_event("session", "id-" + std::to_string(i)).event_id;
    all.push_back(event_to_json_value(e));
    full.push_back({"r" + std::to_string(i), test::queue_record(e), 0, i % 2 == 0 ? serialize_event(e) : ""});
  }
  EXPECT_EQ(batch_body(full), base::to_pretty_json(base::OrderedJson{{"events", all}}));
}

TEST_F(UploadTest, AnEmptyQueueSendsNothing) {
  save_server();
  EXPECT_EQ(pass(), SyncPassSummary{});
  EXPECT_TRUE(base::path_exists(state_dir / "queue" / ".sync.lock"));
  EXPECT_EQ(server.request_count(), 0u);
}

// The server entry is checked before anything is sent. A refusal reports its message in the
// summary and defers the record without counting a try, and no request reaches the server. The
// passing cases show what is tolerated: extra slashes at the end of the URL, a subject in braces,
// a token without exp, and an exp that is a fraction, though the whole number 1 counts as expired.
TEST(ServerEntryCheck, RefusesEntriesThatAreGoneMovedOrNotTheSameAccount) {
  struct Case {
    const char* name;
    std::optional<base::Json> entry;  // nothing: no servers.json at all
    std::string message;              // empty: the entry passes and the event goes out
  };
  const std::string other_user = "00000000-0000-0000-0000-000000000002";
  UploadEnv probe;  // only for the URL shape
  const std::string port = std::to_string(probe.server.port());
  const std::vector<Case> cases = {
      {"no servers.json", std::nullopt, "bound cluster 'server' is no longer configured"},
      {"other URL", base::Json{{"url", "http://10.0.0.1:9/"}, {"token", good_token()}},
       "bound cluster 'server' URL changed from '{url}' to 'http://10.0.0.1:9/'; refusing to reroute"},
      {"URL in other letter case", base::Json{{"url", "HTTP://127.0.0.1:" + port}, {"token", good_token()}},
       "bound cluster 'server' URL changed from '{url}' to 'HTTP://127.0.0.1:" + port + "'; refusing to reroute"},
      {"no token", base::Json{{"url", "{url}"}}, "bound cluster 'server' is not authenticated"},
      {"empty token", base::Json{{"url", "{url}"}, {"token", ""}}, "bound cluster 'server' is not authenticated"},
      {"expired", base::Json{{"url", "{url}"}, {"token", test::sign_in_token({{"sub", kPrincipal}, {"exp", 1}})}},
       "authentication for bound cluster 'server' has expired"},
      {"subject not a UUID", base::Json{{"url", "{url}"}, {"token", test::sign_in_token({{"sub", "alice"}})}},
       "authentication for bound cluster 'server' has no valid user UUID subject"},
      {"undecodable token", base::Json{{"url", "{url}"}, {"token", "not-a-token"}},
       "authentication for bound cluster 'server' has no valid user UUID subject"},
      {"another user", base::Json{{"url", "{url}"}, {"token", test::sign_in_token({{"sub", other_user}})}},
       "authenticated account for bound cluster 'server' changed; refusing to upload another user's events"},
      {"no exp, braced subject, extra slashes",
       base::Json{{"url", "{url}///"}, {"token", test::sign_in_token({{"sub", "{00000000-0000-0000-0000-000000000001}"}})}}, ""},
      {"exp as a fraction", base::Json{{"url", "{url}"}, {"token", test::sign_in_token({{"sub", kPrincipal}, {"exp", 1.5}})}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadEnv env;
    auto fill = [&](std::string s) {
      for (auto at = s.find("{url}"); at != std::string::npos; at = s.find("{url}")) s.replace(at, 5, env.server.url());
      return s;
    };
    if (c.entry) {
      base::Json entry = *c.entry;
      entry["url"] = fill(entry["url"].get<std::string>());
      env.save_servers({{"server", entry}});
    }
    QueueRecord r = env.record_for("t", env.dest());
    // These values show what a refusal does to a record: the 4 tries stay, the time is cleared.
    r.attempts = 4;
    r.next_attempt_at = base::add(env.time.wall_now(), -1s);
    auto path = env.enqueue(r);

    SyncPassSummary s = env.pass();
    if (c.message.empty()) {
      EXPECT_EQ(s.delivered, 1u);
      continue;
    }
    std::string message = fill(c.message);
    EXPECT_EQ(s.last_error, message);
    EXPECT_EQ(env.server.request_count(), 0u);
    QueueRecord after = env.read_record(path);
    EXPECT_EQ(after.delivery_state, DeliveryState::Deferred);
    EXPECT_EQ(after.last_error, message);
    EXPECT_EQ(after.attempts, 4u);
    EXPECT_FALSE(after.next_attempt_at.has_value());
    EXPECT_EQ(after.event, r.event);
  }
}

TEST_F(UploadTest, BatchSizeFollowsHowLongTheServerTakes) {
  save_server();
  for (int i = 0; i < 100; ++i) enqueue("t" + std::to_string(i));
  // Each answer "takes" the next of these on the test clock.
  std::vector<std::chrono::seconds> took = {0s, 0s, 5s, 6s};
  std::size_t answered = 0;
  std::vector<std::string> seen;
  // A handler is used because each reply has to move the test clock while the pass is waiting for
  // it; that movement is what the pass measures as the server's time. The results follow the order
  // of the events, one for each.
  server.set_handler("POST", testing::kEventBatchRoute, [&](const FakeRequest& r) {
    // The index stops at the last entry, so later answers repeat it. That also lets the second
    // half put in a shorter list while answered keeps counting.
    time.advance(took.at(std::min(answered++, took.size() - 1)));
    nlohmann::json res = nlohmann::json::array();
    const auto body = nlohmann::json::parse(r.body);
    for (const auto& e : body.at("events")) res.push_back({{"event_id", e.at("event_id")}, {"status", "accepted"}});
    return FakeAnswer::json(200, nlohmann::json{{"results", res}}.dump());
  });
  pace = SyncPace{25, 0};
  EXPECT_EQ(pass().delivered, 100u);
  // 25, 25, 25 fast (5 s is still fast): 50 after the third; the slow fourth halves 50 to 25.
  EXPECT_EQ(batch_sizes(server.requests()), (std::vector<std::size_t>{25, 25, 25, 25}));
  EXPECT_EQ(pace, (SyncPace{25, 0}));

  for (int i = 0; i < 3; ++i) enqueue("u" + std::to_string(i));
  // A stored size of 0 works as 1, so three events make three requests, 4 + 3 = 7 in all. Halving
  // after a slow answer stops at 1.
  pace = SyncPace{0, 0};
  took = {6s};
  EXPECT_EQ(pass().delivered, 3u);
  EXPECT_EQ(pace.batch_size, 1u);
  EXPECT_EQ(server.requests().size(), 7u);
}

TEST_F(UploadTest, BatchesStayWithinSixMebibytesAndTheLargestEventGoesAlone) {
  save_server();
  // Batches of 5 MB through the fake server take seconds in an instrumented build on a busy
  // machine; the pass's own 10 s limit is not what this checks.
  sync_time.client_timeout = std::chrono::minutes(2);
  const auto fits = record_for("fits", dest());
  QueueRecord at_cap = record_for("at-cap", dest());
  at_cap.event = event_of_size("at-cap", kMaxEventBytes);
  QueueRecord over = record_for("over", dest());
  // One byte over the cap: this record is rejected on its own, while the event exactly at the cap
  // is delivered.
  over.event = event_of_size("over", kMaxEventBytes + 1);
  std::vector<QueueRecord> mid;
  for (int i = 0; i < 3; ++i) {
    QueueRecord r = record_for("mid" + std::to_string(i), dest());
    // Two of these make 5.0 MB, under 6 MiB (6,291,456 bytes), and a third would make 7.5 MB, so
    // no batch may hold more than two.
    r.event = event_of_size("mid" + std::to_string(i), 2'500'000);
    mid.push_back(r);
    enqueue(r);
  }
  enqueue(at_cap);
  auto over_path = enqueue(over);

  SyncPassSummary s = pass();
  EXPECT_EQ(s.delivered, 4u);
  EXPECT_EQ(s.rejected, 1u);
  EXPECT_EQ(read_record(rejected_path(over_path)).last_error,
            "permanently rejected: turn is larger than the server accepts (7.9 MiB > 8 MiB)");
  for (std::size_t n : batch_sizes(server.requests())) EXPECT_LE(n, 2u);
  auto ids = server.accepted_event_ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), at_cap.event.event_id), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), over.event.event_id), ids.end());
}

// Halving rounds down: 5 becomes 2, and the five events go out again as 2, 2 and 1 within the same
// pass. A 413 for several events is thus a matter of size and defers none of them; for a lone
// event it is final.
TEST_F(UploadTest, TooLargeHalvesTheBatchAndTriesAgainAtOnce) {
  save_server();
  for (int i = 0; i < 5; ++i) enqueue("t" + std::to_string(i));
  server.push("POST", testing::kEventBatchRoute, FakeAnswer::text(413, "too big"));
  EXPECT_EQ(pass().delivered, 5u);
  EXPECT_EQ(batch_sizes(server.requests()), (std::vector<std::size_t>{5, 2, 2, 1}));
}

// A connection dropped before any answer is too large only for two events or more whose compact
// body {"events":[...]} is over 1 MiB; otherwise it is an ordinary retryable failure.
TEST(DroppedConnection, IsTooLargeOnlyForSeveralEventsOverOneMebibyte) {
  constexpr std::size_t kMiB = 1'048'576;
  struct Case {
    const char* name;
    std::vector<std::size_t> event_bytes;
    std::size_t body_bytes;  // the compact body the events make
    bool too_large;
  };
  // The compact body adds 13 bytes around the events and a comma between two. 524,281 + 524,282 +
  // 13 + 1 is 1,048,577, one byte over 1 MiB; one byte less is exactly the limit and not over it.
  // The lone event makes the same 1,048,577 bytes and still is not too large.
  const std::vector<Case> cases = {
      {"two events, one byte over", {524'281, 524'282}, kMiB + 1, true},
      {"two events, exactly 1 MiB", {524'281, 524'281}, kMiB, false},
      {"one event over 1 MiB", {kMiB + 1 - 13}, kMiB + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadEnv env;
    env.save_server();
    std::vector<DueRecord> batch;
    std::string compact = R"({"events":[)";
    for (std::size_t i = 0; i < c.event_bytes.size(); ++i) {
      QueueRecord r = env.record_for("big" + std::to_string(i), env.dest());
      r.event = event_of_size("big" + std::to_string(i), c.event_bytes[i]);
      compact += (i == 0 ? "" : ",") + serialize_event(r.event);
      batch.push_back(DueRecord{env.enqueue(r), r, c.event_bytes[i]});
    }
    compact += "]}";
    ASSERT_EQ(compact.size(), c.body_bytes);
    ASSERT_EQ(compact_batch_len(batch), c.body_bytes);
    const std::string url = env.server.url() + testing::kEventBatchRoute;
    const std::string transport_prefix = "cannot reach control plane: request to " + url + " failed: ";

    // The outcome of one POST whose connection is reset once the headers are in.
    env.server.push("POST", testing::kEventBatchRoute, FakeAnswer::with_fault(FakeFault::kResetAfterHeaders));
    ControlPlaneClient client = control_plane_client(env.server.url(), good_token(), 10s);
    // Called directly, this reports an outcome and leaves the queue files alone, which is why the
    // pass below still counts its failure as the first try.
    BatchOutcome outcome = send_event_batch(client, url, batch, env.time.clock());
    if (c.too_large) {
      EXPECT_EQ(outcome.kind, BatchOutcome::Kind::TooLarge);
      EXPECT_TRUE(outcome.message.starts_with("connection dropped sending 1.0 MiB: " + transport_prefix))
          << outcome.message;
    } else {
      EXPECT_EQ(outcome.kind, BatchOutcome::Kind::Failed);
      EXPECT_EQ(outcome.failure, FailureKind::Retryable);
      EXPECT_TRUE(outcome.message.starts_with("delivery failed: " + transport_prefix)) << outcome.message;
    }

    // The same in a pass: halved and sent again at once, or every record of the batch retried.
    env.server.push("POST", testing::kEventBatchRoute, FakeAnswer::with_fault(FakeFault::kResetAfterHeaders));
    // The direct POST is already in the log; it is cut off below so that sent begins with the
    // pass's own reset request.
    const std::size_t before = env.server.request_count();
    SyncPassSummary s = env.pass();
    auto sent = env.server.requests();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.too_large) {
      EXPECT_EQ(s.delivered, 2u);
      EXPECT_EQ(sent.size(), 3u);
      // The reset request is skipped, since its connection ended after the headers and there is no
      // whole body to parse.
      EXPECT_EQ(batch_sizes({sent.begin() + 1, sent.end()}), (std::vector<std::size_t>{1, 1}));
      EXPECT_EQ(env.pace.batch_size, 1u);
      continue;
    }
    // A retryable failure shows only in the records, not in the summary.
    EXPECT_EQ(s, SyncPassSummary{});
    EXPECT_EQ(sent.size(), 1u);
    for (const DueRecord& d : batch) {
      QueueRecord after = env.read_record(d.path);
      EXPECT_EQ(after.delivery_state, DeliveryState::Deferred);
      EXPECT_EQ(after.attempts, 1u);
      EXPECT_EQ(after.next_attempt_at, base::add(env.time.wall_now(), 60s));
      ASSERT_TRUE(after.last_error.has_value());
      EXPECT_TRUE(after.last_error->starts_with("delivery failed: " + transport_prefix)) << *after.last_error;
    }
  }
}

TEST_F(UploadTest, AnUnreachableServerKeepsItsRestForTheNextPass) {
  std::string closed_url;
  {
    // The server lives just long enough to lend its URL; once it is destroyed, connections to that
    // port fail.
    testing::FakeTorvelServer gone;
    closed_url = gone.url();
  }
  QueueDestination down{"a-down", closed_url, *base::Uuid::parse(kPrincipal)};
  save_servers({{"a-down", {{"url", closed_url}, {"token", good_token()}}},
                {"server", {{"url", server.url()}, {"token", good_token()}}}});
  std::vector<std::filesystem::path> down_paths;
  for (int i = 0; i < 3; ++i) down_paths.push_back(enqueue(record_for("d" + std::to_string(i), down)));
  for (int i = 0; i < 2; ++i) enqueue("s" + std::to_string(i));
  // With batches of one, the first failure touches a single record and leaves two to show whether
  // the pass went on trying this server.
  pace = SyncPace{1, 0};

  SyncPassSummary s = pass();
  EXPECT_EQ(s.delivered, 2u);
  // Records go out in path order, so after sorting the first path is the one that was tried.
  std::sort(down_paths.begin(), down_paths.end());
  QueueRecord tried = read_record(down_paths[0]);
  EXPECT_EQ(tried.attempts, 1u);
  ASSERT_TRUE(tried.last_error.has_value());
  EXPECT_TRUE(tried.last_error->starts_with("delivery failed: cannot reach control plane: ")) << *tried.last_error;
  for (std::size_t i = 1; i < down_paths.size(); ++i) {
    QueueRecord untouched = read_record(down_paths[i]);
    EXPECT_EQ(untouched.delivery_state, DeliveryState::Pending);
    EXPECT_EQ(untouched.attempts, 0u);
  }
}

TEST_F(UploadTest, MalformedAndRejectedFilesLeaveTheQueue) {
  save_server();
  auto good = enqueue("good");
  auto dir = good.parent_path();
  base::write_file(dir / "bad.json", "not json");
  // The extension is matched by letter case, so this file and the .tmp one are not taken for
  // records and stay.
  base::write_file(dir / "upper.JSON", "not json either");
  base::write_file(dir / "x.json.tmp", "{");
  QueueRecord blank = record_for("blank", dest());
  // Serializing does not refuse the blank name; reading does, so this file is malformed although
  // its JSON is whole.
  blank.destination.cluster_name = " ";
  base::write_file(dir / "blank.json", serialize_queue_record(blank));
  QueueRecord already = record_for("already", dest());
  already.delivery_state = DeliveryState::Rejected;
  auto already_path = enqueue(already);

  SyncPassSummary s = pass();
  EXPECT_EQ(s.delivered, 1u);
  // Counts only the record that already carried the Rejected state; malformed files are moved
  // aside without being counted.
  EXPECT_EQ(s.rejected, 1u);
  auto malformed = state_dir / "rejected" / "malformed" / dir.filename();
  EXPECT_EQ(base::read_file(malformed / "bad.json"), "not json");
  EXPECT_TRUE(base::path_exists(malformed / "blank.json"));
  EXPECT_TRUE(base::path_exists(dir / "upper.JSON"));
  EXPECT_TRUE(base::path_exists(dir / "x.json.tmp"));
  EXPECT_EQ(read_record(rejected_path(already_path)).delivery_state, DeliveryState::Rejected);
  EXPECT_EQ(server.accepted_event_ids(), std::vector<std::string>{record_for("good", dest()).event.event_id});
}

// A record that is not due yet is screened by its header alone. One whose header reads but whose
// body does not make a valid record waits, untouched, until it is due and then leaves the queue
// unsent; a file whose header cannot be read leaves at once.
TEST(MalformedRecords, LeaveTheQueueWhenTheirHeaderFailsOrOnceDue) {
  enum class Leaves { Never, AtOnce, OnceDue };
  struct Case {
    const char* name;
    std::function<void(std::string&)> spoil;  // nothing: the record stays valid
    Leaves leaves;
  };
  // Changes the parsed record and writes it back, so the file stays whole JSON and only its
  // content is wrong.
  auto edit = [](std::function<void(nlohmann::ordered_json&)> f) {
    return [f](std::string& text) {
      auto j = nlohmann::ordered_json::parse(text);
      f(j);
      text = j.dump();
    };
  };
  // next_attempt_at belongs to the header, so spoiling it fails the header at once. attempts and
  // delivery_state also stand at the top level, yet a bad value there is found only by the full
  // parse once the record is due.
  const std::vector<Case> cases = {
      {"valid", nullptr, Leaves::Never},
      {"event without a turn", edit([](auto& j) { j["event"].erase("turn"); }), Leaves::OnceDue},
      {"attempts as text", edit([](auto& j) { j["attempts"] = "1"; }), Leaves::OnceDue},
      {"unknown delivery state", edit([](auto& j) { j["delivery_state"] = "lost"; }), Leaves::OnceDue},
      {"blank cluster name", edit([](auto& j) { j["destination"]["cluster_name"] = " "; }), Leaves::OnceDue},
      {"unsupported event version", edit([](auto& j) { j["event"]["version"] = 2; }), Leaves::OnceDue},
      {"next attempt not a time", edit([](auto& j) { j["next_attempt_at"] = "soon"; }), Leaves::AtOnce},
      {"cut short", [](std::string& text) { text.resize(text.size() / 2); }, Leaves::AtOnce},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadEnv env;
    env.save_server();
    QueueRecord r = env.record_for("t", env.dest());
    r.next_attempt_at = base::add(env.time.wall_now(), 1h);
    auto path = env.enqueue(r);
    std::string text = base::read_file(path);
    if (c.spoil) c.spoil(text);
    base::write_file(path, text);
    auto header = parse_record_header(text);
    EXPECT_EQ(header.has_value(), c.leaves != Leaves::AtOnce);
    const auto quarantined = env.state_dir / "rejected" / "malformed" / path.parent_path().filename() / path.filename();

    // The summary is empty even when a file was moved away in this pass.
    EXPECT_EQ(env.pass(), SyncPassSummary{});
    EXPECT_EQ(base::path_exists(path), c.leaves != Leaves::AtOnce);
    if (c.leaves != Leaves::AtOnce) EXPECT_EQ(base::read_file(path), text);

    env.time.advance(1h);
    SyncPassSummary due = env.pass();
    EXPECT_EQ(due.delivered, c.leaves == Leaves::Never ? 1u : 0u);
    EXPECT_EQ(due.rejected, 0u);
    EXPECT_FALSE(base::path_exists(path));
    EXPECT_EQ(env.server.request_count(), c.leaves == Leaves::Never ? 1u : 0u);
    if (c.leaves == Leaves::Never) {
      EXPECT_FALSE(base::path_exists(quarantined));
      continue;
    }
    ASSERT_TRUE(base::path_exists(quarantined));
    EXPECT_EQ(base::read_file(quarantined), text);
  }
}

TEST_F(UploadTest, ForceSendsWaitingRecordsInTheFirstSweepOnly) {
  save_server();
  QueueRecord waiting = record_for("waiting", dest());
  waiting.next_attempt_at = base::add(time.wall_now(), 1h);
  enqueue(waiting);
  EXPECT_EQ(pass(), SyncPassSummary{});
  EXPECT_EQ(server.request_count(), 0u);

  // Forced: of the two, one fails again and one gets through; the second sweep that follows
  // sends neither the failed one nor, unforced, the waiting one.
  enqueue("fresh");
  // With one batch for both records the single 500 would fail them together; one event each lets
  // one fail and one get through.
  pace = SyncPace{1, 0};
  server.push("POST", testing::kEventBatchRoute, FakeAnswer::text(500, "again"));
  SyncPassSummary s = pass(true);
  EXPECT_EQ(s.delivered, 1u);
  // A third request would mean that force also applied to the second sweep.
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(list_record_files(state_dir / "queue").size(), 1u);
}

TEST(UploadSweep, TakesAThousandRecords) {
  // 2,500 synced writes: on a memory file system where there is one, to keep the test quick.
  std::optional<test::ScopedEnv> tmp;
  // The variable is set before UploadEnv is made, so the state directory can land there. Being
  // declared first, it is also restored last, after the environment is gone.
  if (base::entry_kind("/dev/shm") == base::EntryKind::kDirectory) tmp.emplace("TMPDIR", "/dev/shm");
  UploadEnv env;
  // No servers.json: every collected record is deferred, and a sweep that moved nothing ends the pass.
  for (int i = 0; i < 1500; ++i) env.enqueue("t" + std::to_string(i));
  SyncPassSummary s = env.pass();
  EXPECT_EQ(s.last_error, "bound cluster 'server' is no longer configured");
  std::size_t deferred = 0;
  for (const auto& p : list_record_files(env.state_dir / "queue")) deferred += env.read_record(p).last_error.has_value();
  EXPECT_EQ(deferred, kSweepLimit);
}

// The next sweep is read while one is sent: it must leave out the records of the sweep under way.
TEST(UploadSweep, SweepsReadAheadSendEveryRecordOnce) {
  std::optional<test::ScopedEnv> tmp;
  if (base::entry_kind("/dev/shm") == base::EntryKind::kDirectory) tmp.emplace("TMPDIR", "/dev/shm");
  UploadEnv env;
  env.save_server();
  // 2 * 1000 + 500 records make two full sweeps and a short one, so reading ahead happens more
  // than once.
  constexpr std::size_t kRecords = 2 * kSweepLimit + 500;
  for (std::size_t i = 0; i < kRecords; ++i) env.enqueue("t" + std::to_string(i));
  SyncPassSummary s = env.pass();
  EXPECT_EQ(s.delivered, kRecords);
  EXPECT_FALSE(s.last_error.has_value());
  const std::vector<std::string> received = env.server.received_event_ids();
  EXPECT_EQ(received.size(), kRecords);
  // The count alone could hide a record sent twice in place of another; the set shows that all ids
  // differ.
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()).size(), kRecords);
  EXPECT_TRUE(list_record_files(env.state_dir / "queue").empty());
}

// What was read ahead of a sweep that ended on a pause waits with the rest of its folder.
TEST(UploadSweep, ASweepReadAheadStaysBehindAPauseTheSweepBeforeMet) {
  std::optional<test::ScopedEnv> tmp;
  if (base::entry_kind("/dev/shm") == base::EntryKind::kDirectory) tmp.emplace("TMPDIR", "/dev/shm");
  UploadEnv env;
  env.save_server();
  for (std::size_t i = 0; i < kSweepLimit + 500; ++i) env.enqueue("t" + std::to_string(i));
  // Nine answers without delay stand in front of the 429 so that it meets the tenth batch. With
  // 100 events a batch, 900 are delivered; the queue keeps the 100 of the paused batch and the 500
  // read ahead, 600 in all.
  for (int i = 0; i < 9; ++i) env.server.push("POST", testing::kEventBatchRoute, FakeAnswer::delayed(0ms));
  env.server.push("POST", testing::kEventBatchRoute, FakeAnswer::text(429, "").header("Retry-After", "120"));
  SyncPassSummary s = env.pass();
  EXPECT_EQ(s.delivered, 900u);
  EXPECT_EQ(env.server.request_count(), 10u);
  EXPECT_EQ(list_record_files(env.state_dir / "queue").size(), 600u);
  EXPECT_TRUE(base::path_exists(env.queue_dir(env.dest()) / ".paused_until"));
}

TEST_F(UploadTest, TheTokenGoesOnlyToItsOwnServer) {
  testing::FakeTorvelServer elsewhere;
  save_server();
  enqueue("t");
  // 307 asks the client to repeat the same POST at the new address, and the Authorization header
  // could go with it. The redirect is not followed; the pass ends with the error for an unreadable
  // answer.
  server.push("POST", testing::kEventBatchRoute, FakeAnswer::text(307, "").header("Location", elsewhere.url() + "/x"));
  std::string error;
  try {
    pass();
  } catch (const base::Error& e) {
    error = e.format_chain();
  }
  server.push("POST", testing::kEventBatchRoute, FakeAnswer::json(401, R"({"message":"expired"})"));
  SyncPassSummary s = pass(true);
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_NE(error.find("invalid coding-agent batch response"), std::string::npos);
  const std::string token = good_token();
  EXPECT_EQ(error.find(token), std::string::npos);
  EXPECT_EQ(s.last_error->find(token), std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(state_dir)) {
    // servers.json is the one file meant to hold the token; the other regular files under the
    // state directory are searched for it, records included.
    if (!entry.is_regular_file() || entry.path().filename() == "servers.json") continue;
    EXPECT_EQ(base::read_file(entry.path()).find(token), std::string::npos) << entry.path();
  }
  for (const auto& r : server.requests()) EXPECT_EQ(r.authorization, "Bearer " + token);
}

TEST(PauseJitter, IsATenthOfThePauseWithinOneToThirtySeconds) {
  // A tenth of 120 s is 12 s; for 0 s the limit is raised to 1 s, and the 360 s of an hour are cut
  // to 30 s.
  EXPECT_EQ(pause_jitter_limit_ms(0s), 1000u);
  EXPECT_EQ(pause_jitter_limit_ms(120s), 12000u);
  EXPECT_EQ(pause_jitter_limit_ms(3600s), 30000u);
  base::FakeTime time;
  // The random source returns its upper limit, so the longest pause comes out: an hour and 30 s.
  SyncTime top{time.clock(), time.steady(), [](std::uint64_t, std::uint64_t hi) { return hi; }};
  EXPECT_EQ(pause_until(top, 3600s), base::add(time.wall_now(), 3600s + 30s));
  const SyncTime real;
  for (int i = 0; i < 50; ++i) {
    auto until = pause_until(real, 0s);
    auto now = base::system_clock().now();
    EXPECT_LE(until, base::add(now, 1s));
  }
}

}  // namespace
}  // namespace torvel::coding_agents
