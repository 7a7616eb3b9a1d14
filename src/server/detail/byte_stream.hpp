#pragma once
// One stream type over a plain or a TLS connection. The HTTP reads and writes are templates over
// their stream: written against this type they are compiled once, and the plain and TLS stream
// operations once each, in byte_stream.cpp, instead of once per message, buffer and handler type.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <array>
#include <cstddef>
#include <utility>

namespace torvel::server::detail {

// A completion handler behind one type. It names the caller's executor as an any_io_executor:
// the operations of the streams ask it for non-blocking dispatch, which the erased executor of
// asio's own erased handler does not offer in this Boost.
template <class... Args>
class ErasedHandler {
 public:
  using executor_type = boost::asio::any_io_executor;
  using cancellation_slot_type = boost::asio::cancellation_slot;

  template <class Handler>
  ErasedHandler(Handler&& handler, const executor_type& fallback)
      : executor_(boost::asio::get_associated_executor(handler, fallback)), handler_(std::forward<Handler>(handler)) {}

  executor_type get_executor() const noexcept { return executor_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return handler_.get_cancellation_slot(); }
  void operator()(Args... args) { std::move(handler_)(std::move(args)...); }

 private:
  executor_type executor_;
  boost::asio::any_completion_handler<void(Args...)> handler_;
};

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// A view of a connection; the connection outlives it and every operation started through it.
class ByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Done = ErasedHandler<boost::system::error_code, std::size_t>;

  // The buffers of one read or write: the first kMaxBuffers non-empty ones of the caller's
  // sequence; the operation reports what it moved. Writes take as many as one system call takes
  // anyway; reads go into one buffer in practice. Each list is copied into the operations below,
  // so it is kept small.
  template <class Buffer, std::size_t kMaxBuffers>
  struct BufferList {
    using value_type = Buffer;
    using const_iterator = const Buffer*;
    std::array<Buffer, kMaxBuffers> items;
    std::size_t count = 0;
    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + count; }
  };
  using ReadBuffers = BufferList<boost::asio::mutable_buffer, 4>;
  using WriteBuffers = BufferList<boost::asio::const_buffer, 64>;

  explicit ByteStream(boost::beast::tcp_stream& plain) : plain_(&plain) {}
  explicit ByteStream(TlsStream& tls) : tls_(&tls) {}

  executor_type get_executor() const;
  boost::beast::tcp_stream& lowest() const;

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ReadBuffers& list) { start_read(list, Done(std::move(handler), get_executor())); }, token,
        gather<ReadBuffers>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const WriteBuffers& list) { start_write(list, Done(std::move(handler), get_executor())); }, token,
        gather<WriteBuffers>(buffers));
  }

 private:
  template <class List, class Sequence>
  static List gather(const Sequence& buffers) {
    List list;
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && list.count < list.items.size(); ++it) {
      const typename List::value_type b(*it);
      if (b.size() != 0) list.items[list.count++] = b;
    }
    return list;
  }

  void start_read(const ReadBuffers& buffers, Done done);
  void start_write(const WriteBuffers& buffers, Done done);

  boost::beast::tcp_stream* plain_ = nullptr;
  TlsStream* tls_ = nullptr;
};

using HandshakeDone = ErasedHandler<boost::system::error_code>;
void start_tls_handshake(TlsStream& tls, boost::asio::ssl::stream_base::handshake_type type, HandshakeDone done);

// The TLS handshake, compiled once (byte_stream.cpp).
template <class Token>
auto async_tls_handshake(TlsStream& tls, boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [&tls, type](auto handler) { start_tls_handshake(tls, type, HandshakeDone(std::move(handler), tls.get_executor())); }, token);
}

}  // namespace torvel::server::detail
