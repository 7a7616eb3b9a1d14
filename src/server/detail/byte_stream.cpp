/*
 * Forwards each operation to the connection the `ByteStream` was constructed with. The
 * constructors set one pointer each, so a null `tls_` means that `plain_` is set.
 */
#include "server/detail/byte_stream.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

namespace torvel::server::detail {

ByteStream::executor_type ByteStream::get_executor() const {
  return tls_ ? tls_->get_executor() : plain_->get_executor();
}

// For TLS this is the TCP stream under the encryption: bytes written to it directly would bypass
// TLS.
boost::beast::tcp_stream& ByteStream::lowest() const { return tls_ ? boost::beast::get_lowest_layer(*tls_) : *plain_; }

void ByteStream::start_read(const ReadBuffers& buffers, Done done) {
  if (tls_) tls_->async_read_some(buffers, std::move(done));
  else plain_->async_read_some(buffers, std::move(done));
}

void ByteStream::start_write(const WriteBuffers& buffers, Done done) {
  if (tls_) tls_->async_write_some(buffers, std::move(done));
  else plain_->async_write_some(buffers, std::move(done));
}

void start_tls_handshake(TlsStream& tls, boost::asio::ssl::stream_base::handshake_type type, HandshakeDone done) {
  tls.async_handshake(type, std::move(done));
}

}  // namespace torvel::server::detail
