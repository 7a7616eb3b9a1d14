// What the app answers itself refuses to be framed, a request is refused from its head alone (the
// Origin guard, the body limit) before any of its body is read, and every byte and every wait of a
// request is bounded: chunked framing that never ends, and a sender that stops.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "coding_agents/capture/server_link.hpp"
#include "loopback_fixture.hpp"
#include "server/front_end.hpp"
#include "server/router.hpp"
#include "support/fake_torvel_server.hpp"

namespace torvel::server {
namespace {

const std::string kForm = "Content-Type: application/x-www-form-urlencoded";

::testing::AssertionResult framing_denied(const test::RawAnswer& a) {
  // A status of 0 stands for no answer at all; without this test it would be reported as a missing
  // policy.
  if (a.status == 0) return ::testing::AssertionFailure() << "no answer";
  const auto policies = a.all("Content-Security-Policy");
  // Exactly one policy header is accepted, so one added beside a policy that was already there is
  // caught.
  if (policies.size() != 1) return ::testing::AssertionFailure() << policies.size() << " policies";
  const std::string& policy = policies[0];
  const auto first = policy.find("frame-ancestors 'none'");
  if (first == std::string::npos || policy.find("frame-ancestors", first + 1) != std::string::npos)
    return ::testing::AssertionFailure() << "policy: " << policy;
  if (a.all("X-Frame-Options") != std::vector<std::string>{"DENY"})
    return ::testing::AssertionFailure() << "X-Frame-Options: " << a.header("X-Frame-Options").value_or("(none)");
  return ::testing::AssertionSuccess();
}

// Answers of the app itself, with no server chosen unless a test calls use_server. The 503 for
// /api/me below depends on that.
class AppAnswers : public LoopbackTest {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    restart([](ServerState& s) { s.coding_agents = std::make_shared<CodingAgentsState>(); });
  }
  test::TempHome home_;
};

TEST_F(AppAnswers, EveryRouteOfTheRouterAnswersWithTheFramingHeaders) {
  // The list comes from the router itself, so a route added later is covered without a change
  // here.
  const auto routes = build_router().routes();
  ASSERT_FALSE(routes.empty());
  for (const auto& route : routes) {
    // POST needs the app's own Origin, or the guard would answer for every such route and hide the
    // route's own answer. The status doesn't matter here, only the headers.
    const auto a = route.method == "POST" ? request("POST", route.path, kForm + "\r\nOrigin: " + app(), "x=1")
                                          : request(route.method, route.path);
    EXPECT_TRUE(framing_denied(a)) << route.method << " " << route.path << " answered " << a.status;
  }
}

TEST_F(AppAnswers, TheAppsOtherAnswersCarryThemToo) {
  // 1048577, one byte over the 1 MiB limit. It is only declared; no body is sent.
  const std::string over_limit = "Content-Length: " + std::to_string(1024 * 1024 + 1);
  struct Case {
    const char* what;
    std::string head;
    unsigned status;
  } cases[] = {
      {"the front-end's page", "GET /chat HTTP/1.1\r\nHost: " + host(), 303},
      {"the front-end's entry file", "GET /index.html HTTP/1.1\r\nHost: " + host(), 200},
      {"a front-end file", "GET /favicon.ico HTTP/1.1\r\nHost: " + host(), 200},
      {"a missing file", "GET /assets/gone.js HTTP/1.1\r\nHost: " + host(), 404},
      {"a method the path lacks", "PUT /__torvel/connect HTTP/1.1\r\nHost: " + host(), 405},
      {"another host", "GET /__torvel/status HTTP/1.1\r\nHost: evil.example", 421},
      {"a foreign origin", "POST /__torvel/switch HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://evil.example", 403},
      {"a body over the limit", "POST /__torvel/switch HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + app() + "\r\n" +
                                    over_limit, 413},
      {"no server for the API", "GET /api/me HTTP/1.1\r\nHost: " + host(), 503},
      {"a request that does not parse", "GET / HTTP/1.1\r\nHost " + host(), 400},
  };
  for (const auto& c : cases) {
    const auto a = test::raw_request(port_, c.head);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_TRUE(framing_denied(a)) << c.what;
  }
  // The entry file's own policy keeps its directives, with frame-ancestors once.
  const auto entry = request("GET", "/index.html");
  // The policy built for the entry file already holds frame-ancestors, so the framing headers must
  // not add a second one.
  EXPECT_EQ(entry.header("Content-Security-Policy"), build_csp(R"({"script-src":["'sha256-abc'"]})"));
}

TEST_F(AppAnswers, ForwardedAnswersPassAsTheServerSentThem) {
  testing::FakeTorvelServer server;
  use_server(server.url());
  // The server's own policy allows a frame, and it has to arrive alone: a second policy with
  // 'none' would override it, as browsers enforce every policy they get.
  server.push("GET", "/api/embed",
              testing::FakeAnswer::text(200, "embed").header("Content-Security-Policy", "frame-ancestors https://a.example"));
  server.push("GET", "/api/plain", testing::FakeAnswer::text(200, "plain"));
  server.push("GET", "/api/old", testing::FakeAnswer::text(200, "old").header("X-Frame-Options", "SAMEORIGIN"));
  auto a = request("GET", "/api/embed");
  EXPECT_EQ(a.body, "embed");
  EXPECT_EQ(a.all("Content-Security-Policy"), std::vector<std::string>{"frame-ancestors https://a.example"});
  EXPECT_TRUE(a.all("X-Frame-Options").empty());
  a = request("GET", "/api/plain");
  EXPECT_EQ(a.body, "plain");
  EXPECT_TRUE(a.all("Content-Security-Policy").empty());
  EXPECT_TRUE(a.all("X-Frame-Options").empty());
  a = request("GET", "/api/old");
  EXPECT_EQ(a.all("X-Frame-Options"), std::vector<std::string>{"SAMEORIGIN"});
  EXPECT_TRUE(a.all("Content-Security-Policy").empty());
}

TEST_F(AppAnswers, TheHeadAloneDecidesTheGuardAndTheLimit) {
  const std::string over = std::to_string(1024 * 1024 + 1);
  const std::string huge = std::to_string(200ull << 20);
  // The first case breaks both rules, with a foreign Origin and 200 MiB declared, and expects 403:
  // the guard comes before the limit. The GET has no Origin and still gets 413, so the guard
  // leaves it alone while the limit applies.
  struct Case {
    const char* what;
    std::string head;
    unsigned status;
  } cases[] = {
      {"a foreign origin", "POST /__torvel/coding-agents/decline HTTP/1.1\r\nOrigin: http://evil.example\r\n"
                           "Content-Type: text/plain\r\nContent-Length: " + huge, 403},
      {"no origin", "POST /__torvel/coding-agents/decline HTTP/1.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: " + huge, 403},
      {"a foreign chunked body", "POST /__torvel/coding-agents/decline HTTP/1.1\r\nOrigin: http://evil.example\r\n"
                                 "Transfer-Encoding: chunked", 403},
      {"the app's origin, 1 MiB + 1", "POST /__torvel/coding-agents/decline HTTP/1.1\r\nOrigin: " + app() +
                                          "\r\nContent-Type: application/json\r\nContent-Length: " + over, 413},
      {"a page with a body over the limit", "GET /__torvel/status HTTP/1.1\r\nContent-Length: " + over, 413},
  };
  for (const auto& c : cases) {
    // Only the head is sent: an answer proves that no body byte was waited for.
    test::RawConnection client(port_);
    // Puts the Host line right after the request line. find gives the end of that line, so GET /x
    // HTTP/1.1 followed by Content-Length becomes GET /x HTTP/1.1, Host, Content-Length. The blank
    // line is added last.
    client.send(std::string(c.head).insert(c.head.find("\r\n"), "\r\nHost: " + host()) + "\r\n\r\n");
    const auto a = client.read_answer();
    EXPECT_EQ(a.status, c.status) << c.what;
    // The connection can't be kept, since body bytes still to come would be taken for the next
    // request.
    EXPECT_EQ(client.read_some(), "") << c.what << ": the connection ends with the answer";
  }
  EXPECT_EQ(coding_agents::read_consent(), coding_agents::ConsentDecision::Unasked);
}

// The peak of this process's resident memory in KiB since the last reset_peak_resident().
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // A line such as VmHWM: 5120 kB gives 5120: the 6 characters of the label are cut, and stol
  // skips the white space and stops at the unit.
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
// Sets the peak to the present resident size: a body held for a moment and freed again (a large
// allocation goes back to the system at once) still shows in the peak.
bool reset_peak_resident() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// Sends up to `bytes` bytes of `fill` until the server answers or closes the connection (a
// reset or a broken pipe is its closing); returns how many went out.
std::uint64_t send_until_answered(test::RawConnection& client, std::uint64_t bytes, char fill) {
  // Nonblocking while the loop runs, so a full send buffer leads back to poll and an answer can
  // still be noticed. Blocking mode is restored at the end for the reads that follow.
  const int fd = client.fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string chunk(64 * 1024, fill);
  std::uint64_t sent = 0;
  while (sent < bytes) {
    // POLLIN is watched beside POLLOUT, so an answer that is already there stops the sending
    // before another piece goes out.
    pollfd p{fd, POLLIN | POLLOUT, 0};
    // The bound only keeps a broken server from hanging the run; the answer is awaited as an event.
    if (::poll(&p, 1, 60'000) != 1 || (p.revents & (POLLIN | POLLHUP | POLLERR))) break;
    // The last piece is shortened so that sent never passes bytes. MSG_NOSIGNAL turns a broken
    // pipe into an error; the signal would end the whole test run.
    const auto n = ::send(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), bytes - sent), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) break;
    sent += static_cast<std::uint64_t>(n);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return sent;
}

// All the server sends until it closes the connection (a reset is its closing too); nothing when
// it does neither within the bound that keeps a broken server from hanging the run.
std::optional<std::string> read_until_closed(test::RawConnection& client) {
  std::string got;
  for (;;) {
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return std::nullopt;
    char buf[4096];
    const auto n = ::recv(client.fd(), buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Here n is 0 or an error, and both count as the end. An empty string thus means closed
    // without a word, unlike nullopt, which means that no close was seen.
    return got;
  }
}

TEST_F(AppAnswers, AForeignPostIsRefusedWhileItsBodyIsStillComing) {
  constexpr std::uint64_t kDeclared = 200ull << 20;
  test::RawConnection client(port_);
  // The reset comes before the baseline; otherwise an earlier test's higher peak could hide what
  // this request adds.
  ASSERT_TRUE(reset_peak_resident());
  const long before = peak_resident_kib();
  ASSERT_GT(before, 0);
  client.send("POST /__torvel/coding-agents/decline HTTP/1.1\r\nHost: " + host() +
              "\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\nContent-Length: " +
              std::to_string(kDeclared) + "\r\n\r\n");
  const std::uint64_t sent = send_until_answered(client, kDeclared, 'x');
  EXPECT_LT(sent, kDeclared) << "the answer came only after the whole body";
  const auto a = client.read_answer();
  EXPECT_EQ(a.status, 403u);
  EXPECT_EQ(a.body, "This request has to come from the app itself.");
  // App and test share this process, so a server that gathered the body would show in the peak. 5
  // MiB is well above the 64 KiB piece the sender holds and far below the 200 MiB declared.
  EXPECT_LT(peak_resident_kib() - before, 5 * 1024) << "KiB grown at the peak";
  EXPECT_EQ(coding_agents::read_consent(), coding_agents::ConsentDecision::Unasked);
}

// `body` in chunks of `piece` bytes, each chunk line carrying `extension`, then the last chunk
// and `trailer` (header lines, each ending in CRLF).
std::string chunked(const std::string& body, std::size_t piece, const std::string& extension,
                    const std::string& trailer) {
  // With body abcde and piece 2 the result is 2, ab, 2, cd, 1, e, 0 and an empty line, each ended
  // by CRLF. An empty body gives only the last chunk. piece must not be 0, or the loop would never
  // advance.
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[20];
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += size + extension + "\r\n" + part + "\r\n";
  }
  return out + "0" + extension + "\r\n" + trailer + "\r\n";
}

TEST_F(AppAnswers, FramingThatNeverEndsIsRefusedWithinItsBound) {
  testing::FakeTorvelServer server;
  use_server(server.url());
  constexpr std::uint64_t kFlood = 64ull << 20;
  const std::string route = "POST /__torvel/coding-agents/routing/disconnect HTTP/1.1\r\nHost: " + host() +
                            "\r\nOrigin: " + app() +
                            "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string forwarded = "POST /api/small HTTP/1.1\r\nHost: " + host() +
                                "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each start is valid up to the point where it stops: 1; opens an extension, and X-A: a trailer
  // value. The flood of a never brings the line end that would finish it.
  const struct Case {
    const char* what;
    std::string start;  // then `a` without end
  } cases[] = {
      {"a chunk extension", route + "1;"},
      {"a trailer", route + "2\r\n{}\r\n0\r\nX-A: "},
      {"a forwarded chunk extension", forwarded + "1;"},
      {"a forwarded trailer", forwarded + "2\r\n{}\r\n0\r\nX-A: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::RawConnection client(port_);
    ASSERT_TRUE(reset_peak_resident());
    const long before = peak_resident_kib();
    client.send(c.start);
    const std::uint64_t sent = send_until_answered(client, kFlood, 'a');
    const long grown = peak_resident_kib() - before;
    const auto answer = read_until_closed(client);
    ASSERT_TRUE(answer) << "neither answered nor closed after " << sent << " bytes";
    // An empty answer passes too, since closing a connection with unread bytes can send a reset,
    // and that can discard an answer on its way.
    EXPECT_TRUE(answer->empty() || answer->starts_with("HTTP/1.1 400 ") || answer->starts_with("HTTP/1.1 413 "))
        << answer->substr(0, 40);
    EXPECT_LT(sent, kFlood) << "all of it was read";
    EXPECT_LT(grown, 8 * 1024) << "KiB grown at the peak, " << sent << " bytes sent";
  }
}

TEST_F(AppAnswers, ARequestWhoseBytesStopComingIsDropped) {
  // Has to be changed before the restart, since the server started there is the one the cases run
  // against.
  limits_.stall = std::chrono::milliseconds(300);
  restart([](ServerState& s) { s.coding_agents = std::make_shared<CodingAgentsState>(); });
  testing::FakeTorvelServer server;
  use_server(server.url());
  const std::string route = "POST /__torvel/coding-agents/routing/disconnect HTTP/1.1\r\nHost: " + host() +
                            "\r\nOrigin: " + app() + "\r\nContent-Type: application/json\r\n";
  const std::string forwarded = "POST /api/small HTTP/1.1\r\nHost: " + host() + "\r\n";
  // Each case leaves off at another stage. The first 60 bytes end in the middle of the word Host;
  // the third case declares 18 body bytes and sends 8; the fourth ends after the size digit of its
  // second chunk, before the line end.
  const struct Case {
    const char* what;
    std::string sent;
  } cases[] = {
      {"part of a head", route.substr(0, 60)},
      {"a head without its end", route},
      {"part of a body", route + "Content-Length: 18\r\n\r\n{\"agent\""},
      {"part of a chunk line", route + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"age\r\n1"},
      {"part of a forwarded body", forwarded + "Content-Length: 1000\r\n\r\n{\"a\":"},
      {"part of a forwarded trailer", forwarded + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-A: 1"},
  };
  for (const auto& c : cases) {
    test::RawConnection client(port_);
    const auto start = std::chrono::steady_clock::now();
    client.send(c.sent);
    const auto answer = read_until_closed(client);
    ASSERT_TRUE(answer) << c.what << ": still open";
    EXPECT_EQ(*answer, "") << c.what;
    // start is taken before the send, so a close earlier than the 300 ms limit is caught.
    EXPECT_GE(std::chrono::steady_clock::now() - start, limits_.stall) << c.what;
  }
  EXPECT_EQ(server.request_count(), 0u) << "no forwarded request completed";
}

TEST_F(AppAnswers, ChunkedBodiesWithinTheBoundsStillPass) {
  testing::FakeTorvelServer server;
  use_server(server.url());
  server.push("POST", "/api/small", testing::FakeAnswer::text(200, "ok"));
  // The JSON value, then white space up to exactly the route's body limit.
  std::string body = R"({"agent":"cursor"})";
  // The 18 bytes of JSON are filled up with spaces to 1048576. White space after the value is
  // allowed in JSON, so the body stays valid.
  body.resize(1024 * 1024, ' ');
  const std::string extension = ";piece=" + std::string(200, 'x') + ";note=\"a b\"";
  const std::string trailer = "X-Checksum: 1\r\nX-Note: " + std::string(1000, 'n') + "\r\n";
  const std::string route = "POST /__torvel/coding-agents/routing/disconnect HTTP/1.1\r\nHost: " + host() +
                            "\r\nOrigin: " + app() + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked";

  // Sixteen chunks of 64 KiB. The 400 comes from the route, which has read cursor out of the body,
  // so the framing was decoded and only the agent was refused. Extensions and trailer don't count
  // towards the body limit.
  auto a = test::raw_request(port_, route, chunked(body, 64 * 1024, extension, trailer));
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body, R"({"message":"'cursor' is not a coding agent whose LLM calls can be routed"})");
  a = test::raw_request(port_, route, chunked(body, 1000, "", ""));
  EXPECT_EQ(a.body, R"({"message":"'cursor' is not a coding agent whose LLM calls can be routed"})");
  // One space more makes 1048577 bytes, and the limit answers in place of the route.
  a = test::raw_request(port_, route, chunked(body + " ", 64 * 1024, extension, ""));
  EXPECT_EQ(a.status, 413u);

  a = test::raw_request(port_, "POST /api/small HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: chunked",
                        chunked(body, 3000, extension, trailer));
  EXPECT_EQ(a.status, 200u);
  ASSERT_EQ(server.requests().size(), 1u);
  // Compared inside EXPECT_TRUE, so a failure prints the size and not two bodies of 1 MiB.
  EXPECT_TRUE(server.requests()[0].body == body) << server.requests()[0].body.size() << " bytes arrived";
}

}  // namespace
}  // namespace torvel::server
