#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "server/detail/session.hpp"
#include "server/forward_rules.hpp"
#include "server/http_client.hpp"
#include "server/server_check.hpp"

// GCC 12 takes the release of a coroutine's frame on its failure path for a mismatch with the
// frame's (asio's aligned) allocation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace torvel::server::detail {
namespace {

std::string reason_text(unsigned status) {
  auto s = http::int_to_status(status);
  // Only the registered codes have a standard phrase.
  if (s == http::status::unknown || status == 444 || status == 499 || status == 599) return std::to_string(status) + " <unknown status code>";
  return std::to_string(status) + " " + std::string(http::obsolete_reason(s));
}

// Whether `reference` is an absolute path (and query) that resolves to itself against any
// http(s) URL: no dot segments, nothing that parsing would encode or reinterpret, no fragment.
bool plain_path_reference(std::string_view reference) {
  if (reference.empty() || reference.front() != '/' || (reference.size() > 1 && reference[1] == '/')) return false;
  bool in_query = false;
  char previous = 0;
  for (const char c : reference) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '?') in_query = true;
    if (!word && std::string_view("-._~!$&()*+,;=:@/?%").find(c) == std::string_view::npos) return false;
    // A segment may not start with a dot ("." and "..", also as "%2e"), and the path keeps no
    // percent sign at all.
    if (!in_query && ((c == '.' && previous == '/') || c == '%')) return false;
    previous = c;
  }
  return true;
}

// One header line as the wire carries it.
void append_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

bool stale_connection_error(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// Closing the upstream connection fails its pending and later operations alike, so the relay
// ends wherever it is; the connection is not pooled again.
void Session::client_left(ClientWatch& watch) {
  watch.client_left = true;
  boost::system::error_code ec;
  watch.up->lowest().socket().close(ec);
  stream_.socket().cancel(ec);
}

void Session::watch_client(const std::shared_ptr<ClientWatch>& watch) {
  // Reads pipelined bytes into the session buffer (they belong to the next request) until the
  // client closes or resets its connection, or the buffer holds a whole header's worth.
  const int fd = stream_.socket().native_handle();
  for (;;) {
    const std::size_t room = std::min<std::size_t>(4096, buffer_.max_size() - buffer_.size());
    if (room == 0) return;
    auto space = buffer_.prepare(room);
    const auto n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      buffer_.commit(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // Closed (0) or reset: the relay ends with the client.
    client_left(*watch);
    return;
  }
  stream_.socket().async_wait(tcp::socket::wait_read, [watch](const boost::system::error_code& ec) {
    Session* self = watch->session;
    if (!self) return;
    if (ec) {
      self->client_left(*watch);
      return;
    }
    self->watch_client(watch);
  });
}

asio::awaitable<bool> Session::forward(RequestHeader& parser, Request meta, bool keep_alive) {
  const bool head = meta.method == "HEAD";
  const bool body_allowed = meta.method != "GET" && meta.method != "HEAD" && meta.method != "OPTIONS";
  const bool incoming_body = has_body(parser);
  // A body we do not pass on is not read either: the connection ends after the answer.
  if (incoming_body && !body_allowed) keep_alive = false;

  const base::Url* const target = current_target();
  if (!target) co_return co_await write_response(io_, no_server_error(), head, keep_alive) && keep_alive &&
                         !incoming_body;
  const std::string app = read_app_address(state());
  const std::string server_origin = target->origin();
  const std::string_view reference = meta.target.empty() ? std::string_view("/") : std::string_view(meta.target);
  std::string up_target;
  std::optional<base::Url> joined;
  if (plain_path_reference(reference)) {
    up_target = reference;
  } else {
    joined = target->join(reference);
    // The reference may name only a path and query: scheme, host and port stay the server's.
    if (!joined || joined->origin() != server_origin || joined->fragment())
      co_return co_await write_response(io_, bad_path_error(), head, keep_alive && !incoming_body) &&
          keep_alive && !incoming_body;
    up_target = joined->path() + (joined->query() ? "?" + *joined->query() : "");
  }
  const base::Url* const url = joined ? &*joined : target;

  const bool streams_body = body_allowed && incoming_body;
  const std::string up_host = url->host().value_or("") + (url->port() ? ":" + std::to_string(*url->port()) : "");
  const Headers up_headers = upstream_request_headers(meta.headers, app, server_origin);
  // A request without a body to stream goes out as one prepared head; a streamed body goes
  // through the serializer, which frames it.
  http::request<http::buffer_body> up_req;
  std::string& up_head = head_text_;
  if (streams_body) {
    up_req.method_string(meta.method);
    up_req.target(up_target);
    up_req.version(11);
    up_req.set(http::field::host, up_host);
    for (auto& h : up_headers) up_req.insert(h.name, h.value);
    if (parser.chunked()) up_req.chunked(true);
    else up_req.content_length(parser.content_length().value_or(0));
    up_req.keep_alive(true);
  } else {
    up_head.clear();
    up_head.append(meta.method).append(" ").append(up_target).append(" HTTP/1.1\r\n");
    append_field(up_head, "Host", up_host);
    for (auto& h : up_headers) append_field(up_head, h.name, h.value);
    if (body_allowed) append_field(up_head, "Content-Length", std::to_string(parser.content_length().value_or(0)));
    up_head.append("\r\n");
  }

  auto fail = [&](const base::Error& error) -> asio::awaitable<bool> {
    const std::string text = describe_connect_error(error, server_origin);
    state().problems->record(meta.method + " " + std::string(meta.path()) + ": " + text);
    state().verified_server->clear();
    co_return co_await write_response(io_, json_error(502, "server_unreachable", text), head, keep_alive) &&
        keep_alive && !(incoming_body && body_allowed);
  };

  std::unique_ptr<Upstream> up;
  const bool retryable = !(body_allowed && incoming_body);
  char* const chunk = this->chunk();
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    std::optional<base::Error> connect_error;
    try {
      up = co_await acquire_upstream(*state().http, *url, HttpClient::kConnectLimit, reused);
    } catch (const base::Error& e) {
      connect_error = e;
    }
    if (connect_error) co_return co_await fail(*connect_error);
    // The request head, then the body as it arrives; the head goes out with the first body
    // bytes when they are already here.
    http::request_serializer<http::buffer_body> sr(up_req);
    up_req.body().data = nullptr;
    up_req.body().size = 0;
    up_req.body().more = streams_body;
    if (!streams_body || buffer_.size() == 0) {
      auto write_head = streams_body ? http::async_write_header(up->io, sr, kTuple)
                                     : asio::async_write(up->io, asio::buffer(up_head), kTuple);
      auto [hec, hn] = co_await std::move(write_head);
      if (hec && hec != http::error::need_buffer) {
        if (reused && retryable && attempt == 0 && stale_connection_error(hec)) continue;
        co_return co_await fail(network_error(hec));
      }
    }
    if (streams_body) {
      http::request_parser<http::buffer_body> body_parser(std::move(parser));
      body_parser.body_limit(boost::none);
      buffer_.reserve(kRelayChunk);
      do {
        if (!body_parser.is_done()) {
          body_parser.get().body().data = chunk;
          body_parser.get().body().size = kRelayChunk;
          auto rec = co_await read_request(body_parser, ReadGoal::some);
          if (rec == http::error::need_buffer) rec = {};
          if (rec) {
            // The upstream request ends unfinished with the client's: one that broke its
            // framing gets its answer, one that left or stalled does not.
            co_await refuse(rec);
            co_return false;
          }
          up_req.body().size = kRelayChunk - body_parser.get().body().size;
          // An empty buffer must be null: a chunked writer would send it as the last chunk.
          up_req.body().data = up_req.body().size ? chunk : nullptr;
          up_req.body().more = !body_parser.is_done();
        } else {
          up_req.body().data = nullptr;
          up_req.body().size = 0;
          up_req.body().more = false;
        }
        auto [wec, wn] = co_await http::async_write(up->io, sr, kTuple);
        if (wec == http::error::need_buffer) wec = {};
        if (wec) co_return co_await fail(network_error(wec));
      } while (!body_parser.is_done() || !sr.is_done());
    }

    // The answer, relayed while watching for the client to go away.
    bool upstream_clean = false;
    bool stale = false;
    std::optional<base::Error> failure;
    auto watch = std::make_shared<ClientWatch>();
    watch->session = this;
    watch->up = up.get();
    watch_client(watch);
    bool outcome = false;
    try {
      outcome = co_await relay_answer(*up, meta, *target, app, server_origin, keep_alive, upstream_clean);
    } catch (const base::Error& e) {
      failure = e;
      stale = reused && retryable && attempt == 0 && e.message() == kClosedBeforeAnswer;
    }
    watch->session = nullptr;
    if (watch->client_left) co_return false;  // the upstream request ended with the client
    {
      boost::system::error_code ec;
      stream_.socket().cancel(ec);  // the pending wait, if any
    }
    if (stale) continue;
    if (failure) co_return co_await fail(*failure);
    // Bytes past the answer would be read as the answer to the next request on this connection.
    if (upstream_clean && up->buffer.size() == 0) release_upstream(*state().http, std::move(up));
    co_return outcome;
  }
}

// Reads the server's answer head and streams the answer to the client. Throws base::Error when
// no head arrives (kClosedBeforeAnswer when the server closed the connection first); returns
// false when the answer could not be completed.
asio::awaitable<bool> Session::relay_answer(Upstream& up, const Request& meta, const base::Url& target,
                                            const std::string& app, const std::string& server_origin,
                                            bool keep_alive, bool& upstream_clean) {
  const bool head = meta.method == "HEAD";
  up.buffer.reserve(kRelayChunk);
  // Interim answers (100 Continue, 103 Early Hints) are passed over: the final one follows them.
  std::optional<http::response_parser<http::buffer_body>> parser;
  for (bool first = true;; first = false) {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    if (head) parser->skip(true);
    auto [ec, n] = co_await http::async_read_header(up.io, up.buffer, *parser, kTuple);
    if (ec) {
      if (first && stale_connection_error(ec) && n == 0)
        throw base::Error(std::string(kClosedBeforeAnswer), base::kTransport);
      throw network_error(ec);
    }
    const unsigned code = parser->get().result_int();
    if (code < 100 || code >= 200 || code == 101) break;
  }
  auto& rp = *parser;
  auto& up_res = rp.get();
  const unsigned status = up_res.result_int();
  if (status >= 500 && status <= 599)
    state().problems->record(meta.method + " " + std::string(meta.path()) + ": " + server_origin + " answered " +
                             reason_text(status));

  const Headers down_headers = downstream_response_headers(state(), target, headers_of(up_res), app, server_origin);
  const bool bodiless = head || status == 204 || status == 304 || (status >= 100 && status < 200);

  // An answer whose whole body is already here goes out as one write of head and body,
  // straight from the upstream buffer.
  if (!bodiless && rp.content_length() && up.buffer.size() >= *rp.content_length()) {
    const auto length = static_cast<std::size_t>(*rp.content_length());
    std::string& out = answer_head_;
    out.clear();
    const char code[] = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', static_cast<char>('0' + status / 100),
                         static_cast<char>('0' + status / 10 % 10), static_cast<char>('0' + status % 10), ' '};
    out.append(code, sizeof code);
    out.append(http::obsolete_reason(static_cast<http::status>(status))).append("\r\n");
    for (auto& h : down_headers) append_field(out, h.name, h.value);
    if (!keep_alive) append_field(out, "Connection", "close");
    out.append("\r\n");
    const std::array<asio::const_buffer, 2> message{asio::buffer(out), asio::buffer(up.buffer.data().data(), length)};
    auto [wec, wn] = co_await asio::async_write(io_, message, kTuple);
    if (wec) co_return false;
    up.buffer.consume(length);
    upstream_clean = rp.keep_alive();
    co_return keep_alive;
  }

  http::response<http::buffer_body> res;
  res.result(status);
  res.version(11);
  for (auto& h : down_headers) res.insert(h.name, h.value);
  if (!bodiless && !rp.content_length()) res.chunked(true);
  res.keep_alive(keep_alive);

  char* const chunk = this->chunk();
  http::response_serializer<http::buffer_body> sr(res);
  res.body().data = nullptr;
  res.body().more = !bodiless && !rp.is_done();
  // When body bytes are already here the head goes out with them in one write; otherwise the
  // head goes first, so a slow first byte (an event stream) does not hold it back.
  if (!rp.is_done() && up.buffer.size() == 0) {
    auto [hec, hn] = co_await http::async_write_header(io_, sr, kTuple);
    if (hec && hec != http::error::need_buffer) co_return false;
  }
  do {
    if (!rp.is_done()) {
      rp.get().body().data = chunk;
      rp.get().body().size = kRelayChunk;
      auto [rec, rn] = co_await http::async_read_some(up.io, up.buffer, rp, kTuple);
      if (rec == http::error::need_buffer) rec = {};
      // A body that breaks off must not look complete downstream: end the connection instead
      // of the message.
      if (rec) co_return false;
      res.body().size = kRelayChunk - rp.get().body().size;
      res.body().data = res.body().size ? chunk : nullptr;
      res.body().more = !rp.is_done();
    } else {
      res.body().data = nullptr;
      res.body().size = 0;
      res.body().more = false;
    }
    auto [wec, wn] = co_await http::async_write(io_, sr, kTuple);
    if (wec == http::error::need_buffer) wec = {};
    if (wec) co_return false;
  } while (!rp.is_done() || !sr.is_done());
  upstream_clean = rp.keep_alive();
  co_return keep_alive;
}

}  // namespace torvel::server::detail

#pragma GCC diagnostic pop
