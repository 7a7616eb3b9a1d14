#pragma once
// One client connection to the loopback server: it reads request heads, answers the app's own
// routes, and forwards the rest to the active server. Private to the loopback server's files.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/detail/asio.hpp"
#include "server/http_message.hpp"
#include "server/request_clock.hpp"
#include "server/router.hpp"
#include "server/server_state.hpp"

namespace torvel::server::detail {

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kHeaderLimit = 64 * 1024;
inline constexpr std::uint64_t kRouteBodyLimit = 1024 * 1024;
inline constexpr std::size_t kRelayChunk = 64 * 1024;
// A chunk line with its extensions, and the last chunk's line with the trailer, each end within
// this many bytes.
inline constexpr std::size_t kChunkFramingLimit = 8 * 1024;
// The most a connection's read buffer holds: a whole head, or a relay chunk's worth of body that
// waits for room; a chunked body's framing never gets near it.
inline constexpr std::size_t kReadBufferLimit = kHeaderLimit;
static_assert(kRelayChunk <= kReadBufferLimit && kChunkFramingLimit < kReadBufferLimit);
inline constexpr std::string_view kClosedBeforeAnswer = "connection closed before the answer arrived";

struct ServerContext {
  ServerState state;
  Router router;
  RequestTimeLimits limits;
};

using RequestHeader = http::request_parser<http::empty_body>;

Headers headers_of(const http::fields& fields);
bool has_body(const RequestHeader& parser);

// Every answer the app makes itself goes out here (the forwarded ones do not), so none is missed
// by the framing headers.
asio::awaitable<bool> write_response(ByteStream& stream, Response r, bool head, bool keep_alive);

class Session {
 public:
  Session(tcp::socket socket, std::shared_ptr<const ServerContext> ctx)
      : stream_(std::move(socket)), clock_(ctx->limits), ctx_(std::move(ctx)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  asio::awaitable<void> run();

 private:
  // What a read of the request waits for: its head, some progress of its body, or all of it.
  enum class ReadGoal { head, some, whole };
  // Reads the request into `parser` from the connection's buffer and then the client, bounded in
  // bytes (the head's limit, the chunked framing's) and in time (the request's clock). Returns
  // the parser's error (need_buffer when a buffer body is full), beast's timeout, or the
  // connection's.
  asio::awaitable<boost::system::error_code> read_request(http::basic_parser<true>& parser, ReadGoal goal);
  // Answers a request that broke its framing or a limit: 413 past the body limit, else 400.
  // A client that left or stalled gets nothing. Returns whether it answered.
  asio::awaitable<bool> refuse(const boost::system::error_code& ec);
  // Each returns whether the connection may serve another request.
  asio::awaitable<bool> handle(RequestHeader& parser);
  asio::awaitable<bool> forward(RequestHeader& parser, Request meta, bool keep_alive);
  asio::awaitable<bool> relay_answer(Upstream& up, const Request& meta, const base::Url& target,
                                     const std::string& app, const std::string& server_origin, bool keep_alive,
                                     bool& upstream_clean);
  // While an answer is relayed: notices the client leaving and then closes the upstream
  // connection and cancels the client's operations. Plain handlers, not a second coroutine:
  // this runs for every forwarded request.
  struct ClientWatch {
    Session* session = nullptr;  // null once the relay is over
    Upstream* up = nullptr;
    bool client_left = false;
  };
  void watch_client(const std::shared_ptr<ClientWatch>& watch);
  void client_left(ClientWatch& watch);

  const ServerState& state() const { return ctx_->state; }

  // The forward target, copied again only when the active server changed since the last request.
  const base::Url* current_target() {
    const bool same = state().active_server->read([&](const ActiveServer& active) {
      const base::Url* url = active.url();
      return url && target_ && target_->href() == url->href();
    });
    if (!same) target_ = forward_target(state());
    return target_ ? &*target_ : nullptr;
  }

  beast::tcp_stream stream_;
  ByteStream io_{stream_};
  beast::flat_buffer buffer_{kReadBufferLimit};
  RequestClock clock_;
  // The relay buffer, made once per connection: the request body and then the answer pass
  // through it in turn.
  char* chunk() {
    if (!chunk_) chunk_.reset(new char[kRelayChunk]);
    return chunk_.get();
  }
  std::unique_ptr<char[]> chunk_;
  std::optional<base::Url> target_;
  // Prepared message heads, their capacity kept between requests.
  std::string head_text_;
  std::string answer_head_;
  std::shared_ptr<const ServerContext> ctx_;
};

}  // namespace torvel::server::detail
