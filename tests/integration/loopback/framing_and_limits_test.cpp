// What the app answers itself refuses to be framed, and a request is refused from its head alone
// (the Origin guard, the body limit) before any of its body is read.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>

#include "coding_agents/capture/server_link.hpp"
#include "loopback_fixture.hpp"
#include "server/front_end.hpp"
#include "server/router.hpp"
#include "support/fake_torvel_server.hpp"

namespace torvel::server {
namespace {

const std::string kForm = "Content-Type: application/x-www-form-urlencoded";

::testing::AssertionResult framing_denied(const test::RawAnswer& a) {
  if (a.status == 0) return ::testing::AssertionFailure() << "no answer";
  const auto policies = a.all("Content-Security-Policy");
  if (policies.size() != 1) return ::testing::AssertionFailure() << policies.size() << " policies";
  const std::string& policy = policies[0];
  const auto first = policy.find("frame-ancestors 'none'");
  if (first == std::string::npos || policy.find("frame-ancestors", first + 1) != std::string::npos)
    return ::testing::AssertionFailure() << "policy: " << policy;
  if (a.all("X-Frame-Options") != std::vector<std::string>{"DENY"})
    return ::testing::AssertionFailure() << "X-Frame-Options: " << a.header("X-Frame-Options").value_or("(none)");
  return ::testing::AssertionSuccess();
}

class AppAnswers : public LoopbackTest {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    restart([](ServerState& s) { s.coding_agents = std::make_shared<CodingAgentsState>(); });
  }
  test::TempHome home_;
};

TEST_F(AppAnswers, EveryRouteOfTheRouterAnswersWithTheFramingHeaders) {
  const auto routes = build_router().routes();
  ASSERT_FALSE(routes.empty());
  for (const auto& route : routes) {
    const auto a = route.method == "POST" ? request("POST", route.path, kForm + "\r\nOrigin: " + app(), "x=1")
                                          : request(route.method, route.path);
    EXPECT_TRUE(framing_denied(a)) << route.method << " " << route.path << " answered " << a.status;
  }
}

TEST_F(AppAnswers, TheAppsOtherAnswersCarryThemToo) {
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
  EXPECT_EQ(entry.header("Content-Security-Policy"), build_csp(R"({"script-src":["'sha256-abc'"]})"));
}

TEST_F(AppAnswers, ForwardedAnswersPassAsTheServerSentThem) {
  testing::FakeTorvelServer server;
  use_server(server.url());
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
    client.send(std::string(c.head).insert(c.head.find("\r\n"), "\r\nHost: " + host()) + "\r\n\r\n");
    const auto a = client.read_answer();
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(client.read_some(), "") << c.what << ": the connection ends with the answer";
  }
  EXPECT_EQ(coding_agents::read_consent(), coding_agents::ConsentDecision::Unasked);
}

// The peak of this process's resident memory in KiB since the last reset_peak_resident().
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
// Sets the peak to the present resident size: a body held for a moment and freed again (a large
// allocation goes back to the system at once) still shows in the peak.
bool reset_peak_resident() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

TEST_F(AppAnswers, AForeignPostIsRefusedWhileItsBodyIsStillComing) {
  constexpr std::uint64_t kDeclared = 200ull << 20;
  test::RawConnection client(port_);
  ASSERT_TRUE(reset_peak_resident());
  const long before = peak_resident_kib();
  ASSERT_GT(before, 0);
  client.send("POST /__torvel/coding-agents/decline HTTP/1.1\r\nHost: " + host() +
              "\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\nContent-Length: " +
              std::to_string(kDeclared) + "\r\n\r\n");
  ASSERT_EQ(::fcntl(client.fd(), F_SETFL, ::fcntl(client.fd(), F_GETFL) | O_NONBLOCK), 0);
  const std::string chunk(64 * 1024, 'x');
  std::uint64_t sent = 0;
  bool answered = false;
  while (sent < kDeclared) {
    pollfd p{client.fd(), POLLIN | POLLOUT, 0};
    // The bound only keeps a broken server from hanging the run; the answer is awaited as an event.
    ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "neither an answer nor room to send";
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      answered = true;
      break;
    }
    const auto n = ::send(client.fd(), chunk.data(), std::min<std::uint64_t>(chunk.size(), kDeclared - sent),
                          MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    ASSERT_GT(n, 0) << "send failed: " << errno;
    sent += static_cast<std::uint64_t>(n);
  }
  EXPECT_TRUE(answered);
  EXPECT_LT(sent, kDeclared) << "the answer came only after the whole body";
  ASSERT_EQ(::fcntl(client.fd(), F_SETFL, ::fcntl(client.fd(), F_GETFL) & ~O_NONBLOCK), 0);
  const auto a = client.read_answer();
  EXPECT_EQ(a.status, 403u);
  EXPECT_EQ(a.body, "This request has to come from the app itself.");
  EXPECT_LT(peak_resident_kib() - before, 5 * 1024) << "KiB grown at the peak";
  EXPECT_EQ(coding_agents::read_consent(), coding_agents::ConsentDecision::Unasked);
}

}  // namespace
}  // namespace torvel::server
