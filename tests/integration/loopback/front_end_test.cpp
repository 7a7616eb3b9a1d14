/*
 * Checks what the app serves from its own UI files, and the gate before its front-end routes.
 * Assets go out with no server chosen, while / and the routes first need a server whose check
 * passed: it asks /health, then /api/me, and a pass is remembered in state_.verified_server for a
 * time. A failed check redirects to a page with the reason and records the same text as a problem.
 * The last tests cover a server that answers TLS with plain HTTP, and the embedded UI source.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/time.hpp"
#include "server/front_end.hpp"
#include "server/server_check.hpp"
#include "support/fake_torvel_server.hpp"
#include "loopback_fixture.hpp"

namespace torvel::server {
namespace {

using testing::FakeAnswer;

class FrontEndTest : public LoopbackTest {
 protected:
  void serve_healthy() {
    fake_.set_handler("GET", "/health", [](const auto&) { return FakeAnswer::text(200, "ok"); });
    // 401 is the answer to a visitor who isn't signed in. It passes the check, and the tests built
    // on this get the page.
    fake_.set_handler("GET", "/api/me", [](const auto&) { return FakeAnswer::json(401, "{}"); });
  }
  std::size_t probes() const {
    std::size_t n = 0;
    // A check asks /health once, so this counts the checks that were run.
    for (const auto& r : fake_.requests()) n += r.target == "/health";
    return n;
  }
  testing::FakeTorvelServer fake_;
};

TEST_F(FrontEndTest, FilesAreServedWithoutAServer) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* cache;  // null: not checked
    const char* body;
  } cases[] = {
      {"GET", "/assets/app-1a2b.js", 200, "public, max-age=31536000, immutable", "console.log(1)"},
      {"GET", "/favicon.ico", 200, "no-cache", "ICO"},
      {"GET", "/assets/missing.js", 404, nullptr, "Not found"},
      {"GET", "/logo.png", 404, nullptr, "Not found"},
      {"GET", "/.env", 404, nullptr, "Not found"},
      {"GET", "/a/../b", 404, nullptr, "Not found"},
      {"GET", "/assets/.hidden", 404, nullptr, "Not found"},
      {"POST", "/settings", 405, nullptr, ""},
      {"DELETE", "/assets/app-1a2b.js", 405, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto a = request(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    if (c.cache) {
      EXPECT_EQ(a.header("Cache-Control"), c.cache) << c.target;
      EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
      // The front-end's policy is the entry page's alone; files get only the framing refusal.
      EXPECT_EQ(a.header("Content-Security-Policy"), "frame-ancestors 'none'") << c.target;
    }
    if (c.status == 405) EXPECT_EQ(a.headers.size(), 3u) << "only Content-Length and the framing refusal: " << c.target;
  }
  EXPECT_EQ(request("GET", "/assets/app-1a2b.js").header("Content-Type"), "text/javascript");
  auto head = test::raw_request(port_, "HEAD /assets/app-1a2b.js HTTP/1.1\r\nHost: " + host());
  EXPECT_EQ(head.status, 200u);
  // A HEAD answer declares the length that GET would send: console.log(1) has 14 characters.
  EXPECT_EQ(head.header("Content-Length"), "14");
}

TEST_F(FrontEndTest, FrontEndRoutesNeedAServerFirst) {
  EXPECT_EQ(request("GET", "/").header("Location"), "/__torvel/connect");
  // No Docker anywhere on its search folders.
  local::LocalStackSystem no_docker{.env = [](const char*) { return std::optional<std::string>(); },
                                    .docker_install_dirs = {}};
  // The 1 is the port on which the stack is looked for, as the expected problem at the end shows;
  // nothing answers there.
  auto stack = std::make_shared<local::LocalStack>(ui_.path(), "img", 1, nullptr, std::nullopt, no_docker);
  restart([&](ServerState& s) { s.local_stack = stack; });
  EXPECT_EQ(request("GET", "/chat").header("Location"), "/__torvel/welcome");
  state_.active_server->set(ActiveServer::local());
  // This computer is chosen but its stack does not answer: it is asked to start and the local
  // page is shown.
  auto a = request("GET", "/chat");
  EXPECT_EQ(a.status, 303u);
  EXPECT_EQ(a.header("Location"), "/__torvel/local");
  // The page load alone moved the stack out of its initial state; the test never starts it.
  EXPECT_NE(stack->status().state, local::LocalStackState::kNotStarted);
  const auto problems = state_.problems->entries();
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems.back().find("Server check: Nothing is accepting connections at http://127.0.0.1:1."),
            std::string::npos);
}

TEST_F(FrontEndTest, EntryPageAndRoutesWithAPassedCheck) {
  serve_healthy();
  use_server(fake_.url());
  const std::string csp =
      "default-src 'self'; script-src 'self' 'sha256-abc'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "font-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'";
  // The list mixes the entry file, nested routes and a query. /reports/2024.csv looks like a file
  // but has to be answered with the page as well.
  for (const char* target : {"/", "/index.html", "/settings/profile", "/settings/profile/x", "/reports/2024.csv",
                             "/chat?x=1"}) {
    auto a = request("GET", target);
    EXPECT_EQ(a.status, 200u) << target;
    EXPECT_EQ(a.body.find("<body>app</body>") != std::string::npos, true) << target;
    EXPECT_EQ(a.header("Cache-Control"), "no-cache") << target;
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.header("Content-Security-Policy"), csp) << target;
    EXPECT_EQ(a.header("Content-Type"), "text/html");
  }
  // Only the first front-end load ran the check.
  EXPECT_EQ(probes(), 1u);
  // With route patterns listed, a missing file under assets/ is missing whatever its name.
  EXPECT_EQ(request("GET", "/assets/foo").status, 404u);
  EXPECT_EQ(request("GET", "/assets/foo.js").status, 404u);
}

TEST_F(FrontEndTest, MissingEntryPageIsReportedAfterTheGate) {
  serve_healthy();
  use_server(fake_.url());
  // Removed while the app is running. The check has to pass all the same, or the answer would be a
  // redirect and not this message.
  std::filesystem::remove(ui_ / "index.html");
  auto a = request("GET", "/chat");
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.body, "The app’s UI files are missing from this build.");
}

TEST_F(FrontEndTest, GateTrustsAPassedCheckFor59SecondsNot60) {
  base::FakeTime time;
  // Replaced before the first load, because that load stamps the passed check with the time read
  // from this clock.
  state_.verified_server->clock = &time.steady();
  serve_healthy();
  use_server(fake_.url());
  EXPECT_EQ(request("GET", "/").status, 200u);
  EXPECT_EQ(probes(), 1u);
  time.advance(std::chrono::seconds(59));
  // The load at 59 seconds uses the check but must not renew it: renewed, it would be only one
  // second old after the next step, and probes() would stay at 1.
  EXPECT_EQ(request("GET", "/").status, 200u);
  EXPECT_EQ(probes(), 1u);
  time.advance(std::chrono::seconds(1));
  EXPECT_EQ(request("GET", "/").status, 200u);
  EXPECT_EQ(probes(), 2u);
  // Another server is never trusted on the strength of this one's check.
  testing::FakeTorvelServer other;
  other.set_handler("GET", "/health", [](const auto&) { return FakeAnswer::text(200, "ok"); });
  other.set_handler("GET", "/api/me", [](const auto&) { return FakeAnswer::json(200, "{}"); });
  // Only the active server changes here. The first server's check is 0 seconds old on the fake
  // clock, so its age can't be what forces the two requests, /health and /api/me.
  state_.active_server->set(ActiveServer::remote(*base::Url::parse(other.url())));
  EXPECT_EQ(request("GET", "/").status, 200u);
  EXPECT_EQ(other.request_count(), 2u);
}

TEST_F(FrontEndTest, FailedCheckRedirectsToTheConnectPageWithTheReason) {
  // me is 0 where /health alone fails the check. The 204 is a success status, yet it is neither of
  // the answers accepted above, 200 and 401, so it fails with a sentence of its own.
  struct Case {
    unsigned health;
    unsigned me;
    std::string reason;
  } cases[] = {
      {302, 0, " answered, but not like a Torvel server (/health answered 302). Use the address of the Torvel server itself."},
      {503, 0, " is reachable but reports a problem (/health answered 503). The server’s logs will say why."},
      {200, 404, " answered, but it has no Torvel API (/api/me answered 404). Use the address of the Torvel server itself, not another service on it."},
      {200, 500, " is reachable but its API is failing (/api/me answered 500). The server’s logs will say why."},
      {200, 204, " answered /api/me with 204, which a Torvel server doesn’t."},
  };
  for (const auto& c : cases) {
    testing::FakeTorvelServer server;
    const std::string origin = server.url();
    server.set_handler("GET", "/health", [&](const auto&) { return FakeAnswer::text(c.health, ""); });
    server.set_handler("GET", "/api/me", [&](const auto&) { return FakeAnswer::text(c.me, ""); });
    use_server(origin);
    auto a = request("GET", "/");
    EXPECT_EQ(a.status, 303u);
    const std::string text = (c.me ? origin : origin) + c.reason;
    EXPECT_EQ(a.header("Location"), connect_error_redirect(text, origin)) << c.reason;
    EXPECT_EQ(state_.problems->entries().back().substr(14), "Server check: " + text);
  }
}

// A plain-HTTP server as most are: whatever arrives, it answers 400 and closes.
class PlainBadRequestServer {
 public:
  PlainBadRequestServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the system for a free one, which getsockname then reports. listen comes
    // before the thread starts, so a client can connect as soon as the constructor returns.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      // The array includes the terminating zero, so one byte less is sent.
      const char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // The shutdown wakes a thread still waiting in accept, or join would hang. The descriptor is
  // closed only after the join, so its number can't be reused while the thread may still use it.
  ~PlainBadRequestServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
  std::thread thread_;
};

TEST_F(FrontEndTest, HttpsToAPlainServerIsNamedAsSuch) {
  PlainBadRequestServer plain;
  const std::string hostport = "127.0.0.1:" + std::to_string(plain.port());
  std::optional<std::string> failure;
  std::promise<void> done;
  // The callback may run on another thread, so failure is written before set_value and read only
  // after the wait. The locals captured by reference live until then.
  probe_server(*base::Url::parse("https://" + hostport + "/"), *state_.http, [&](std::optional<std::string> f) {
    failure = std::move(f);
    done.set_value();
  });
  done.get_future().wait();
  ASSERT_TRUE(failure);
  // The TLS greeting is answered with a plain 400, so the handshake fails, and that leads to this
  // sentence.
  EXPECT_EQ(*failure, "https://" + hostport + " doesn’t answer over HTTPS. If it is a local or plain-http server, use http://" +
                          hostport + ".");
}

}  // namespace
}  // namespace torvel::server

namespace torvel::server {
namespace {

TEST(EmbeddedUiSource, AnswersTheEntryPageForMissingPathsWhichTheLookupTreatsAsMissing) {
  IoRuntime runtime(1);
  auto state = new_server_state(runtime, embedded_ui_source(), {});
  auto index = state.ui_assets->get("index.html");
  ASSERT_TRUE(index);
  auto missing = state.ui_assets->get("missing/page");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->bytes, index->bytes);
  // The source alone can't tell the two apart, since it gives the entry page for both. If the
  // lookup didn't either, a missing script would be answered with the page and not with 404.
  EXPECT_FALSE(lookup_ui_asset(state, "missing/page"));
  EXPECT_TRUE(lookup_ui_asset(state, "index.html"));
}

}  // namespace
}  // namespace torvel::server
