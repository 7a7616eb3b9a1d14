// Progress reports of a set-up run, the retry-request check, the requeue of rejected events and
// the delivery task's run, against the fake Torvel server on loopback.
#include <cstdio>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/events/event_validation.hpp"
#include "coding_agents/import/delivery.hpp"
#include "coding_agents/import/setup_progress.hpp"
#include "integration/upload/upload_fixture.hpp"

namespace torvel::coding_agents {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;

// Warnings go to a memory stream.
struct Captured {
  // The stream is opened in the body because file is declared before buf and len: their
  // initialisers would run after an initialiser of file and wipe what open_memstream had stored in
  // them.
  Captured() { file = open_memstream(&buf, &len); }
  ~Captured() {
    // Closing comes first because it flushes and may still move the buffer, which belongs to the
    // caller afterwards and is released with free.
    std::fclose(file);
    std::free(buf);
  }
  // buf and len are only up to date after a flush. The text is everything written since
  // construction, not since the last call.
  std::string text() {
    std::fflush(file);
    return std::string(buf, len);
  }
  std::FILE* file;
  char* buf = nullptr;
  std::size_t len = 0;
};

// Adds to the upload fixture what a report or a delivery run needs: a saved agent binding, a
// reporter on the fixture's own clock, and a stream that collects warnings for the whole test.
class ImportServerTest : public UploadTest {
 protected:
  // The agent bound to the fake server, and the server saved with a good token.
  void connect_claude() {
    IntegrationState state;
    AgentState a;
    a.agent_name = "Claude Code on test";
    a.capture_content = true;
    // The binding names the same address that the tests later pass to the run.
    a.binding = InstallationBinding{"server", server.url(), *base::Uuid::parse(kPrincipal)};
    state.agents.emplace("claude", a);
    write_integration_state(state);
    save_server();
  }

  // The reporter points into the fixture's clock and warning stream, so it must not outlive the
  // test. With the test clock, throttling is checked by advancing time, without sleeping.
  ProgressReporter reporter() {
    ProgressReporter r;
    r.device_id = "dev-1";
    r.client = new_control_plane_client(server.url(), good_token());
    r.clock = &time.steady();
    r.warnings = warnings.file;
    return r;
  }

  // Counts over the whole test, as the server keeps its requests; each comparison adds 0 or 1.
  std::size_t puts() {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == "PUT";
    return n;
  }

  Captured warnings;
};

// Each text is a little over its limit and the session count is above 32 bits, so one document
// shows every cut: 130 to 128, 70 to 64, 510 to 500, and 5000000000 to 4294967295.
SetupProgress sample_progress() {
  SetupProgress p;
  p.device_name = std::string(130, 'd');
  p.phase = SetupPhase::Sending;
  p.windows.push_back({std::string(70, 'w'), WindowStatus::Running, 5000000000, 3});
  AgentProgress a;
  a.kind = AgentKind::Codex;
  a.detected = true;
  a.import.status = AgentRunStatus::Failed;
  a.import.error = std::string(510, 'e');
  a.import.rejected_reasons.push_back({"invalid event: x", 2});
  p.agents.push_back(a);
  return p;
}

TEST(SetupProgressDocument, WrittenInItsOwnOrderWithLimits) {
  // The text is compared byte for byte, so key order, two-space indentation, the null for a
  // missing error and the absence of a final newline all count. Fields the sample leaves unset
  // appear with their defaults, such as connected false and done 0.
  const std::string expected = "{\n  \"device_name\": \"" + std::string(128, 'd') +
                               "\",\n  \"client\": \"desktop\",\n  \"phase\": \"sending\",\n  \"windows\": [\n    {\n"
                               "      \"label\": \"" + std::string(64, 'w') +
                               "\",\n      \"status\": \"running\",\n      \"sessions\": 4294967295,\n"
                               "      \"turns\": 3\n    }\n  ],\n  \"agents\": [\n    {\n      \"id\": \"codex\",\n"
                               "      \"name\": \"Codex\",\n      \"detected\": true,\n      \"connected\": false,\n"
                               "      \"import\": {\n        \"status\": \"failed\",\n        \"done\": 0,\n"
                               "        \"total\": 0,\n        \"sessions\": 0,\n        \"turns\": 0,\n"
                               "        \"failed\": 0,\n        \"error\": \"" + std::string(500, 'e') +
                               "\",\n        \"pending\": 0,\n        \"rejected\": 0,\n        \"rejected_reasons\": [\n"
                               "          {\n            \"reason\": \"invalid event: x\",\n            \"count\": 2\n"
                               "          }\n        ]\n      }\n    }\n  ],\n  \"error\": null\n}";
  EXPECT_EQ(serialize_setup_progress(sample_progress()), expected);
}

TEST(DeviceName, SourcesInOrder) {
  // The variables are captured by value, so the returned lookup stays valid after the call. An
  // unknown name gives no value, which differs from an empty one.
  const auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  // No value means that the host name source gave nothing usable, which is the only case where the
  // environment is asked.
  const auto host = [](std::optional<std::string> out) { return [out] { return out; }; };
  struct Case {
    std::optional<std::string> hostname;
    std::map<std::string, std::string> vars;
    std::string expected;
  };
  // The last row shows that the limit counts characters, not bytes: a two-byte letter and 198
  // times n are 199 characters, and the cut to 128 keeps the letter and 127 n, 129 bytes in all.
  const Case cases[] = {
      {"laptop\n", {{"COMPUTERNAME", "pc"}}, "laptop"},
      {" \n\t", {{"COMPUTERNAME", "pc"}}, "This computer"},  // blanks: no later source
      {std::nullopt, {{"COMPUTERNAME", " pc "}, {"HOSTNAME", "h"}}, "pc"},  // missing or not UTF-8
      {std::nullopt, {{"HOSTNAME", "h"}}, "h"},
      {std::nullopt, {}, "This computer"},
      {std::string(200, 'n'), {}, std::string(128, 'n')},
      {std::string(200, 'n').replace(0, 2, "\xc3\xa9"), {}, "\xc3\xa9" + std::string(127, 'n')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_name(DeviceNameSources{host(c.hostname), env(c.vars)}), c.expected) << c.hostname.value_or("-");
  }
}

TEST_F(ImportServerTest, ReportsAreThrottledPerPhase) {
  server.set_handler("PUT", "/api/me/coding-agents/sync/dev-1", [](const auto&) { return FakeAnswer::json(200, "{}"); });
  ProgressReporter r = reporter();
  SetupProgress p;
  p.phase = SetupPhase::Importing;
  // The first report has no earlier one to wait for, so it goes. The reporter remembers what it
  // sent, so the same one must serve all the calls.
  report_setup_progress(r, p, false);
  time.advance(std::chrono::milliseconds(999));
  report_setup_progress(r, p, false);  // same phase within a second: skipped
  EXPECT_EQ(puts(), 1u);
  p.phase = SetupPhase::Sending;
  report_setup_progress(r, p, false);  // another phase goes at once
  report_setup_progress(r, p, true);   // so does a final report
  // The last report went at 999 ms, so this makes exactly one second since then, and that is
  // enough for the same phase to go again. The sum is one, then two, then one: four PUTs.
  time.advance(std::chrono::seconds(1));
  report_setup_progress(r, p, false);
  EXPECT_EQ(puts(), 4u);
  const auto req = server.requests().back();
  EXPECT_EQ(req.target, "/api/me/coding-agents/sync/dev-1");
  EXPECT_EQ(req.authorization, "Bearer " + good_token());
  EXPECT_EQ(req.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(req.body, serialize_setup_progress(p));
  EXPECT_EQ(warnings.text(), "");
}

TEST_F(ImportServerTest, FailedReportsWarnOnceUntilOneSucceeds) {
  const std::string route = "/api/me/coding-agents/sync/dev-1";
  // The answers are used in order. The first four all count as failures: a 500, a 204 without a
  // body, a 200 whose body isn't JSON, and no answer in time. Only the first prints a line. The
  // fifth succeeds and rearms the warning, so the sixth prints again.
  server.push("PUT", route, FakeAnswer::json(500, R"({"message":"down"})"));
  server.push("PUT", route, FakeAnswer::text(204, ""));
  server.push("PUT", route, FakeAnswer::text(200, "not json"));
  server.push("PUT", route, FakeAnswer::with_fault(testing::FakeFault::kStall));
  server.push("PUT", route, FakeAnswer::json(200, "{}"));
  server.push("PUT", route, FakeAnswer::json(500, "{}"));
  ProgressReporter r = reporter();
  // The short timeout replaces the default client's, so the stalled answer fails after 300 ms.
  r.client = control_plane_client(server.url(), good_token(), std::chrono::milliseconds(300));
  SetupProgress p;
  // The clock stands still here; only the final flag gets each call past the throttle.
  for (int i = 0; i < 6; ++i) report_setup_progress(r, p, true);
  const std::string url = server.url() + route;
  EXPECT_EQ(warnings.text(), "warning: couldn't report coding-agent setup progress: " + url +
                                 " answered 500: {\"message\":\"down\"}\n"
                                 "warning: couldn't report coding-agent setup progress: " + url +
                                 " answered 500: {}\n");
  // A failure neither stops later reports nor causes a second try: six calls, six PUTs.
  EXPECT_EQ(puts(), 6u);
}

TEST_F(ImportServerTest, RetryRequestAnswers) {
  const std::string route = "/api/me/coding-agents/sync";
  const std::string dev = "dev-1";
  // The additional key shows that unknown members of an entry are ignored.
  const auto entry = [](const std::string& id, const std::string& at) {
    return R"({"device_id":")" + id + R"(","retry_requested_at":")" + at + R"(","extra":1})";
  };
  const std::string t0 = "2026-01-02T03:04:05Z";
  struct Case {
    FakeAnswer answer;
    std::optional<std::string> due;  // the time due, or none
    bool fails;
  };
  // A 404 means no request, while other bad answers throw. Of two entries for the device the first
  // counts, even if the second is later. The list may be bare or under "runs", but a repeated
  // "runs" is refused. The row of blanks is a valid empty list, two bytes over the body limit, so
  // only its size makes it fail.
  const Case cases[] = {
      {FakeAnswer::json(404, "{}"), std::nullopt, false},
      {FakeAnswer::json(200, "[" + entry("other", t0) + "]"), std::nullopt, false},
      {FakeAnswer::json(200, "[" + entry(dev, t0) + "," + entry(dev, "2027-01-01T00:00:00Z") + "]"), t0, false},
      {FakeAnswer::json(200, R"({"runs":[)" + entry(dev, t0) + R"(],"more":true})"), t0, false},
      {FakeAnswer::json(200, R"({"other":[]})"), std::nullopt, true},
      {FakeAnswer::json(200, R"({"runs":[],"runs":[]})"), std::nullopt, true},
      {FakeAnswer::json(200, R"([{"device_id":"dev-1"}])"), std::nullopt, true},
      {FakeAnswer::json(200, "[" + entry(dev, t0)), std::nullopt, true},
      {FakeAnswer::json(200, "[" + std::string(kRunsBodyLimit, ' ') + "]"), std::nullopt, true},
      {FakeAnswer::json(500, "{}"), std::nullopt, true},
  };
  const ControlPlaneClient client = new_control_plane_client(server.url(), good_token());
  // No handled time has been written yet, so any request for this device is due. The loop has to
  // come before the write below, whose time is half a second after t0 and would make t0 no longer
  // due.
  for (const auto& c : cases) {
    server.push("GET", route, c.answer);
    // Both ways out are checked: a return must belong to a row that succeeds, a base::Error to one
    // that fails. Another type of exception ends the test.
    try {
      const auto due = due_retry_request(client, dev, state_dir);
      EXPECT_FALSE(c.fails) << c.answer.body.substr(0, 80);
      EXPECT_EQ(due, c.due ? base::parse_rfc3339(*c.due) : std::nullopt) << c.answer.body.substr(0, 80);
    } catch (const base::Error& e) {
      EXPECT_TRUE(c.fails) << e.format_chain();
    }
  }
  EXPECT_EQ(server.requests().back().authorization, "Bearer " + good_token());

  // A request at the handled time is not due again; one nanosecond later is.
  write_retry_handled_at(state_dir, *base::parse_rfc3339("2026-01-02T03:04:05.5Z"));
  // The time is stored as text, with the half second as three digits and UTC as a numeric offset.
  EXPECT_EQ(base::read_file(state_dir / "retry_handled_at"), "2026-01-02T03:04:05.500+00:00");
  server.push("GET", route, FakeAnswer::json(200, "[" + entry(dev, "2026-01-02T03:04:05.5Z") + "]"));
  EXPECT_EQ(due_retry_request(client, dev, state_dir), std::nullopt);
  server.push("GET", route, FakeAnswer::json(200, "[" + entry(dev, "2026-01-02T03:04:05.500000001Z") + "]"));
  // The seconds are 2026-01-02T03:04:05Z, and the nanoseconds come through parsing unrounded; with
  // millisecond precision this request would equal the handled time.
  EXPECT_EQ(due_retry_request(client, dev, state_dir), (base::Timestamp{1767323045, 500000001}));

  // No client token: no header at all.
  EXPECT_TRUE(authorized_get(new_control_plane_client(server.url(), std::nullopt), "u").headers.empty());
}

TEST_F(ImportServerTest, RejectedRecordsRequeuedOrRewritten) {
  // The file goes into a folder named after the destination's queue, where the requeue looks for
  // it, and the path is returned so that its fate can be checked.
  const auto put_rejected = [&](const std::string& name, const QueueRecord& r) {
    const fs::path p = state_dir / "rejected" / queue_dir_name(dest()) / (name + ".json");
    base::make_directories(p.parent_path());
    base::write_file(p, serialize_queue_record(r));
    return p;
  };
  QueueRecord good = record_for("fixable", dest());
  good.delivery_state = DeliveryState::Rejected;
  good.attempts = 4;
  good.last_error = "permanently rejected: later fixed";
  // The length is given because a plain literal would end at the NUL and leave "pro".
  good.event.turn.prompt = std::string("pro\0mpt", 7);  // NUL removed by sanitising
  const fs::path good_path = put_rejected(good.event.event_id, good);
  QueueRecord bad = record_for("bad", dest());
  // Sanitising doesn't repair a repeated call id, so this record stays invalid.
  bad.event.turn.llm_calls.push_back(bad.event.turn.llm_calls.front());  // ids must be unique
  const fs::path bad_path = put_rejected(bad.event.event_id, bad);
  // A valid record is written first only to get the folder and path, then replaced by text that
  // can't be parsed. Such a file is in neither count and is left as it was.
  const fs::path junk = put_rejected("junk", good);
  base::write_file(junk, "{not a record");

  const RequeueCounts counts = requeue_rejected_events(time.clock());
  EXPECT_EQ(counts.requeued, 1u);
  EXPECT_EQ(counts.still_invalid, 1u);
  EXPECT_FALSE(fs::exists(good_path));
  // The record moves to the queue under the same event id and starts afresh: no attempts, no
  // error, and a creation time taken from the given clock.
  const QueueRecord back = read_record(queue_dir(dest()) / (good.event.event_id + ".json"));
  EXPECT_EQ(back.delivery_state, DeliveryState::Pending);
  EXPECT_EQ(back.attempts, 0u);
  EXPECT_FALSE(back.last_error);
  EXPECT_EQ(back.created_at, time.wall_now());
  EXPECT_EQ(back.event.turn.prompt, "prompt");
  const QueueRecord still = read_record(bad_path);
  EXPECT_EQ(still.delivery_state, DeliveryState::Rejected);
  // The rejected file is rewritten in place with the validator's present reason, so the expected
  // text comes from the same validator.
  EXPECT_EQ(still.last_error, "invalid event: " + *validate_event(bad.event));
  EXPECT_EQ(base::read_file(junk), "{not a record");
}

TEST_F(ImportServerTest, DeliveryTurnsASendingSnapshotIntoDone) {
  connect_claude();
  enqueue("t1");
  enqueue("t2");
  server.push("GET", "/api/me/coding-agents/sync", FakeAnswer::json(404, "{}"));
  // The device id is created on disk here if need be, and the run then reads the same one, so its
  // reports reach this route.
  server.set_handler("PUT", "/api/me/coding-agents/sync/" + load_or_create_device_id(state_dir),
                     [](const auto&) { return FakeAnswer::json(200, "{}"); });
  SetupProgress snapshot;
  snapshot.phase = SetupPhase::Sending;
  snapshot.windows.push_back({"Last 8 hours", WindowStatus::Running, 1, 2});
  AgentProgress claude;
  claude.kind = AgentKind::Claude;
  claude.import.pending = 2;
  snapshot.agents.push_back(claude);
  // One below the 32-bit maximum: adding the two delivered events would wrap to 0, so the sum
  // stops at 4294967295.
  snapshot.delivered_events = 4294967294u;

  // The address ends in a slash while the binding's has none; the events are delivered all the
  // same.
  const auto updated = run_import_sync(server.url() + "/", good_token(), false, snapshot, warnings.file);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->phase, SetupPhase::Done);
  EXPECT_EQ(updated->windows[0].status, WindowStatus::Done);
  EXPECT_EQ(updated->agents[0].import.pending, 0u);
  EXPECT_EQ(updated->delivered_events, 4294967295u);
  EXPECT_EQ(server.accepted_event_ids().size(), 2u);
  EXPECT_EQ(warnings.text(), "");  // 404: no request, no line
  // The report is the last request, after the events, and carries exactly the document that is
  // returned.
  EXPECT_EQ(server.requests().back().method, "PUT");
  EXPECT_EQ(server.requests().back().body, serialize_setup_progress(*updated));

  // Without a snapshot nothing is reported; a broken answer is one line, and force still
  // requeues and delivers.
  QueueRecord rejected = record_for("t3", dest());
  // An ordinary run leaves rejected records alone; this one reaches the server only because the
  // next call passes force.
  rejected.delivery_state = DeliveryState::Rejected;
  base::make_directories(state_dir / "rejected" / queue_dir_name(dest()));
  base::write_file(state_dir / "rejected" / queue_dir_name(dest()) / (rejected.event.event_id + ".json"),
                   serialize_queue_record(rejected));
  server.push("GET", "/api/me/coding-agents/sync", FakeAnswer::json(200, "{broken"));
  // The first run did send PUTs, so only requests from this index on are searched.
  const std::size_t before = server.request_count();
  EXPECT_FALSE(run_import_sync(server.url(), good_token(), true, std::nullopt, warnings.file));
  // rfind from position 0 tests for a prefix. The stream was still empty after the first run, so
  // this text is all from the second.
  EXPECT_EQ(warnings.text().rfind("torvel: checking for a retry request: ", 0), 0u) << warnings.text();
  EXPECT_EQ(server.accepted_event_ids().size(), 3u);
  const auto all = server.requests();
  for (std::size_t i = before; i < all.size(); ++i) EXPECT_NE(all[i].method, "PUT");
}

}  // namespace
}  // namespace torvel::coding_agents
