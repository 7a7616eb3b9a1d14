/*
 * Sets up what an upload test needs around the real queue and sync code. Records built for a
 * destination are written under the state directory, and a pass run from here sends them with fake
 * clocks and predictable jitter. A child process finds the same directory through the environment
 * variable but shares neither the clocks nor the pace. A server entry has to be saved before a
 * pass can deliver.
 */
#pragma once
// A state directory in a temp home, a fake server that the saved server entry points at, test
// time, and helpers to queue events and look at what became of them.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "coding_agents/events/event.hpp"
#include "coding_agents/queue/queue.hpp"
#include "coding_agents/upload/sync.hpp"
#include "support/coding_agent_events.hpp"
#include "support/fake_torvel_server.hpp"
#include "support/sign_in_token.hpp"
#include "support/temp_dir.hpp"

namespace torvel::coding_agents {

inline constexpr const char* kPrincipal = "00000000-0000-0000-0000-000000000001";

// The subject is the same principal that dest() puts in each record, so the saved sign-in and the
// queued destination agree.
inline std::string good_token() { return test::sign_in_token({{"sub", kPrincipal}, {"exp", 4102444800}}); }

// An event whose compact JSON is exactly `bytes` long.
inline CodingAgentEventV1 event_of_size(const std::string& turn, std::size_t bytes) {
  CodingAgentEventV1 e = test::valid_event("session", turn);
  const std::size_t chunk = 1'000'000;
  // The 200 spare bytes leave room for a tool call's other JSON fields. For 2,500,000 bytes and a
  // small starting event, two chunks are added and the response takes the rest.
  while (serialize_event(e).size() + chunk + 200 < bytes) {
    CodingAgentToolCall t;
    t.id = "tool-" + std::to_string(e.turn.tool_calls.size());
    t.name = "Read";
    t.status = ToolCallStatus::Succeeded;
    t.association = ToolCallAssociation::Turn;
    t.timestamp_quality = TimestampQuality::Receipt;
    t.raw = std::string(chunk, 'x');
    e.turn.tool_calls.push_back(std::move(t));
  }
  std::string& last = *e.turn.response;
  std::size_t now = serialize_event(e).size();
  // Each 'y' needs no escaping, so it adds exactly one byte. `bytes` must be at least the current
  // size, because the unsigned subtraction would otherwise wrap.
  last.append(bytes - now, 'y');
  EXPECT_EQ(serialize_event(e).size(), bytes);
  return e;
}

struct UploadEnv {
  // home_ must stay declared before state_env_, whose initializer reads its path.
  UploadEnv() : state_env_("TORVEL_DESKTOP_STATE_DIR", (home_.home() / "state").string()) {
    state_dir = home_.home() / "state";
    // The lambda holds `this`, so an environment must stay where it was constructed.
    sync_time.random = [this](std::uint64_t lo, std::uint64_t hi) {
      jitter_limits.push_back(hi);
      return jitter_at_top ? hi : lo;
    };
  }

  QueueDestination dest(std::string name = "server") const {
    return QueueDestination{std::move(name), server.url(), *base::Uuid::parse(kPrincipal)};
  }

  // servers.json with one entry per name, all pointing at the fake server unless given a URL.
  void save_servers(const std::vector<std::pair<std::string, base::Json>>& entries) {
    base::Json clusters = base::Json::object();
    for (const auto& [name, entry] : entries) clusters[name] = entry;
    base::make_directories(state_dir);
    base::write_file(state_dir / "servers.json", base::Json{{"clusters", clusters}}.dump(2));
  }
  void save_server(const std::string& name = "server") {
    // The saved URL has one more slash at its end than the one in dest(), so delivery also relies
    // on the two being matched.
    save_servers({{name, {{"url", server.url() + "/"}, {"token", good_token()}}}});
  }

  QueueRecord record_for(const std::string& turn, const QueueDestination& d) const {
    QueueRecord r = test::queue_record(test::valid_event("session", turn));
    r.destination = d;
    r.created_at = r.updated_at = time.wall_now();
    return r;
  }
  std::filesystem::path enqueue(const std::string& turn) { return enqueue_event(state_dir, record_for(turn, dest())); }
  std::filesystem::path enqueue(const QueueRecord& r) { return enqueue_event(state_dir, r); }

  std::filesystem::path queue_dir(const QueueDestination& d) const { return state_dir / "queue" / queue_dir_name(d); }
  std::filesystem::path rejected_path(const std::filesystem::path& queued) const {
    return state_dir / "rejected" / queued.parent_path().filename() / queued.filename();
  }
  QueueRecord read_record(const std::filesystem::path& p) const { return parse_queue_record(base::read_file(p)); }

  // Successive passes get the same pace, so its state carries over between them.
  SyncPassSummary pass(bool force = false) { return run_sync_pass(state_dir, pace, force, sync_time); }

  test::TempHome home_;
  test::ScopedEnv state_env_;
  std::filesystem::path state_dir;
  testing::FakeTorvelServer server;
  base::FakeTime time{base::Timestamp{1'760'000'000, 0}};
  SyncTime sync_time{time.clock(), time.steady(), {}};
  SyncPace pace;
  std::vector<std::uint64_t> jitter_limits;
  bool jitter_at_top = false;
};

// UploadEnv stands apart from the fixture so that a plain TEST can build a new one for each case.
class UploadTest : public ::testing::Test, public UploadEnv {};

}  // namespace torvel::coding_agents
