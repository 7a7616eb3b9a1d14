#pragma once
// A local stack for tests: its folder (created) in a temp folder, Docker found only as the fake `docker`
// (the machine's own client is not searched), and optionally fake time.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "local/local_stack.hpp"
#include "support/fake_docker/fake_docker.hpp"
#include "support/temp_dir.hpp"

namespace torvel::testing {

struct StackOptions {
  std::string image = "torvel/server:test";
  std::uint16_t port = 8080;
  std::optional<local::DeliveredImages> images{};
  base::FakeTime* time = nullptr;  // fake clock and sleeper
  bool with_docker = true;         // false: no `docker` anywhere on the search folders
};

class StackFixture {
 public:
  explicit StackFixture(StackOptions options = {});
  ~StackFixture();

  FakeDocker docker;
  test::TempDir home;
  std::shared_ptr<local::LocalStack> stack;
  std::vector<std::uint16_t> saved_ports;  // what the settings were told

  const std::filesystem::path& dir() const { return stack->stack_dir(); }
  // Waits (real time) until the status satisfies `done`; false after `limit`.
  bool wait_for(const std::function<bool(const local::LocalStackStatus&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_for_state(local::LocalStackState state, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_for_text(const std::string& working_text) const;
};

}  // namespace torvel::testing
