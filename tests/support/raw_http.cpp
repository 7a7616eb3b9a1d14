/*
 * Speaks HTTP/1.1 over a blocking loopback socket, with all received bytes passing through one
 * buffer, buf_. fill() appends what recv delivers, and line() and the body readers take bytes off
 * the front, so what follows a framed answer stays there for the next read on the same connection.
 * read_answer reads the head, then chooses how the body ends. A connection lost inside the head
 * throws; one lost inside a framed body returns what arrived with complete left false.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace torvel::test {
namespace {
bool iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

std::optional<std::string> RawAnswer::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (iequal(n, name)) return v;
  return std::nullopt;
}

std::vector<std::string> RawAnswer::all(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (iequal(n, name)) out.push_back(v);
  return out;
}

RawConnection::RawConnection(std::uint16_t port) {
  // Close-on-exec keeps programs started by a test from inheriting the socket and holding the
  // connection open after close().
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The destructor does not run when a constructor throws, so the socket is closed by hand.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // After 30 seconds without data recv fails, and fill() returns false just as it does for a
  // closed connection.
  timeval tv{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second close harmless, such as the destructor's after an explicit one.
  fd_ = -1;
}

void RawConnection::send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // The kernel may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a write to
    // a closed peer into an error instead of a SIGPIPE that would end the test process.
    auto n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("send failed");
    }
    off += static_cast<std::size_t>(n);
  }
}

bool RawConnection::fill() {
  char tmp[65536];
  for (;;) {
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

std::string RawConnection::line() {
  for (;;) {
    auto pos = buf_.find("\r\n");
    if (pos != std::string::npos) {
      std::string l = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return l;
    }
    if (!fill()) throw std::runtime_error("connection closed inside a line");
  }
}

RawAnswer RawConnection::read_head() {
  RawAnswer a;
  std::string status = line();
  // In "HTTP/1.1 200 OK" the version and its space fill positions 0 to 8, so the code is the three
  // characters from 9.
  a.status = static_cast<unsigned>(std::stoul(status.substr(9, 3)));
  for (std::string l; !(l = line()).empty();) {
    auto colon = l.find(':');
    std::string value = l.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers.emplace_back(l.substr(0, colon), value);
  }
  return a;
}

std::string RawConnection::read_some(std::size_t max) {
  // Blocks only when nothing is buffered, so body bytes that came in with the head are returned
  // first.
  if (buf_.empty() && !fill()) return {};
  std::string out = buf_.substr(0, max);
  buf_.erase(0, out.size());
  return out;
}

RawAnswer RawConnection::read_answer(bool head_request) {
  RawAnswer a = read_head();
  // These answers carry no body even if they state a Content-Length; waiting for one would hang
  // until the timeout.
  if (head_request || a.status == 204 || a.status == 304) {
    a.complete = true;
    return a;
  }
  auto te = a.header("Transfer-Encoding");
  auto cl = a.header("Content-Length");
  try {
    // Chunked framing is tested first, so it wins when both headers are present.
    if (te && iequal(*te, "chunked")) {
      for (;;) {
        // The size is hexadecimal and parsing stops at the first other character: "1a;x=1" gives
        // 26.
        std::size_t size = std::stoul(line(), nullptr, 16);
        if (size == 0) {
          // Trailer lines are dropped up to the blank line, which leaves the buffer at the next
          // answer.
          while (!line().empty()) {
          }
          break;
        }
        // The two extra bytes are the line break after the data: a 26-byte chunk waits for 28,
        // keeps 26 and removes 28.
        while (buf_.size() < size + 2)
          if (!fill()) throw std::runtime_error("cut");
        a.body.append(buf_, 0, size);
        buf_.erase(0, size + 2);
      }
      a.complete = true;
    } else if (cl) {
      std::size_t size = std::stoul(*cl);
      while (buf_.size() < size)
        if (!fill()) throw std::runtime_error("cut");
      a.body = buf_.substr(0, size);
      buf_.erase(0, size);
      a.complete = true;
    } else {
      // With neither header the body runs until the connection ends.
      while (fill()) {
      }
      a.body = std::move(buf_);
      buf_.clear();
      a.complete = true;
    }
  } catch (const std::runtime_error&) {
    // Bytes not yet consumed are kept after the part already decoded, so a test can see how far
    // the answer got.
    a.body += buf_;
    buf_.clear();
    a.complete = false;
  }
  return a;
}

RawAnswer raw_request(std::uint16_t port, const std::string& head, const std::string& body) {
  RawConnection c(port);
  // No header is added: a request with a body needs its own Content-Length or Transfer-Encoding in
  // the head.
  c.send(head + "\r\n\r\n" + body);
  const bool is_head = head.rfind("HEAD ", 0) == 0;
  return c.read_answer(is_head);
}

}  // namespace torvel::test
