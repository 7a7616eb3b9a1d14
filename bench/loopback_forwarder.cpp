// Our loopback server forwarding to the upstream of the proxy benchmark.
// Usage: bench_loopback_forwarder <upstream url> [threads]; prints its port on the first line.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <pthread.h>

#include "server/http_server.hpp"
#include "server/io_runtime.hpp"
#include "server/server_choice.hpp"

using namespace torvel;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <upstream url> [threads]\n", argv[0]);
    return 2;
  }
  auto upstream = base::Url::parse(argv[1]);
  if (!upstream) return 2;
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 2;
  // Block the stop signals before the run time's threads start, so only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  server::IoRuntime runtime(threads);
  auto state = server::new_server_state(runtime, server::ui_dir_source(std::filesystem::temp_directory_path()), {});
  state.active_server->set(server::ActiveServer::remote(*upstream));
  auto listener = server::bind_local_listener(runtime, 0);
  std::printf("%u\n", listener.port());
  std::fflush(stdout);
  server::serve_local_http(std::move(listener), state);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
