// The machine's own `docker` client. Without an engine (as on CI) the start ends with Docker's
// own words; with TORVEL_TEST_DOCKER=1 and a live engine, compose accepts the stack's files, and
// with TORVEL_SERVER_IMAGE set too, the stack starts, answers, stops and resets.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/random.hpp"
#include "local/local_actions.hpp"
#include "local/start_sequence.hpp"
#include "support/temp_dir.hpp"

namespace torvel::local {
namespace {

using namespace std::chrono_literals;

// A variable that is set but empty gives an empty string, not `nullopt`; callers that need a value
// have to check for that themselves.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// A stack in a temporary home that uses the machine's `docker`. `home` is declared before `stack`,
// so the folder is removed only after the stack has been destroyed.
struct RealStack {
  test::TempDir home;
  std::unique_ptr<LocalStack> stack;
  explicit RealStack(std::string image = "unset") {
    LocalStackSystem system;
    const std::string h = home.path().string();
    // Answers for HOME alone and reports every other variable as unset, so the stack does not pick
    // up the machine's settings this way. `h` is captured by value because the function outlives
    // this constructor.
    system.env = [h](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return h;
      return std::nullopt;
    };
    stack = std::make_unique<LocalStack>(home.path() / "local-stack", std::move(image), 8080, nullptr, std::nullopt,
                                         std::move(system));
  }
  // Looks every 100 ms, so a state that passes more quickly can be missed; wait for states that
  // last. Another final state, such as a failure, does not end the wait early, which is why
  // callers print the status when it returns false.
  bool wait(LocalStackState state, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (stack->status().state == state) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

TEST(RealDockerClient, WithoutAnEngineTheStartSaysDockerIsNotRunning) {
  RealStack real;
  if (!find_stack_docker(*real.stack)) GTEST_SKIP() << "no docker client in the usual folders";
  // Any value of TORVEL_TEST_DOCKER skips this test, while `LiveEngine` wants exactly "1"; with
  // "0" both are skipped.
  if (env("DOCKER_HOST") || env("TORVEL_TEST_DOCKER")) GTEST_SKIP() << "an engine may answer here";
  ASSERT_TRUE(start_local_action(*real.stack, LocalAction::kStart));
  ASSERT_TRUE(real.wait(LocalStackState::kDockerNotRunning, 30s)) << real.stack->status().debug_text();
  // Docker's message is kept as printed, final newline included.
  EXPECT_EQ(real.stack->status().text,
            "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n");
}

class LiveEngine : public ::testing::Test {
 protected:
  // A skip in `SetUp` also keeps the test's body from running.
  void SetUp() override {
    if (env("TORVEL_TEST_DOCKER") != "1") GTEST_SKIP() << "set TORVEL_TEST_DOCKER=1 with a live Docker engine";
  }
};

TEST_F(LiveEngine, ComposeAcceptsTheFilesWithEachPasswordTheSameEverywhere) {
  // The image is never fetched: `config` only resolves the compose files and prints the result, so
  // a name that cannot exist will do.
  RealStack real("example.invalid/torvel-server:test");
  auto docker = find_stack_docker(*real.stack);
  ASSERT_TRUE(docker);
  // Both the stack's files and the settings must be in place before `compose` reads them.
  write_stack_files(real.stack->stack_dir());
  write_env_files(real.stack->stack_dir(),
                  generate_env_text("admin", [](std::size_t n) { return base::random_bytes(n); }));
  CommandOutcome config = run_compose_for_stack(*real.stack, *docker, {"config"});
  ASSERT_TRUE(config.ok) << config.text;
  const auto dir = real.stack->stack_dir();
  for (const char* key : {"POSTGRES_PASSWORD", "S3_SECRET_KEY", "S3_ACCESS_KEY"}) {
    const std::string value = *read_env_value(dir, key);
    std::size_t uses = 0;
    // Continues behind each match, so overlapping finds are not counted twice.
    for (std::size_t at = 0; (at = config.text.find(value, at)) != std::string::npos; at += value.size()) ++uses;
    EXPECT_GE(uses, 2u) << key << " appears where it is set and where it is used";
  }
  // The password also has to be the one inside the database address, or the server could not log
  // in to Postgres.
  EXPECT_NE(config.text.find("postgres://torvel:" + *read_env_value(dir, "POSTGRES_PASSWORD") + "@postgres:5432"),
            std::string::npos);
}

TEST_F(LiveEngine, TheServerStartsAnswersStopsAndResets) {
  auto image = env("TORVEL_SERVER_IMAGE");
  // An empty value is treated like a missing one.
  if (!image || image->empty()) GTEST_SKIP() << "set TORVEL_SERVER_IMAGE to a Torvel server image";
  RealStack real(*image);
  // Handed over before the start, so that the start finds an account and does not wait for the
  // form.
  real.stack->set_pending_account(PendingAdminAccount{"admin", "Live-test-password-1"});
  ASSERT_TRUE(start_local_action(*real.stack, LocalAction::kStart));
  ASSERT_TRUE(real.wait(LocalStackState::kReady, 900s)) << real.stack->status().debug_text();
  // A start that sets up the account leaves a one-time sign-in behind; taking it here also clears
  // it.
  EXPECT_TRUE(real.stack->take_pending_signin());
  ASSERT_TRUE(start_local_action(*real.stack, LocalAction::kStop));
  ASSERT_TRUE(real.wait(LocalStackState::kStopped, 300s)) << real.stack->status().debug_text();
  real.stack->set_pending_account(PendingAdminAccount{"admin", "Live-test-password-2"});
  ASSERT_TRUE(start_local_action(*real.stack, LocalAction::kReset));
  ASSERT_TRUE(real.wait(LocalStackState::kReady, 900s)) << real.stack->status().debug_text();
  auto docker = find_stack_docker(*real.stack);
  EXPECT_EQ(compose_down(*docker, *real.stack, true), std::nullopt);
}

}  // namespace
}  // namespace torvel::local
