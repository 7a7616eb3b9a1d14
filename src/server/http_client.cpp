#include "server/http_client.hpp"

#include <sys/socket.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "server/detail/asio.hpp"
#include "server/io_runtime.hpp"

namespace torvel::server {

using namespace detail;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct HttpClient::Impl {
  explicit Impl(asio::io_context& io) : ioc(io), tls(asio::ssl::context::tls_client) {}

  struct Idle {
    std::unique_ptr<Upstream> conn;
    std::chrono::steady_clock::time_point since;
  };
  // Idle connections belong to the runtime's contexts: the runtime empties the pool when it
  // shuts down, even while the client lives on.
  struct Pool {
    std::mutex mutex;
    bool closed = false;
    std::map<std::string, std::vector<Idle>> idle;

    void close() {
      std::map<std::string, std::vector<Idle>> doomed;
      {
        std::lock_guard lock(mutex);
        closed = true;
        doomed.swap(idle);
      }
    }
  };

  asio::io_context& ioc;
  asio::ssl::context tls;
  Resolver resolver;  // empty: the system's
  std::shared_ptr<Pool> pool = std::make_shared<Pool>();

  std::optional<Idle> take(const std::string& key) {
    std::lock_guard lock(pool->mutex);
    auto it = pool->idle.find(key);
    if (it == pool->idle.end() || it->second.empty()) return std::nullopt;
    Idle out = std::move(it->second.back());
    it->second.pop_back();
    return out;
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient> HttpClient::create(IoRuntime& runtime) {
  auto impl = std::make_unique<Impl>(io_context(runtime));
  boost::system::error_code ec;
  impl->tls.set_default_verify_paths(ec);
  if (ec) throw network_error(ec, base::kNoFlags).wrap("loading the system's trusted certificates");
  impl->tls.set_verify_mode(asio::ssl::verify_peer);
  on_runtime_shutdown(runtime, [weak = std::weak_ptr<Impl::Pool>(impl->pool)] {
    if (auto pool = weak.lock()) pool->close();
  });
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

namespace detail {

base::Error network_error(const boost::system::error_code& ec, std::uint32_t flags) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) flags |= base::kTimeout;
  std::string text = ec.message();
  if (ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated) {
    // OpenSSL's reason string is what tells a certificate problem from a protocol mismatch.
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value())))
      if (text.find(reason) == std::string::npos) text += " (" + std::string(reason) + ")";
  }
  return base::Error(text, flags);
}

namespace {

// An idle pooled connection that the server has closed (or that has unread bytes) is unusable.
bool still_open(Upstream& conn) {
  char c;
  auto n = ::recv(conn.lowest().socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Connections stay on the lane that opened them.
std::string pool_key(const base::Url& url, const void* lane) {
  char tag[32];
  std::snprintf(tag, sizeof tag, "@%p", lane);
  return url.scheme() + "://" + url.host().value_or("") + ":" + std::to_string(url.port_or_default().value_or(0)) +
         tag;
}

// The key of the last URL this thread asked for: a lane's requests nearly always go to the same
// server.
const std::string& cached_pool_key(const base::Url& url, const void* lane) {
  thread_local struct {
    const void* lane = nullptr;
    std::string href;
    std::string key;
  } last;
  if (last.lane != lane || last.href != url.href()) {
    last.key = pool_key(url, lane);
    last.href = url.href();
    last.lane = lane;
  }
  return last.key;
}

// The addresses of `host`, or an error once `deadline` has passed. The system's lookup cannot be
// interrupted, so it runs on its own: when it answers too late, its answer is dropped.
asio::awaitable<tcp::resolver::results_type> resolve_until(HttpClient::Impl& impl, const asio::any_io_executor& ex,
                                                           const std::string& host, const std::string& port,
                                                           std::chrono::steady_clock::time_point deadline) {
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    bool answered = false;
    boost::system::error_code ec;
    tcp::resolver::results_type results;
  };
  auto lookup = std::make_shared<Lookup>(ex);
  lookup->wake.expires_at(deadline);
  ResolveDone done = [lookup](boost::system::error_code ec, tcp::resolver::results_type results) {
    lookup->answered = true;
    lookup->ec = ec;
    lookup->results = std::move(results);
    lookup->wake.cancel();
  };
  if (impl.resolver) {
    impl.resolver(ex, host, port, std::move(done));
  } else {
    auto resolver = std::make_shared<tcp::resolver>(ex);
    resolver->async_resolve(host, port, [resolver, done = std::move(done)](auto ec, auto results) {
      done(ec, std::move(results));
    });
  }
  auto [wec] = co_await lookup->wake.async_wait(kTuple);
  if (!lookup->answered) {
    // The caller gave up (its own limit), or the connect limit ran out.
    if (wec == asio::error::operation_aborted) throw network_error(wec, base::kTransport | base::kConnectPhase);
    throw base::Error("timed out looking up " + host, base::kTransport | base::kTimeout | base::kConnectPhase);
  }
  if (lookup->ec) throw network_error(lookup->ec, base::kTransport | base::kConnectPhase).wrap("dns error");
  co_return lookup->results;
}

}  // namespace

void set_resolver(HttpClient& client, Resolver resolver) { client.impl().resolver = std::move(resolver); }

asio::awaitable<std::unique_ptr<Upstream>> acquire_upstream(HttpClient& client, const base::Url& url,
                                                             std::chrono::steady_clock::duration connect_limit,
                                                             bool& reused) {
  auto& impl = client.impl();
  auto ex = co_await asio::this_coro::executor;
  const std::string key = cached_pool_key(url, &asio::query(ex, asio::execution::context));
  while (auto idle = impl.take(key)) {
    // A connection idle for a moment is taken as it is (a stale one is retried by the caller
    // when that is safe); longer-idle ones are checked first.
    if (std::chrono::steady_clock::now() - idle->since < std::chrono::seconds(1) || still_open(*idle->conn)) {
      reused = true;
      co_return std::move(idle->conn);
    }
  }
  reused = false;
  const bool https = url.scheme() == "https";
  if (!https && url.scheme() != "http") throw base::Error("unsupported URL scheme " + url.scheme());
  std::string host = url.host().value_or("");
  const bool ipv6 = !host.empty() && host.front() == '[';
  if (ipv6) host = host.substr(1, host.size() - 2);
  const auto port = url.port_or_default().value_or(https ? 443 : 80);

  // The name lookup and the connection share one limit.
  const auto deadline = std::chrono::steady_clock::now() + connect_limit;
  auto endpoints = co_await resolve_until(impl, ex, host, std::to_string(port), deadline);

  beast::tcp_stream stream(ex);
  stream.expires_at(deadline);
  auto [cec, ep] = co_await stream.async_connect(endpoints, kTuple);
  if (cec) throw network_error(cec, base::kTransport | base::kConnectPhase).wrap("error connecting to " + url.origin());
  close_on_exec(stream.socket().native_handle());
  stream.socket().set_option(tcp::no_delay(true));

  std::unique_ptr<Upstream> conn;
  if (https) {
    TlsStream tls(std::move(stream), impl.tls);
    boost::system::error_code addr_ec;
    asio::ip::make_address(host, addr_ec);
    if (addr_ec && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()))
      throw base::Error("could not set the TLS server name", base::kTransport | base::kConnectPhase);
    tls.set_verify_callback(asio::ssl::host_name_verification(host));
    auto [hec] = co_await async_tls_handshake(tls, asio::ssl::stream_base::client, kTuple);
    if (hec) throw network_error(hec, base::kTransport | base::kConnectPhase).wrap("TLS handshake with " + url.origin());
    conn = std::make_unique<Upstream>(std::move(tls));
  } else {
    conn = std::make_unique<Upstream>(std::move(stream));
  }
  conn->key = key;
  conn->lowest().expires_never();
  co_return conn;
}

void release_upstream(HttpClient& client, std::unique_ptr<Upstream> conn) {
  auto& pool = *client.impl().pool;
  conn->lowest().expires_never();
  std::lock_guard lock(pool.mutex);
  if (pool.closed) return;
  auto& list = pool.idle[conn->key];
  const auto now = std::chrono::steady_clock::now();
  // Keep the pool small and fresh: servers close idle connections on their own schedule.
  std::erase_if(list, [&](const auto& idle) { return now - idle.since > std::chrono::seconds(30); });
  if (list.size() < 64) list.push_back({std::move(conn), now});
}

}  // namespace detail

namespace {

asio::awaitable<unsigned> fetch_status_or_throw(HttpClient& client, base::Url url) {
  bool reused = false;
  auto conn = co_await acquire_upstream(client, url, HttpClient::kConnectLimit, reused);
  http::request<http::empty_body> req{http::verb::get, url.path() + (url.query() ? "?" + *url.query() : ""), 11};
  req.set(http::field::host, url.host().value_or("") + (url.port() ? ":" + std::to_string(*url.port()) : ""));
  auto [wec, wn] = co_await http::async_write(conn->io, req, kTuple);
  if (wec) throw network_error(wec);
  http::response_parser<http::empty_body> parser;
  parser.skip(false);
  auto [rec, rn] = co_await http::async_read_header(conn->io, conn->buffer, parser, kTuple);
  if (rec) throw network_error(rec);
  co_return parser.get().result_int();
}

// Never throws: a branch of `||` that throws would leave the other one running to its end.
asio::awaitable<HttpClient::StatusResult> fetch_status(HttpClient& client, base::Url url) {
  HttpClient::StatusResult result;
  try {
    result.status = co_await fetch_status_or_throw(client, std::move(url));
  } catch (const base::Error& e) {
    result.error = e;
  } catch (const boost::system::system_error& e) {
    result.error = network_error(e.code());
  }
  co_return result;
}

}  // namespace

void HttpClient::get_status(const base::Url& url, std::chrono::milliseconds limit,
                            std::function<void(StatusResult)> done) {
  auto& ioc = impl_->ioc;
  asio::co_spawn(
      ioc,
      [this, url, limit, &ioc]() -> asio::awaitable<StatusResult> {
        asio::steady_timer timer(ioc, limit);
        auto outcome = co_await (fetch_status(*this, url) || timer.async_wait(asio::use_awaitable));
        if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
        StatusResult result;
        result.error = base::Error("operation timed out", base::kTimeout | base::kTransport);
        co_return result;
      },
      [done = std::move(done)](std::exception_ptr ex, StatusResult result) {
        if (ex) result.error = base::Error("request failed", base::kTransport);
        done(std::move(result));
      });
}

}  // namespace torvel::server
