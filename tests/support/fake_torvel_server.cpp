/*
 * Serves HTTP or HTTPS on the loopback address from one background thread, which runs a coroutine
 * for accepting and one for each connection. A request takes the next scripted answer for its
 * method and path; without one it goes to the route's handler, then to the built-in batch answer
 * or a 404. Scripted faults step in at set points between the header and the answer. Callers'
 * threads and the server thread share the scripts, handlers, log and event ids under one mutex,
 * and each logged request wakes the waiters.
 */
#include "support/fake_torvel_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "server/detail/byte_stream.hpp"

namespace torvel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using server::detail::ByteStream;

namespace {

// Awaited operations return their error as the first tuple element instead of throwing, which is
// why the coroutines test it after each step.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string path_of(std::string_view target) {
  // "/a?x=1" gives "/a"; without a "?" the position is npos and the whole target is kept.
  auto q = target.find('?');
  return std::string(target.substr(0, q));
}

}  // namespace

FakeAnswer FakeAnswer::json(unsigned status, std::string body) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.emplace_back("Content-Type", "application/json");
  return a;
}

FakeAnswer FakeAnswer::text(unsigned status, std::string body) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return a;
}

FakeAnswer FakeAnswer::with_fault(FakeFault fault) {
  FakeAnswer a;
  // Status 0 means that no response is scripted: where the fault still lets an answer through,
  // `serve_stream` asks `default_answer` for it.
  a.status = 0;
  a.fault = fault;
  if (fault == FakeFault::kPartialBodyThen413) {
    a.status = 413;
    a.body = "request entity too large";
  }
  return a;
}

FakeAnswer FakeAnswer::delayed(std::chrono::milliseconds delay) {
  // The status stays 0, so the request gets its usual answer, only later.
  FakeAnswer a = with_fault(FakeFault::kDelay);
  a.delay = delay;
  return a;
}

// Callable on temporaries only. The result refers to that temporary, so it has to be stored or
// passed on by value within the same expression.
FakeAnswer&& FakeAnswer::header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

// GCC 12 takes the release of a coroutine's frame on its failure path for a mismatch with the
// frame's (asio's aligned) allocation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
struct FakeTorvelServer::Impl {
  using Route = std::pair<std::string, std::string>;

  // Declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> tls;
  std::thread thread;
  std::uint16_t port = 0;

  // Guards the containers below. `port` and `tls` need no lock, since they are set before the
  // thread starts and not changed afterwards.
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::map<Route, std::deque<FakeAnswer>> scripted;
  std::map<Route, std::function<FakeAnswer(const FakeRequest&)>> handlers;
  std::vector<FakeRequest> log;
  // Ids in the order they were first seen; `seen` holds the same ids for quick lookup.
  std::vector<std::string> accepted;
  std::unordered_set<std::string> seen;

  // Each scripted answer serves one request. A queue that has run empty stays in the map and
  // counts as no script.
  std::optional<FakeAnswer> take_scripted(const Route& route) {
    std::lock_guard lock(mu);
    auto it = scripted.find(route);
    if (it == scripted.end() || it->second.empty()) return std::nullopt;
    FakeAnswer a = std::move(it->second.front());
    it->second.pop_front();
    return a;
  }

  void record(FakeRequest req) {
    {
      // Unlocks before notifying, so that a woken waiter can take the mutex at once.
      std::lock_guard lock(mu);
      log.push_back(std::move(req));
    }
    arrived.notify_all();
  }

  FakeAnswer default_answer(const Route& route, const FakeRequest& req) {
    // Copied under the lock but called outside it, so a handler may call the server's own methods
    // without deadlock. It runs on the server thread, where a slow handler holds up the other
    // connections too.
    std::function<FakeAnswer(const FakeRequest&)> handler;
    {
      std::lock_guard lock(mu);
      auto it = handlers.find(route);
      if (it != handlers.end()) handler = it->second;
    }
    if (handler) return handler(req);
    if (route.first == "POST" && route.second == kEventBatchRoute) return answer_batch(req.body);
    return FakeAnswer::json(404, R"({"message":"not found"})");
  }

  FakeAnswer answer_batch(const std::string& body) {
    // With exceptions turned off, bad JSON yields a discarded value, which is not an object and so
    // gets the 400.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object() || !doc.contains("events") || !doc["events"].is_array()) {
      return FakeAnswer::json(400, R"({"message":"invalid batch"})");
    }
    nlohmann::json results = nlohmann::json::array();
    // Held for the whole batch, so a reader of the accepted ids sees either none of it or all of
    // it.
    std::lock_guard lock(mu);
    for (const auto& ev : doc["events"]) {
      auto id_it = ev.find("event_id");
      std::string id = (id_it != ev.end() && id_it->is_string()) ? id_it->get<std::string>() : "";
      // `seen` lasts as long as the server, so a batch sent again is all duplicates. Ids a, b, a
      // in one batch give accepted, accepted, duplicate.
      bool fresh = seen.insert(id).second;
      if (fresh) accepted.push_back(id);
      results.push_back({{"event_id", id}, {"status", fresh ? "accepted" : "duplicate"}});
    }
    return FakeAnswer::json(200, nlohmann::json{{"results", results}}.dump());
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Each connection has its own coroutine, so one that stalls or waits does not stop the
      // others.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    if (!tls) {
      beast::tcp_stream stream(std::move(socket));
      ByteStream io(stream);
      co_await serve_stream(io);
      co_return;
    }
    server::detail::TlsStream stream(std::move(socket), *tls);
    // Limits the handshake to ten seconds. The limit is lifted afterwards, or it would also cut
    // off later reads and delayed answers.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    auto [ec] = co_await server::detail::async_tls_handshake(stream, asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
    beast::get_lowest_layer(stream).expires_never();
    ByteStream io(stream);
    co_await serve_stream(io);
  }

  static void reset(ByteStream& stream) {
    boost::system::error_code ignored;
    // Lingering with a zero timeout makes close send a reset instead of an orderly end.
    stream.lowest().socket().set_option(asio::socket_base::linger(true, 0), ignored);
    stream.lowest().socket().close(ignored);
  }

  // Reads and drops what the client still sends, so that closing does not turn into a reset
  // before the client has read our answer.
  static asio::awaitable<void> linger_close(ByteStream& stream) {
    boost::system::error_code ignored;
    // Closes only the sending side, so the client sees the end of the answer while its remaining
    // bytes are still read.
    stream.lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once for the whole drain, not for each read, so a client that keeps sending is cut off
    // after five seconds.
    stream.lowest().expires_after(std::chrono::seconds(5));
    char sink[16 * 1024];
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
      if (ec) break;
    }
    stream.lowest().socket().close(ignored);
  }

  asio::awaitable<void> send(ByteStream& stream, const FakeAnswer& a, bool keep_alive,
                             bool* ok) {
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    for (const auto& [k, v] : a.headers) res.insert(k, v);
    res.body() = a.body;
    res.keep_alive(keep_alive);
    // Derives Content-Length from the body, so it has to come after the body is set.
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, res, kTuple);
    *ok = !ec;
  }

  asio::awaitable<void> serve_stream(ByteStream& stream) {
    // Outlives the loop because a read may take in bytes past the current request, which the next
    // round needs.
    beast::flat_buffer buffer;
    for (;;) {
      // Reads the header alone, so that a fault can act before the body is read.
      http::request_parser<http::empty_body> head;
      // Beast limits request bodies by default, which would refuse large uploads. The limit is
      // lifted here and again on the body parser.
      head.body_limit(boost::none);
      auto [hec, hn] = co_await http::async_read_header(stream, buffer, head, kTuple);
      if (hec) co_return;

      FakeRequest req;
      const auto& h = head.get();
      req.method = std::string(h.method_string());
      req.target = std::string(h.target());
      for (const auto& f : h) {
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        if (beast::iequals(f.name_string(), "Authorization")) req.authorization = std::string(f.value());
        if (beast::iequals(f.name_string(), "Content-Type")) req.content_type = std::string(f.value());
      }
      Route route{req.method, path_of(req.target)};
      // Taken once the header is in, so with parallel connections the scripts go out in the order
      // the headers are read.
      std::optional<FakeAnswer> script = take_scripted(route);
      FakeFault fault = script ? script->fault : FakeFault::kNone;

      if (fault == FakeFault::kResetAfterHeaders) {
        // Logged without a body, and before the reset, so a client that sees the failure can
        // already find its request.
        record(std::move(req));
        reset(stream);
        co_return;
      }
      if (fault == FakeFault::kPartialBodyThen413) {
        std::size_t want = script->partial_body_bytes;
        while (req.body.size() < want) {
          // Uses up buffered bytes first, since part of the body may have come with the header.
          // With 10 wanted and 4 buffered, it takes 4, reads more and takes 6.
          if (buffer.size() == 0) {
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(64 * 1024), kTuple);
            // If the client stops early, what did arrive is still logged and answered.
            if (ec) break;
            buffer.commit(n);
          }
          auto data = buffer.data();
          std::size_t take = std::min(want - req.body.size(), data.size());
          req.body.append(static_cast<const char*>(data.data()), take);
          buffer.consume(take);
        }
        record(std::move(req));
        bool ok = false;
        co_await send(stream, *script, false, &ok);
        co_await linger_close(stream);
        co_return;
      }

      // A client that sent this header may hold its body back until it gets the interim response.
      if (beast::iequals(h[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        auto [cec, cn] = co_await http::async_write(stream, go_on, kTuple);
        if (cec) co_return;
      }
      // Takes over the header already parsed and goes on with the body.
      http::request_parser<http::string_body> parser(std::move(head));
      parser.body_limit(boost::none);
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (bec) co_return;
      req.body = std::move(parser.get().body());
      bool keep_alive = parser.get().keep_alive();
      // A copy, because `default_answer` still needs the request.
      FakeRequest logged = req;
      // Logged before the answer goes out, so a client that has its answer finds the request in
      // the log.
      record(std::move(logged));

      if (fault == FakeFault::kCloseWithoutAnswer) {
        boost::system::error_code ignored;
        stream.lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.lowest().socket().close(ignored);
        co_return;
      }
      if (fault == FakeFault::kStall) {
        // Nothing reads the socket meanwhile, so a client that gives up goes unnoticed. Stopping
        // the server ends the wait sooner.
        asio::steady_timer forever(io, std::chrono::hours(24));
        co_await forever.async_wait(kTuple);
        co_return;
      }
      // The answer is decided first: a delayed batch has been taken before its answer is late.
      FakeAnswer answer = (script && script->status != 0) ? *script : default_answer(route, req);
      if (fault == FakeFault::kDelay) {
        // `script` is set here, since the fault can only be a delay if it came from a script.
        asio::steady_timer wait(io, script->delay);
        co_await wait.async_wait(kTuple);
      }
      bool ok = false;
      co_await send(stream, answer, keep_alive, &ok);
      if (!ok) co_return;
      if (!keep_alive) {
        boost::system::error_code ignored;
        stream.lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }
};
#pragma GCC diagnostic pop

FakeTorvelServer::FakeTorvelServer() : FakeTorvelServer(FakeTls{}, 0) {}

FakeTorvelServer::FakeTorvelServer(std::uint16_t port) : FakeTorvelServer(FakeTls{}, port) {}

FakeTorvelServer::FakeTorvelServer(const FakeTls& tls, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  // An empty certificate path selects plain HTTP.
  if (!tls.cert_chain_file.empty()) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls.cert_chain_file);
    impl_->tls->use_private_key_file(tls.key_file, asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  // Lets a new server bind a port whose old connections are still in TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Read back from the socket, because for port 0 the system picks a free one.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, since `run` returns at once when it has no work. The socket
  // already listens, so clients can connect as soon as the constructor returns.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeTorvelServer::~FakeTorvelServer() {
  // Makes `run` return even with coroutines waiting. The join has to follow before `impl_` goes,
  // as the thread uses it.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FakeTorvelServer::port() const { return impl_->port; }

std::string FakeTorvelServer::url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

void FakeTorvelServer::push(const std::string& method, const std::string& path, FakeAnswer answer) {
  std::lock_guard lock(impl_->mu);
  // Answers for one route queue up in order. The path is compared without a query, so one given
  // with "?" never matches.
  impl_->scripted[{method, path}].push_back(std::move(answer));
}

void FakeTorvelServer::set_handler(const std::string& method, const std::string& path,
                                   std::function<FakeAnswer(const FakeRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  // Replaces the route's earlier handler; scripted answers still go first.
  impl_->handlers[{method, path}] = std::move(handler);
}

std::vector<FakeRequest> FakeTorvelServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::size_t FakeTorvelServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.size();
}

std::vector<std::string> FakeTorvelServer::accepted_event_ids() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::vector<std::string> FakeTorvelServer::received_event_ids() const {
  std::vector<std::string> ids;
  // Works on a copy of the log, so the parsing holds no lock. Unlike the accepted ids, these
  // include repeats and batches that a script answered.
  for (const FakeRequest& r : requests()) {
    if (r.method != "POST" || r.target.substr(0, r.target.find('?')) != kEventBatchRoute) continue;
    const auto doc = nlohmann::json::parse(r.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("events") || !doc["events"].is_array()) continue;
    for (const auto& ev : doc["events"]) {
      if (ev.contains("event_id") && ev["event_id"].is_string()) ids.push_back(ev["event_id"].get<std::string>());
    }
  }
  return ids;
}

bool FakeTorvelServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts requests since the server started, so ones already logged satisfy the wait at once.
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

}  // namespace torvel::testing
