#pragma once
// Asio/Beast types shared by the few files that do network I/O. Include nowhere else.

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fcntl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/url.hpp"
#include "server/detail/byte_stream.hpp"

namespace torvel::server {
class IoRuntime;
class HttpClient;
}  // namespace torvel::server

namespace torvel::server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The first lane: for listeners and work of no particular connection.
asio::io_context& io_context(IoRuntime& runtime);
// Lanes in turn, for new connections.
asio::io_context& next_lane(IoRuntime& runtime);
// Runs `hook` when `runtime` shuts down: after its threads stop, before its contexts go.
void on_runtime_shutdown(IoRuntime& runtime, std::function<void()> hook);

// One connection to an upstream server, plain or TLS; it stays where it was made.
struct Upstream {
  explicit Upstream(beast::tcp_stream&& stream) : plain(std::move(stream)), io(*plain) {}
  explicit Upstream(TlsStream&& stream) : tls(std::move(stream)), io(*tls) {}
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  std::string key;  // "scheme://host:port"
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> tls;
  ByteStream io;  // reads and writes go through this, whichever of the two it is
  beast::flat_buffer buffer;

  beast::tcp_stream& lowest() { return io.lowest(); }
};

// Keeps a socket out of the programs this process starts (the web view's helpers among them).
inline void close_on_exec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// The error of a failed network step, with the flags the connect-error sentences rely on.
base::Error network_error(const boost::system::error_code& ec, std::uint32_t flags = base::kTransport);

// Starts looking up `host` and `port`; `done` runs on `executor` with the addresses or the error.
using ResolveDone = std::function<void(boost::system::error_code, tcp::resolver::results_type)>;
using Resolver = std::function<void(const asio::any_io_executor& executor, const std::string& host,
                                    const std::string& port, ResolveDone done)>;
// Replaces the system's resolver for `client`'s new connections; set it before the first request.
void set_resolver(HttpClient& client, Resolver resolver);

// A connection to `url`'s origin: a pooled idle one when there is one, else a new one (name
// lookup and connect together limited to `connect_limit`). Throws base::Error. `reused` tells
// which it was.
asio::awaitable<std::unique_ptr<Upstream>> acquire_upstream(HttpClient& client, const base::Url& url,
                                                             std::chrono::steady_clock::duration connect_limit,
                                                             bool& reused);
// Hands a connection whose last exchange completed cleanly back to the pool.
void release_upstream(HttpClient& client, std::unique_ptr<Upstream> conn);

}  // namespace torvel::server::detail
