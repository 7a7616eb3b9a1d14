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

asio::awaitable<boost::system::error_code> Session::read_request(http::basic_parser<true>& parser, ReadGoal goal) {
  boost::system::error_code ec;
  bool progressed = false;
  for (;;) {
    while (buffer_.size() != 0 && !parser.is_done()) {
      // Past the head, a chunked body's parser sees one framing limit's worth at a time: a chunk
      // line (or the last one with the trailer) without its end in a full window is too long.
      const bool framing = parser.is_header_done() && parser.chunked();
      const auto data = buffer_.data();
      const std::size_t window = framing ? std::min(data.size(), kChunkFramingLimit) : data.size();
      const std::size_t used = parser.put(asio::const_buffer(data.data(), window), ec);
      buffer_.consume(used);
      progressed = progressed || used != 0;
      if (ec == http::error::need_more) {
        ec = {};
        if (used != 0) continue;
        if (framing && window == kChunkFramingLimit) co_return http::error::buffer_overflow;
        break;
      }
      if (ec || (goal == ReadGoal::head && parser.is_header_done())) co_return ec;
      if (used == 0) break;
    }
    if (parser.is_done() || (goal == ReadGoal::head && parser.is_header_done()) ||
        (goal == ReadGoal::some && progressed))
      co_return ec;

    const std::size_t room = beast::read_size(buffer_, kRelayChunk);
    if (room == 0) co_return http::error::buffer_overflow;
    // A connection may wait between requests for as long as it likes; from a request's first
    // byte on, every wait counts against its clock (an expired one closes the connection).
    const bool idle = !parser.got_some() && buffer_.size() == 0;
    if (idle) stream_.expires_never();
    else stream_.expires_after(clock_.left());
    const auto started = std::chrono::steady_clock::now();
    auto [rec, n] = co_await io_.async_read_some(buffer_.prepare(room), kTuple);
    stream_.expires_never();
    buffer_.commit(n);
    if (!idle) clock_.spend(std::chrono::steady_clock::now() - started, n);
    if (rec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec;
    }
    if (rec) co_return rec;
  }
}

asio::awaitable<bool> Session::refuse(const boost::system::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
      ec == http::error::end_of_stream)
    co_return false;
  // Made before the co_await: GCC 12 destroys a conditional's temporary in a co_await twice.
  Response answer = ec == http::error::body_limit ? text_response(413, "Request body too large")
                                                  : text_response(400, "Bad request");
  co_await write_response(io_, std::move(answer), false, false);
  co_return true;
}

asio::awaitable<void> Session::run() {
  for (;;) {
    RequestHeader parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    clock_.restart();
    if (const auto ec = co_await read_request(parser, ReadGoal::head)) {
      if (co_await refuse(ec)) co_await linger_close(io_);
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
      if (const auto ec = co_await read_request(body_parser, ReadGoal::whole)) {
        co_await refuse(ec);
        co_return false;
      }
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
