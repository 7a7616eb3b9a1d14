// The upstream of the loopback proxy benchmark: small JSON answers on /api/small and a short
// event stream on /api/events (first event at once, the second 50 ms later).
// Usage: bench_loopback_upstream [threads]; prints its port on the first line.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Completion errors come back as the first tuple element instead of being thrown, so a closed
// connection ends a session by a plain co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Owns the socket and answers its requests one after another; returning destroys the stream, which
// closes the connection.
asio::awaitable<void> session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Lives across requests because a read may already have taken in bytes of the next one.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
    if (ec) co_return;
    if (req.target() == "/api/events") {
      // Chunk sizes are hexadecimal: "data: first" is 11 bytes, plus two newlines makes 13, or d.
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
          "Transfer-Encoding: chunked\r\n\r\nd\r\ndata: first\n\n\r\n";
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
      if (wec) co_return;
      // An asynchronous wait leaves the thread free for other connections.
      asio::steady_timer timer(stream.get_executor(), std::chrono::milliseconds(50));
      co_await timer.async_wait(kTuple);
      // Here 12 + 2 bytes make 14, or e; the zero-size chunk ends the body, so the connection can
      // take another request.
      const std::string tail = "e\r\ndata: second\n\n\r\n0\r\n\r\n";
      auto [tec, tn] = co_await asio::async_write(stream, asio::buffer(tail), kTuple);
      if (tec) co_return;
      continue;
    }
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"ok":true,"user":{"id":"3f1c","name":"bench"},"items":[1,2,3]})";
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it must follow the body assignment.
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> listen(tcp::acceptor acceptor) {
  for (;;) {
    // Each connection gets its own strand, so its handlers don't overlap though several threads
    // may run the context.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
    if (ec) continue;
    socket.set_option(tcp::no_delay(true));
    // Taken before the call, since the move in the other argument could be evaluated first.
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(std::move(socket)), asio::detached);
  }
}

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 2;
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("%u\n", acceptor.local_endpoint().port());
  // Output to a pipe is buffered, so without the flush a waiting parent might not see the port.
  std::fflush(stdout);
  asio::co_spawn(ioc, listen(std::move(acceptor)), asio::detached);
  std::vector<std::thread> pool;
  // Counting from 1 leaves room for the main thread: 2 threads means one here plus the run below.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
}
