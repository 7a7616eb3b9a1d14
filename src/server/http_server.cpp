/*
 * Binds the loopback port and runs the accept loop that gives each connection its own Session
 * coroutine. bind_local_listener comes first, and serve_local_http then takes the Listener over
 * and moves its acceptor into the loop. The acceptor stays on the runtime's first lane while
 * accepted sockets are spread over the lanes in turn. Sessions share one constant ServerContext,
 * which the loop and each session keep alive.
 */
#include "server/http_server.hpp"

#include <memory>

#include "server/detail/session.hpp"
#include "server/io_runtime.hpp"

namespace torvel::server {

using namespace detail;
namespace {

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const ServerContext> ctx,
                                  IoRuntime* runtime) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(next_lane(*runtime), kTuple);
    if (ec) {
      // This error means the acceptor was closed or cancelled, so the loop ends. Other errors
      // concern a single accept and the loop goes on.
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    close_on_exec(socket.native_handle());
    boost::system::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    // Copied before the call, because the socket is moved into the lambda in the same argument
    // list and the order of evaluation is not fixed.
    auto ex = socket.get_executor();
    asio::co_spawn(
        ex,
        [socket = std::move(socket), ctx]() mutable -> asio::awaitable<void> {
          Session session(std::move(socket), ctx);
          co_await session.run();
        },
        asio::detached);
  }
}

}  // namespace

struct Listener::Impl {
  explicit Impl(IoRuntime& rt) : runtime(&rt), acceptor(io_context(rt)) {}
  IoRuntime* runtime;
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::uint16_t Listener::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  if (ec) throw network_error(ec, base::kNoFlags).wrap("reading the listener's address");
  return ep.port();
}

namespace {
void bind_at(tcp::acceptor& acceptor, std::uint16_t port, boost::system::error_code& ec) {
  // A failed first attempt can leave the acceptor open, and opening it again would then fail. The
  // error of close is overwritten by open.
  if (acceptor.is_open()) acceptor.close(ec);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  if (acceptor.open(ep.protocol(), ec)) return;
  close_on_exec(acceptor.native_handle());
  // The port of the last run may still have connections in TIME_WAIT; a port another program
  // listens on still fails, so the fallback to a free port stays.
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec)) return;
  if (acceptor.bind(ep, ec)) return;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
}
}  // namespace

Listener bind_local_listener(IoRuntime& runtime, std::optional<std::uint16_t> saved_port) {
  auto impl = std::make_unique<Listener::Impl>(runtime);
  boost::system::error_code ec;
  bind_at(impl->acceptor, saved_port.value_or(kDefaultLoopbackPort), ec);
  if (ec) bind_at(impl->acceptor, 0, ec);
  if (ec) throw network_error(ec, base::kNoFlags).wrap("binding 127.0.0.1");
  return Listener(std::move(impl));
}

void serve_local_http(Listener listener, ServerState state, RequestTimeLimits limits) {
  const std::uint16_t port = listener.port();
  // Set before the loop is spawned and before state is moved away, so the origin is in place for
  // the first request.
  state.app_origin->set("http://127.0.0.1:" + std::to_string(port));
  auto ctx = std::make_shared<const ServerContext>(ServerContext{std::move(state), build_router(), limits});
  auto& acceptor = listener.impl().acceptor;
  auto ex = acceptor.get_executor();
  asio::co_spawn(ex, accept_loop(std::move(acceptor), std::move(ctx), listener.impl().runtime), asio::detached);
}

}  // namespace torvel::server
