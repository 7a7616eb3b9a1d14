/*
 * Runs a small HTTP server on a loopback port inside the test process, with responses that can
 * stream, stall or break off. One thread accepts connections and gives each its own worker, which
 * answers requests in a loop and picks the behaviour by path. Generated bodies follow a formula
 * over the byte index, so the expected SHA-256 can be computed without storing the data. A mutex
 * and a condition variable carry signals between the test and the workers, and the destructor has
 * to wake blocked threads before it joins them.
 */
#include "support/streaming_upstream.hpp"

#include <openssl/evp.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace torvel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The value depends on the index alone, so a body made in pieces of any size comes out the same.
// The shifts bind tighter than ^, and the cast keeps the low 8 bits: i = 1 gives 2654435761 >> 13
// = 324027, whose low byte is 187.
unsigned char generated_byte(std::uint64_t i) {
  return static_cast<unsigned char>((i * 2654435761u) >> 13 ^ (i >> 7));
}

namespace {

// One object makes one digest: hex() finalises the context, so add() must not follow it.
struct Sha {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha() { EVP_MD_CTX_free(ctx); }
  void add(const void* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string hex() {
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += d[md[i] >> 4];
      out += d[md[i] & 15];
    }
    return out;
  }
};

void fill_generated(std::vector<char>& buf, std::uint64_t offset, std::size_t n) {
  buf.resize(n);
  for (std::size_t k = 0; k < n; ++k) buf[k] = static_cast<char>(generated_byte(offset + k));
}

}  // namespace

// Works in blocks of at most 64 KiB, so memory use does not grow with n: 100000 bytes are hashed
// as 65536 and then 34464. With n = 0 the loop is skipped and the digest is that of empty input.
std::string generated_sha256(std::uint64_t n) {
  Sha sha;
  std::vector<char> buf;
  for (std::uint64_t off = 0; off < n;) {
    std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 16, n - off));
    fill_generated(buf, off, len);
    sha.add(buf.data(), len);
    off += len;
  }
  return sha.hex();
}

std::string sha256_hex(const std::string& data) {
  Sha sha;
  sha.add(data.data(), data.size());
  return sha.hex();
}

// The mutex guards the two flags, holds_closed, workers and sockets. The accepted count is atomic
// because it is read without the lock.
struct StreamingUpstream::Impl {
  asio::io_context ioc;
  // Port 0 lets the system choose a free port. The next member reads the choice back, so it must
  // stay declared after the acceptor.
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port = acceptor.local_endpoint().port();
  std::thread accept_thread;
  std::mutex mutex;
  std::condition_variable cv;
  bool events_released = false;
  bool stopping = false;
  int holds_closed = 0;
  std::atomic<std::size_t> accepted{0};
  std::vector<std::thread> workers;
  // Entries stay after their worker has ended; the destructor goes through them to unblock the
  // workers still running.
  std::vector<std::shared_ptr<tcp::socket>> sockets;

  void serve(std::shared_ptr<tcp::socket> sock) {
    // Outlives a single request because a read may take in bytes beyond the current message, and
    // the next parser must start with those.
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      http::request_parser<http::buffer_body> p;
      // Beast limits request bodies by default, which would make large uploads fail.
      p.body_limit(boost::none);
      http::read_header(*sock, buffer, p, ec);
      if (ec) return;
      const std::string target(p.get().target());
      const std::string path = target.substr(0, target.find('?'));
      if (path == "/api/upload") {
        Sha sha;
        std::uint64_t total = 0;
        char chunk[65536];
        while (!p.is_done()) {
          p.get().body().data = chunk;
          p.get().body().size = sizeof chunk;
          http::read_some(*sock, buffer, p, ec);
          // need_buffer only says that the chunk is used up; the next pass offers it again.
          if (ec == http::error::need_buffer) ec = {};
          if (ec) return;
          // After the read, size holds the space left over: 65000 left of 65536 means 536 bytes
          // arrived.
          std::size_t n = sizeof chunk - p.get().body().size;
          sha.add(chunk, n);
          total += n;
        }
        std::string body = "{\"bytes\":" + std::to_string(total) + ",\"sha256\":\"" + sha.hex() + "\"}";
        write_simple(*sock, 200, "application/json", body, ec);
        if (ec) return;
        continue;
      }
      // Every other route ignores the request body.
      while (!p.is_done()) {
        // The body is read to its end even though it is dropped; otherwise its bytes would be
        // parsed as the next request on this connection.
        char sink[65536];
        p.get().body().data = sink;
        p.get().body().size = sizeof sink;
        http::read_some(*sock, buffer, p, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return;
      }
      if (path == "/api/events") {
        write_raw(*sock,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      chunk_of("data: first\n\n"),
                  ec);
        if (ec) return;
        std::unique_lock lock(mutex);
        // The first event is already sent, so a client can be seen to receive it while the
        // response is still open. The flag is never reset, so later requests do not wait here.
        cv.wait(lock, [&] { return events_released || stopping; });
        // The write can block, and holding the mutex meanwhile would stall the test and the other
        // workers.
        lock.unlock();
        write_raw(*sock, chunk_of("data: second\n\n") + "0\r\n\r\n", ec);
        if (ec) return;
      } else if (path == "/api/blob") {
        const std::uint64_t n = std::stoull(query_value(target, "bytes", "0"));
        const bool chunked = query_value(target, "chunked", "0") == "1";
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
        head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(n) + "\r\n\r\n";
        write_raw(*sock, head, ec);
        std::vector<char> buf;
        for (std::uint64_t off = 0; off < n && !ec;) {
          std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 16, n - off));
          fill_generated(buf, off, len);
          std::string piece(buf.data(), len);
          write_raw(*sock, chunked ? chunk_of(piece) : piece, ec);
          off += len;
        }
        // The zero-length chunk marks the end of the body; without it the client would keep
        // waiting for more.
        if (chunked && !ec) write_raw(*sock, "0\r\n\r\n", ec);
        if (ec) return;
      } else if (path == "/api/cut") {
        // Sends half of the announced length and then closes, so the client sees a body that ends
        // too early.
        write_raw(*sock, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'x'), ec);
        sock->close(ec);
        return;
      } else if (path == "/api/hold") {
        write_raw(*sock, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_of("held"), ec);
        char c;
        sock->read_some(asio::buffer(&c, 1), ec);  // returns when the peer closes
        std::lock_guard lock(mutex);
        // The destructor's socket shutdown also ends the read above, so this count can rise during
        // teardown too.
        ++holds_closed;
        cv.notify_all();
        return;
      } else {
        write_simple(*sock, 200, "application/json", "{\"ok\":true}", ec);
        if (ec) return;
      }
    }
  }

  // Frames data as one HTTP chunk with its length in hex: "held" becomes "4\r\nheld\r\n". Empty
  // data would give "0\r\n\r\n", which ends the body.
  static std::string chunk_of(const std::string& data) {
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", data.size());
    return len + data + "\r\n";
  }
  static void write_raw(tcp::socket& s, const std::string& bytes, boost::system::error_code& ec) {
    asio::write(s, asio::buffer(bytes), ec);
  }
  static void write_simple(tcp::socket& s, unsigned status, const std::string& type, const std::string& body,
                           boost::system::error_code& ec) {
    write_raw(s,
              "HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Type: " + type +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
              ec);
  }
  // Compares whole keys by matching "key=" at the start of a pair. For
  // "/api/blob?bytes=10&chunked=1" the first pair ends at index 8 and the search resumes at 9. The
  // first of repeated keys wins, an empty value is returned as it is, and nothing is
  // percent-decoded.
  static std::string query_value(const std::string& target, const std::string& key, const std::string& fallback) {
    auto q = target.find('?');
    if (q == std::string::npos) return fallback;
    std::string query = target.substr(q + 1);
    for (std::size_t start = 0; start <= query.size();) {
      auto amp = query.find('&', start);
      std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
    return fallback;
  }
};

StreamingUpstream::StreamingUpstream() : impl_(std::make_unique<Impl>()) {
  impl_->accept_thread = std::thread([this] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(impl_->ioc);
      boost::system::error_code ec;
      impl_->acceptor.accept(*sock, ec);
      if (ec) return;
      sock->set_option(tcp::no_delay(true), ec);
      ++impl_->accepted;
      std::lock_guard lock(impl_->mutex);
      // Checked under the same lock that guards the lists, so no worker starts once teardown has
      // begun; the new socket is simply dropped.
      if (impl_->stopping) return;
      impl_->sockets.push_back(sock);
      impl_->workers.emplace_back([this, sock] { impl_->serve(sock); });
    }
  });
}

// The order matters: waiting workers are released, then the accept thread is joined so that the
// lists can no longer grow, and only then are the connections shut down and the workers joined.
StreamingUpstream::~StreamingUpstream() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  boost::system::error_code ec;
  // Shutting a listening socket down wakes the blocked accept call.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    // Moved out so that the joins run without the mutex, which a worker in /api/hold needs before
    // it can finish.
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
}

std::uint16_t StreamingUpstream::port() const { return impl_->port; }
std::string StreamingUpstream::url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }

void StreamingUpstream::release_events() {
  std::lock_guard lock(impl_->mutex);
  impl_->events_released = true;
  impl_->cv.notify_all();
}

// Returns false when the time runs out. The count is never reset, so after one closed hold later
// calls return true at once.
bool StreamingUpstream::wait_hold_closed(int ms) {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return impl_->holds_closed > 0; });
}

// Counts connections, not requests: several requests over one kept-alive connection add one.
std::size_t StreamingUpstream::connections_accepted() const { return impl_->accepted; }

}  // namespace torvel::test
