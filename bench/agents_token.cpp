// `agents token` against the fake server beside curl sending the same request: routed agents
// wait for this command before their first model call. Goal: within 5 ms of curl.
//
// Measured while building (dev build at -O1, not release; a small HTTP server on loopback answering
// the credential route; 30 paired runs pinned to one core, machine under a load of about 30):
//   curl, same request:   29 ms median wall, 18 ms cpu
//   agents token:         33 ms median wall, 26 ms cpu
//   difference:           about 4 ms, within the goal.
// Release build, this program, 8 cores under a load of 10 to 15, medians of 5 and 10 repetitions:
//   curl 14.6 ms, agents token 19.0 ms (4.4 ms apart); curl 14.3 ms, agents token 24.2 ms (10 ms).
// The same command timed whole against a small loopback server, 40 paired runs on one core:
//   curl 13 to 20 ms wall, agents token 19 to 30 ms: 6 to 10 ms apart, about 1.5 times curl, so the
//   goal is not met under load. Failing before the request (no state file) takes 6 ms, curl
//   refused at connect 13 ms: the extra time lies in loading libcurl at the first request and in
//   the request itself, not in our start-up.
// Where it goes (instructions counted under callgrind, which the load does not move): curl 15.7
// million in all; agents token 26.3 million, of which 19 million in loading libcurl and its 27
// dependencies, 2.3 million in its TLS set-up (curl pays both too), 3.9 million in our own start
// (our libraries' relocations) and about 1 million in reading the state, the request and exit.
// Loading libcurl costs more here than in curl because every symbol its dependencies bind to
// is looked for first in our ten start-up objects. Binding lazily (most of those functions are
// never called) brought the count to 23.1 million: paired against the eager build, 0.91 times
// the cpu and 0.95 times the wall time; against curl 1.47 times the cpu (was 1.59). The rest is
// the price of loading libcurl into a larger process, not work of ours that could be skipped.

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "support/fake_torvel_server.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using torvel::base::Json;

constexpr const char* kUser = "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

struct Setup {
  torvel::test::TempDir dir;
  torvel::testing::FakeTorvelServer server;
  std::string token = "h." +
                      torvel::base::base64_encode(Json{{"sub", kUser}, {"exp", 4102444800}}.dump(),
                                                  torvel::base::Base64Alphabet::kUrlSafe,
                                                  torvel::base::Base64Padding::kUnpadded) +
                      ".s";
  Setup() {
    server.set_handler("POST", "/api/agents/agent-7/llm-token", [](const torvel::testing::FakeRequest&) {
      return torvel::testing::FakeAnswer::json(200, R"({"data":{"token":"route-tok","expires_at":"2030-01-01T00:00:00Z"}})");
    });
    fs::create_directories(dir / "state/routing");
    std::ofstream(dir / "state/routing/claude.json")
        << Json{{"version", 1},          {"cluster", "work"},     {"cluster_url", server.url()},
                {"principal_id", kUser}, {"agent_id", "agent-7"}, {"agent_name", "claude-code"}}
               .dump(2);
    std::ofstream(dir / "state/servers.json")
        << Json{{"active", "work"}, {"clusters", {{"work", {{"url", server.url()}, {"token", token}}}}}}.dump(2);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void run_once(benchmark::State& state, const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the command failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_Curl(benchmark::State& state) {
  Setup& s = setup();
  run_once(state, {"curl", "-sf", "-X", "POST", "-H", "Authorization: Bearer " + s.token, "-H",
                   "Content-Type: application/json; charset=utf-8", "--data", "{}",
                   s.server.url() + "/api/agents/agent-7/llm-token"});
}

void BM_AgentsToken(benchmark::State& state) {
  Setup& s = setup();
  run_once(state, {TORVEL_EXE, "agents", "token", "--agent", "claude", "--state-dir", (s.dir / "state").string()});
}

}  // namespace

BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_AgentsToken)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_MAIN();
