// Answers whose framing is odd, from a server scripted byte for byte: what passes through, and
// that nothing of one answer is read as the answer to the next request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include "loopback_fixture.hpp"

namespace torvel::server {
namespace {

// Answers each request head it reads with the next scripted bytes, as they are.
class ScriptedUpstream {
 public:
  ScriptedUpstream() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one; getsockname reads
    // it back for url().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      // Runs until accept fails, which the destructor brings about by shutting the listener down.
      for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) {
        std::lock_guard lock(mutex_);
        fds_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  // The order matters. The acceptor is joined first, so no connection is added afterwards.
  // Shutting the sockets down then wakes threads blocked in recv. They are joined without the
  // lock, because serve() takes it and could otherwise never finish. The descriptors are closed
  // last, so that no thread still uses a number the system may have given out again.
  ~ScriptedUpstream() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);  // pooled connections end here
      connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
    for (int fd : fds_) ::close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void push(std::string bytes) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(bytes));
  }
  std::size_t heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  // Handles one connection until its peer closes or the destructor shuts it down. Only heads are
  // recognised: a request body would be taken for the start of the next head, so the requests
  // scripted here carry none.
  void serve(int fd) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      const auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        const auto n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<std::size_t>(n));
        continue;
      }
      // Bytes after the head stay in the buffer, so a second request that came in the same read is
      // answered too.
      buf.erase(0, end + 4);
      // With the script empty the request still gets an answer, so an unexpected one shows as a
      // 404 and not as a hang.
      std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      {
        std::lock_guard lock(mutex_);
        ++heads_;
        if (!script_.empty()) {
          reply = std::move(script_.front());
          script_.pop_front();
        }
      }
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<int> fds_;
  // One queue for all connections: answers go out in the order they were pushed, whichever
  // connection the next head comes in on.
  std::deque<std::string> script_;
  std::size_t heads_ = 0;
};

class UpstreamFramingTest : public LoopbackTest {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    use_server(upstream_.url());
  }
  ScriptedUpstream upstream_;
};

TEST_F(UpstreamFramingTest, NothingOfOneAnswerIsTakenForTheNext) {
  // What the upstream sends for a request, and the status and body the client should see. In the
  // first case the body is "ok", and the text behind it looks like a further answer.
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
    unsigned status;
    std::string body;
  } cases[] = {
      {"bytes after the body", "GET /api/one", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n\r\n",
       200, "ok"},
      {"interim answer first", "POST /api/up",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nA1",
       201, "A1"},
      {"a body on an answer to HEAD", "HEAD /api/h", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHELLO", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.push(c.answer);
    // The answer to the second request. Were leftover bytes of the first answer read in its place,
    // the body would not be "next".
    upstream_.push("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
    test::RawConnection client(port_);
    const bool post = c.request.rfind("POST", 0) == 0;
    // The zero length keeps the POST free of a body, as serve() needs.
    client.send(c.request + " HTTP/1.1\r\nHost: " + host() + (post ? "\r\nOrigin: " + app() + "\r\nContent-Length: 0" : "") +
                "\r\n\r\n");
    // An answer to HEAD has no body whatever its Content-Length says; the reader is told so, or it
    // would wait for five bytes that must not come.
    auto first = client.read_answer(c.request.rfind("HEAD", 0) == 0);
    EXPECT_EQ(first.status, c.status);
    EXPECT_EQ(first.body, c.body);
    client.send("GET /api/two HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    auto second = client.read_answer();
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(second.body, "next");
  }
}

TEST_F(UpstreamFramingTest, ARequestBodyWithoutChunkedFramingIsRefused) {
  test::RawConnection client(port_);
  // Without chunked as the last coding, nothing says where the request body ends, so the text
  // behind the head must not be run as a second request.
  client.send("POST /api/p HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + app() +
              "\r\nTransfer-Encoding: gzip\r\n\r\nGET /api/smuggled HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  auto a = client.read_answer();
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body, "Bad request");
  EXPECT_EQ(client.read_some(), "");  // closed after the answer
  // Neither the refused request nor the text behind it reached the upstream.
  EXPECT_EQ(upstream_.heads(), 0u);
}

}  // namespace
}  // namespace torvel::server
