#pragma once
// A plain blocking HTTP/1.1 client over a raw socket, for tests that must control every byte
// a request carries (Host, Origin, odd methods) and see every byte of the answer.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace torvel::test {

struct RawAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = false;  // the body ended as its framing says (not cut by a closed connection)

  // The first value of a header (name compared without case); nothing when absent.
  std::optional<std::string> header(const std::string& name) const;
  std::vector<std::string> all(const std::string& name) const;
};

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(const std::string& bytes);
  // Reads one answer; `head_request` for answers without a body.
  RawAnswer read_answer(bool head_request = false);
  // Reads the answer's head only; the body is then read with read_some.
  RawAnswer read_head();
  // Up to `max` bytes of what is left (the buffered part first); empty at the end.
  std::string read_some(std::size_t max = 65536);
  void close();
  int fd() const { return fd_; }

 private:
  bool fill();
  std::string line();
  int fd_ = -1;
  std::string buf_;
};

// Sends a request with the given head lines (no trailing blank line) and body; one answer back.
RawAnswer raw_request(std::uint16_t port, const std::string& head, const std::string& body = {});

}  // namespace torvel::test
