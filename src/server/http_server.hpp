#pragma once
// The loopback listener and the server task.

#include <cstdint>
#include <memory>
#include <optional>

#include "server/request_clock.hpp"
#include "server/server_state.hpp"

namespace torvel::server {

class IoRuntime;

class Listener {
 public:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();
  // The bound port; throws base::Error when the local address cannot be read.
  std::uint16_t port() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

inline constexpr std::uint16_t kDefaultLoopbackPort = 47380;

// Binds 127.0.0.1 at the saved port (47380 when none), else at a port the system chooses.
// Throws base::Error with the second bind's error.
Listener bind_local_listener(IoRuntime& runtime, std::optional<std::uint16_t> saved_port);

// Stores the application origin and serves `listener` on the run time until the process ends.
// Throws base::Error when the listener's address cannot be read; nothing is served then.
void serve_local_http(Listener listener, ServerState state, RequestTimeLimits limits = {});

}  // namespace torvel::server
