/*
 * Builds a LocalStack whose environment variables, docker install folders and, on request, clock
 * come from the fixture instead of the machine, then lets tests wait on its status. The
 * constructor fills a LocalStackSystem and hands it over with a callback that records ports in
 * saved_ports. The other waits go through wait_for, which polls stack->status() until a predicate
 * holds.
 */
#include "support/local_stack_fixture.hpp"

#include <thread>

namespace torvel::testing {

StackFixture::StackFixture(StackOptions options) {
  local::LocalStackSystem system;
  // Nothing here creates "empty", so a stack without Docker gets a PATH with no client on it.
  const std::string path = options.with_docker ? docker.path_value() : (home.path() / "empty").string();
  const std::string home_dir = home.path().string();
  // Variables other than PATH and HOME read as unset. The strings are captured by value because
  // the function outlives this constructor's locals.
  system.env = [path, home_dir](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "PATH") return path;
    if (std::string_view(name) == "HOME") return home_dir;
    return std::nullopt;
  };
  system.docker_install_dirs = {};
  if (options.time) {
    system.clock = &options.time->steady();
    system.sleeper = &options.time->sleeper();
  }
  // As after a first start: compose runs in this folder.
  std::filesystem::create_directories(home.path() / "local-stack");
  stack = std::make_shared<local::LocalStack>(
      home.path() / "local-stack", options.image, options.port,
      [this](std::uint16_t port) { saved_ports.push_back(port); }, options.images, std::move(system));
}

StackFixture::~StackFixture() {
  // Runs before the members are destroyed, so the port callback still has saved_ports to write to.
  if (stack) stack->shutdown();
}

bool StackFixture::wait_for(const std::function<bool(const local::LocalStackStatus&)>& done,
                            std::chrono::milliseconds limit) const {
  // Measured on the real clock even when the stack runs on fake time.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done(stack->status())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last look after the deadline catches a change made during the final sleep, and gives a zero
  // limit one check.
  return done(stack->status());
}

bool StackFixture::wait_for_state(local::LocalStackState state, std::chrono::milliseconds limit) const {
  return wait_for([state](const local::LocalStackStatus& s) { return s.state == state; }, limit);
}

bool StackFixture::wait_for_text(const std::string& working_text) const {
  return wait_for([&](const local::LocalStackStatus& s) {
    return s.state == local::LocalStackState::kWorking && s.text == working_text;
  });
}

}  // namespace torvel::testing
