#include "server/detail/session.hpp"

#include <atomic>
#include <vector>

#include "server/front_end.hpp"

// GCC 12 takes the release of a coroutine's frame on its failure path for a mismatch with the
// frame's (asio's aligned) allocation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace torvel::server::detail {
namespace {

// Closes the connection politely: stop sending, then read what the client still sends
// for a moment, so unread request bytes do not turn our answer into a reset.
asio::awaitable<void> linger_close(ByteStream& stream) {
  boost::system::error_code ec;
  stream.lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.lowest().expires_after(std::chrono::seconds(1));
  char sink[16 * 1024];
  for (std::size_t total = 0; total < (4u << 20);) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    total += n;
  }
  stream.lowest().socket().close(ec);
}

// Runs a handler and waits for its one reply, which may come from any thread.
asio::awaitable<Response> call_handler(const Handler& handler, const ServerState& state, Request request) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
      [&](auto completion) {
        using Completion = decltype(completion);
        auto shared = std::make_shared<Completion>(std::move(completion));
        auto replied = std::make_shared<std::atomic<bool>>(false);
        handler(state, std::move(request), [shared, replied](Response r) {
          if (replied->exchange(true)) return;
          auto ex = asio::get_associated_executor(*shared);
          asio::post(ex, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
        });
      },
      asio::use_awaitable);
}

}  // namespace

Headers headers_of(const http::fields& fields) {
  Headers out;
  for (const auto& f : fields) out.push_back({std::string(f.name_string()), std::string(f.value())});
  return out;
}

bool has_body(const RequestHeader& parser) {
  return parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
}

asio::awaitable<bool> write_response(ByteStream& stream, Response r, bool head, bool keep_alive) {
  deny_framing(r.headers);
  http::response<http::string_body> res;
  res.result(r.status);
  res.version(11);
  for (auto& h : r.headers) res.insert(h.name, h.value);
  const std::size_t length = r.body.size();
  res.body() = head ? std::string() : std::move(r.body);
  res.keep_alive(keep_alive);
  const bool bodiless = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (!bodiless) res.content_length(length);
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  co_return !ec;
}

asio::awaitable<void> Session::run() {
  for (;;) {
    RequestHeader parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(io_, buffer_, parser, kTuple);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::error::operation_aborted) {
        co_await write_response(io_, text_response(400, "Bad request"), false, false);
        co_await linger_close(io_);
      }
      break;
    }
    // A transfer coding that does not end in chunked leaves the body unframed: the bytes after
    // the head could not be told from the next request.
    if (parser.get().count(http::field::transfer_encoding) != 0 && !parser.chunked()) {
      co_await write_response(io_, text_response(400, "Bad request"), false, false);
      co_await linger_close(io_);
      break;
    }
    if (!co_await handle(parser)) {
      co_await linger_close(io_);
      break;
    }
  }
}

asio::awaitable<bool> Session::handle(RequestHeader& parser) {
  auto& req = parser.get();
  Request meta;
  meta.method = std::string(req.method_string());
  meta.target = std::string(req.target());
  meta.headers = headers_of(req);
  bool keep_alive = req.keep_alive();
  const bool head = meta.method == "HEAD";

  if (!host_allowed(state(), meta.headers)) {
    co_await write_response(io_, misdirected_response(), head, false);
    co_return false;
  }
  const std::string path(meta.path());
  std::vector<std::string> allowed;
  if (const Route* route = ctx_->router.find(path, meta.method, &allowed)) {
    // The Origin guard and the body limit are decided from the head: a refused or oversized
    // request is answered before any of its body is read, and the connection ends with it.
    if (route->app_origin_only && !is_same_origin(state(), meta.headers)) {
      co_await write_response(io_, foreign_origin_response(), head, false);
      co_return false;
    }
    if (parser.content_length() && *parser.content_length() > kRouteBodyLimit) {
      co_await write_response(io_, text_response(413, "Request body too large"), head, false);
      co_return false;
    }
    if (has_body(parser)) {
      http::request_parser<http::string_body> body_parser(std::move(parser));
      body_parser.body_limit(kRouteBodyLimit);
      auto [ec, n] = co_await http::async_read(io_, buffer_, body_parser, kTuple);
      if (ec == http::error::body_limit) {
        co_await write_response(io_, text_response(413, "Request body too large"), head, false);
        co_return false;
      }
      if (ec) co_return false;
      meta.body = std::move(body_parser.get().body());
    }
    Response r = co_await call_handler(route->handler, state(), std::move(meta));
    co_return co_await write_response(io_, std::move(r), head, keep_alive) && keep_alive;
  }
  if (!allowed.empty()) {
    // A listed path with another method: 405 naming the methods it has.
    Response r = empty_response(405);
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    r.headers.push_back({"Allow", allow});
    keep_alive = keep_alive && !has_body(parser);
    co_return co_await write_response(io_, std::move(r), head, keep_alive) && keep_alive;
  }
  if (is_forwarded_path(path)) co_return co_await forward(parser, std::move(meta), keep_alive);

  keep_alive = keep_alive && !has_body(parser);
  if (meta.method != "GET" && !head) co_return co_await write_response(io_, empty_response(405), false, keep_alive) && keep_alive;
  Handler front = [](const ServerState& s, Request&& r, Reply reply) { serve_front_end(s, r, std::move(reply)); };
  Response r = co_await call_handler(front, state(), std::move(meta));
  co_return co_await write_response(io_, std::move(r), head, keep_alive) && keep_alive;
}

}  // namespace torvel::server::detail

#pragma GCC diagnostic pop
