/*
 * Drives the app's loopback server with real requests while a fake Torvel server plays the one it
 * forwards to, then compares what the client and the fake saw. A request goes from the test
 * through the app to the fake, and the fake's queued answer comes back the same way, so a test
 * queues its answer before it sends. Side effects are read from the shared state_: recorded
 * problems, the remembered server check and the stored sign-in. The last fixture repeats the path
 * over TLS.
 */
#include <chrono>
#include <cstdlib>
#include <thread>

#include "loopback_fixture.hpp"
#include "support/fake_torvel_server.hpp"
#include "support/test_ca.hpp"

namespace torvel::server {
namespace {

using testing::FakeAnswer;

class ForwardingTest : public LoopbackTest {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    // The sign-in tests dereference state_.coding_agents, so the state has to be given one here.
    // use_server follows the restart so that the server under test is the one pointed at the fake.
    restart([](ServerState& s) { s.coding_agents = std::make_shared<CodingAgentsState>(); });
    use_server(fake_.url());
  }
  std::string server_origin() const { return fake_.url(); }
  testing::FakeTorvelServer fake_;
};

TEST_F(ForwardingTest, NoServerMeans503ForApiRequests) {
  state_.active_server->set(ActiveServer::none());
  auto a = request("GET", "/api/me");
  EXPECT_EQ(a.status, 503u);
  EXPECT_EQ(a.body, R"({"error":"no_server","message":"No Torvel server is set up in the app yet."})");
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_EQ(fake_.request_count(), 0u);
}

// The fake's log decides, not the status, since no answers are queued. A prefix has to end at a
// path segment: /api and /api/ go through, /apix and /healthz do not.
TEST_F(ForwardingTest, ForwardedPrefixesAndMethods) {
  struct Case {
    const char* method;
    const char* target;
    bool forwarded;
  } cases[] = {
      {"GET", "/api", true},          {"GET", "/api/", true},          {"GET", "/api/me?x=1", true},
      {"GET", "/health", true},       {"GET", "/a2a/x", true},         {"GET", "/.well-known/oauth", true},
      {"PATCH", "/api/x", true},      {"PROPFIND", "/api/dav", true},  {"OPTIONS", "/api/x", true},
      {"GET", "/apix", false},        {"GET", "/healthz", false},      {"GET", "/x/api", false},
  };
  for (const auto& c : cases) {
    request(c.method, c.target);
    bool seen = false;
    for (const auto& r : fake_.requests()) seen = seen || (r.method == c.method && r.target == c.target);
    EXPECT_EQ(seen, c.forwarded) << c.method << " " << c.target;
  }
}

TEST_F(ForwardingTest, RequestHeadersAreRewrittenOnTheWay) {
  fake_.push("POST", "/api/chat", FakeAnswer::json(200, "{}"));
  const std::string extra = "Origin: " + app() + "\r\nReferer: " + app() + "/chat?x=1\r\nCookie: access_token=t1; a=b\r\n" +
                            "Connection: keep-alive, X-Drop\r\nTE: trailers\r\nProxy-Authorization: Basic x\r\n" +
                            "Upgrade: h2c\r\nX-Custom: 1\r\nX-Custom: 2";
  auto a = request("POST", "/api/chat", extra, "{\"q\":1}");
  EXPECT_EQ(a.status, 200u);
  const auto r = fake_.requests().back();
  std::vector<std::string> lines;
  for (const auto& [n, v] : r.headers) lines.push_back(ascii_lower(n) + ": " + v);
  const std::string host_port = server_origin().substr(7);
  // The whole list is compared, so order and absence count too. Connection, TE,
  // Proxy-Authorization and Upgrade belong to one hop and must be gone, while the repeated
  // X-Custom keeps both values in order. The length 7 is that of {"q":1}.
  EXPECT_EQ(lines, (std::vector<std::string>{"host: " + host_port, "origin: " + server_origin(),
                                             "referer: " + server_origin() + "/chat?x=1",
                                             "cookie: access_token=t1; a=b", "x-custom: 1", "x-custom: 2",
                                             "content-length: 7"}));
  EXPECT_EQ(r.body, "{\"q\":1}");
  // A Referer that merely starts with the origin's text passes unchanged.
  request("GET", "/api/x", "Referer: " + app() + "5/x");
  // An app origin ending in :4100 would give :41005 here, which is another port and so another
  // origin. A plain text prefix test would wrongly rewrite it.
  EXPECT_EQ(*find_header({{"referer", fake_.requests().back().headers.back().second}}, "referer"),
            app() + "5/x");
}

TEST_F(ForwardingTest, AnswerHeadersLocationAndCookies) {
  fake_.push("GET", "/api/login",
             FakeAnswer::text(302, "")
                 .header("Location", server_origin() + "/login?next=%2F")
                 .header("Strict-Transport-Security", "max-age=1")
                 .header("Alt-Svc", "h3=\":443\"")
                 .header("Set-Cookie", "access_token=tok1; Path=/; Secure; HttpOnly; SameSite=None; Domain=s.example")
                 .header("Set-Cookie", "theme=dark\xc3\xa9; Path=/")
                 .header("X-Kept", "yes"));
  auto a = request("GET", "/api/login");
  EXPECT_EQ(a.status, 302u);
  EXPECT_EQ(a.header("Location"), app() + "/login?next=%2F");
  EXPECT_FALSE(a.header("Strict-Transport-Security"));
  EXPECT_FALSE(a.header("Alt-Svc"));
  // Secure and Domain are removed and SameSite=None becomes Lax, because the browser gets the
  // cookie from a plain-http loopback origin, not from s.example. The theme cookie with bytes
  // outside ASCII isn't passed on at all.
  EXPECT_EQ(a.all("Set-Cookie"), (std::vector<std::string>{"access_token=tok1; Path=/; HttpOnly; SameSite=Lax"}));
  EXPECT_EQ(a.header("X-Kept"), "yes");
  auto signin = state_.coding_agents->signin();
  ASSERT_TRUE(signin);
  EXPECT_EQ(signin->server_url, server_origin() + "/");
  EXPECT_EQ(signin->token, "tok1");

  fake_.push("GET", "/api/away", FakeAnswer::text(302, "").header("Location", "https://other.example/x"));
  EXPECT_EQ(request("GET", "/api/away").header("Location"), "https://other.example/x");

  // An empty access_token is a sign-out: the cookie still reaches the browser, and the stored
  // sign-in is removed.
  fake_.push("POST", "/api/logout", FakeAnswer::text(200, "").header("Set-Cookie", "access_token=; Max-Age=0"));
  a = request("POST", "/api/logout", "Origin: " + app());
  EXPECT_EQ(a.all("Set-Cookie"), (std::vector<std::string>{"access_token=; Max-Age=0"}));
  EXPECT_FALSE(state_.coding_agents->signin());
}

TEST_F(ForwardingTest, SignInIsHandedOverOncePerToken) {
  int handed = 0;
  state_.coding_agents->on_new_signin = [&](const ServerState&, const ServerSignin&) { ++handed; };
  // Only a change of token counts: the first a makes 1, its repeat adds nothing, the first b makes
  // 2.
  for (const char* token : {"a", "a", "b", "b"}) {
    fake_.push("GET", "/api/auth", FakeAnswer::text(200, "").header("Set-Cookie", std::string("access_token=") + token));
    request("GET", "/api/auth");
  }
  EXPECT_EQ(handed, 2);
}

TEST_F(ForwardingTest, ServerErrorsArePassedOnAndRecorded) {
  fake_.push("GET", "/api/broken", FakeAnswer::json(502, R"({"detail":"x"})"));
  // The query carries a secret on purpose. The recorded entry below names only the path, so the
  // secret stays out of the problem list.
  auto a = request("GET", "/api/broken?token=secret");
  EXPECT_EQ(a.status, 502u);
  EXPECT_EQ(a.body, R"({"detail":"x"})");
  EXPECT_EQ(state_.problems->entries().back().substr(14),
            "GET /api/broken: " + server_origin() + " answered 502 Bad Gateway");
  fake_.push("GET", "/api/odd", FakeAnswer::text(599, ""));
  request("GET", "/api/odd");
  EXPECT_EQ(state_.problems->entries().back().substr(14),
            "GET /api/odd: " + server_origin() + " answered 599 <unknown status code>");
}

TEST_F(ForwardingTest, UnreachableServerIs502WithTheSentence) {
  // A port that was just free: nothing listens there.
  std::uint16_t closed;
  {
    auto probe = bind_local_listener(runtime_, 0);
    closed = probe.port();
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed);
  // A name under a top-level domain reserved never to exist.
  const std::string nameless = "http://nothing-here.invalid:" + std::to_string(closed);
  struct Case {
    std::string origin;
    std::string text;
  } cases[] = {
      {refused, "Nothing is accepting connections at " + refused + ". Is the server running?"},
      {nameless, "The name in " + nameless + " couldn’t be found. Check the address, or connect to the VPN it needs."},
  };
  for (const auto& c : cases) {
    use_server(c.origin);
    // Plants a passed check, so that the last expectation of the loop shows the failed forward
    // clearing it.
    state_.verified_server->value = VerifiedServer{c.origin + "/", std::chrono::steady_clock::now()};
    auto a = request("POST", "/api/chat?secret=1", "Origin: " + app(), "{}");
    EXPECT_EQ(a.status, 502u) << c.origin;
    EXPECT_EQ(a.body, R"({"error":"server_unreachable","message":")" + c.text + "\"}");
    EXPECT_EQ(state_.problems->entries().back().substr(14), "POST /api/chat: " + c.text);
    EXPECT_FALSE(state_.verified_server->value) << c.origin;
  }
}

TEST_F(ForwardingTest, AClientLeavingBeforeTheAnswerIsNoServerFailure) {
  fake_.push("GET", "/api/slow", FakeAnswer::delayed(std::chrono::milliseconds(300)));
  state_.verified_server->value = VerifiedServer{server_origin() + "/", std::chrono::steady_clock::now()};
  const auto problems_before = state_.problems->entries().size();
  {
    test::RawConnection c(port_);
    c.send("GET /api/slow HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    // Waits up to 200 times 5 ms, one second, until the fake has the request. Leaving earlier
    // could test a request that was never forwarded. The block then ends and takes the client
    // connection with it.
    for (int i = 0; i < 200 && fake_.request_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Longer than the fake's 300 ms delay, so the late answer is due before the state is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(state_.problems->entries().size(), problems_before);
  EXPECT_TRUE(state_.verified_server->value);
  fake_.push("GET", "/api/after", FakeAnswer::text(200, "ok"));
  EXPECT_EQ(request("GET", "/api/after").body, "ok");
}

TEST_F(ForwardingTest, ReferencesThatLeaveTheServerAreRefused) {
  // A target in absolute form carries its own host. Resolved against the server's address it would
  // replace that host, so it is refused before anything is sent.
  for (const char* target : {"http://evil.example/api/x", "https://evil.example/api/x"}) {
    auto a = request("GET", target);
    EXPECT_EQ(a.status, 400u) << target;
    EXPECT_EQ(a.body, R"({"error":"bad_path","message":"That request path can’t be forwarded."})");
  }
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(ForwardingTest, ConnectionsToTheServerAreReused) {
  test::RawConnection c(port_);
  // Each answer is read before the next request goes out on the same client connection. Nothing is
  // queued for /api/ping, so the 404 comes from the fake.
  for (int i = 0; i < 5; ++i) {
    c.send("GET /api/ping HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(c.read_answer().status, 404u);
  }
  EXPECT_EQ(fake_.request_count(), 5u);
}

// A server on https: the client trusts the test's authority through OpenSSL's SSL_CERT_FILE,
// read when the server state's client is made.
class TlsForwardingTest : public LoopbackTest {
 protected:
  void SetUp() override {
    auto ca = test::TestCa::make(certs_.path());
    // The skip returns from SetUp with fake_ still null; the test body doesn't run then.
    if (!ca) GTEST_SKIP() << "openssl is not installed";
    fake_ = std::make_unique<testing::FakeTorvelServer>(
        testing::FakeTls{ca->server_cert.string(), ca->server_key.string()});
    const char* before = std::getenv("SSL_CERT_FILE");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    // Has to be set before the base SetUp, which makes the client, and is put back right after it
    // so that later tests in the process see the old value.
    setenv("SSL_CERT_FILE", ca->ca_cert.c_str(), 1);
    LoopbackTest::SetUp();
    if (saved) setenv("SSL_CERT_FILE", saved->c_str(), 1);
    else unsetenv("SSL_CERT_FILE");
    use_server(fake_->url());
  }
  test::TempDir certs_;
  std::unique_ptr<testing::FakeTorvelServer> fake_;
};

TEST_F(TlsForwardingTest, BodiesLargerThanARecordCrossWholeBothWays) {
  // Both bodies are many times the 16 KiB a TLS record can hold, so each is split over several
  // records. The distinct last byte marks the true end.
  std::string body(200 * 1024, 'q');
  std::string answer(300 * 1024, 'a');
  body.back() = answer.back() = '!';
  fake_->push("POST", "/api/upload", FakeAnswer::text(200, answer));
  auto a = request("POST", "/api/upload", "Origin: " + app(), body);
  EXPECT_EQ(a.status, 200u);
  EXPECT_TRUE(a.complete);
  EXPECT_EQ(a.body, answer);
  ASSERT_EQ(fake_->request_count(), 1u);
  EXPECT_EQ(fake_->requests()[0].body, body);
  // The pooled TLS connection serves the next request.
  fake_->push("GET", "/api/me", FakeAnswer::json(200, R"({"id":1})"));
  EXPECT_EQ(request("GET", "/api/me").body, R"({"id":1})");
  EXPECT_EQ(fake_->request_count(), 2u);
}

}  // namespace
}  // namespace torvel::server
