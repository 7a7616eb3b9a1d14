// The blocking HTTP client against a real server on loopback.
#include "base/http_client.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "support/fake_torvel_server.hpp"

namespace torvel::base {
namespace {

using testing::FakeAnswer;
using testing::FakeFault;
using testing::FakeTorvelServer;

// Sends requests with HttpClient to fake servers on loopback and checks both ways a call can end:
// an HttpResponse whatever the status, or a thrown Error whose tags say what went wrong. Each
// answer or fault is queued for a method and path before the call that meets it. The send_failure
// helper turns the exception into a value, so that one test can hold several errors and compare
// them.
HttpRequest post(const std::string& url, std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = std::move(body);
  r.header("Authorization", "Bearer secret-token").header("Content-Type", "application/json");
  return r;
}

// Marks the test as failed when send returns normally, but still hands back an Error, so the
// caller's remaining checks run.
Error send_failure(const HttpClient& client, const HttpRequest& request) {
  try {
    client.send(request);
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "expected a transport failure";
  return Error("none");
}

TEST(HttpClient, EveryStatusIsAnAnswerWithItsHeadersAndBody) {
  FakeTorvelServer server;
  // Answers for one route are used in the order pushed: the first send gets the 503, the second
  // the 200.
  server.push("POST", "/api/x", FakeAnswer::json(503, R"({"message":"later"})").header("Retry-After", "12"));
  server.push("POST", "/api/x", FakeAnswer::text(200, "fine"));
  HttpClient client;

  HttpResponse busy = client.send(post(server.url() + "/api/x", "{}"));
  EXPECT_EQ(busy.status, 503);
  // Asked for in lower case although it was sent as Retry-After: header lookup must not depend on
  // case.
  EXPECT_EQ(busy.header("retry-after"), "12");
  EXPECT_EQ(busy.body, R"({"message":"later"})");
  EXPECT_EQ(client.send(post(server.url() + "/api/x", "{}")).body, "fine");

  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].authorization, "Bearer secret-token");
  EXPECT_EQ(log[0].body, "{}");
  for (const auto& [k, v] : log[0].headers) EXPECT_NE(k, "Expect");
}

TEST(HttpClient, NeverFollowsARedirectSoTheTokenStaysWithItsUrl) {
  FakeTorvelServer server;
  FakeTorvelServer elsewhere;
  // A 307 keeps the method and the body, so a client that followed it would repeat the whole POST
  // at the second server.
  server.push("POST", "/api/x", FakeAnswer::text(307, "").header("Location", elsewhere.url() + "/steal"));
  HttpResponse r = HttpClient().send(post(server.url() + "/api/x", "{}"));
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(HttpClient, KeepsOnlyTheStartOfAnOverlongBody) {
  FakeTorvelServer server;
  server.push("GET", "/big", FakeAnswer::text(500, std::string(5000, 'z')));
  // The second limit is in bytes: of the 5000 sent, 1000 are kept, and body_over_limit tells the
  // caller that the rest is missing.
  HttpClient client({std::chrono::seconds(5), 1000});
  HttpRequest get;
  get.url = server.url() + "/big";
  HttpResponse r = client.send(get);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.size(), 1000u);
  EXPECT_TRUE(r.body_over_limit);
}

TEST(HttpClient, MissingAnswersAreTransportFailuresThatNameWhatHappened) {
  FakeTorvelServer server;
  HttpClient quick({std::chrono::milliseconds(300)});
  const std::string url = server.url() + "/api/x";

  server.push("POST", "/api/x", FakeAnswer::with_fault(FakeFault::kStall));
  Error timeout = send_failure(quick, post(url, "{}"));
  EXPECT_TRUE(timeout.has(kTransport) && timeout.has(kTimeout));
  // The connection was already made when the server stalled, so the timeout must not be blamed on
  // connecting.
  EXPECT_FALSE(timeout.has(kConnectPhase));

  server.push("POST", "/api/x", FakeAnswer::with_fault(FakeFault::kCloseWithoutAnswer));
  Error nothing = send_failure(quick, post(url, "{}"));
  EXPECT_TRUE(nothing.has(kTransport));
  EXPECT_NE(nothing.format_chain().find("request to " + url + " failed"), std::string::npos);

  server.push("POST", "/api/x", FakeAnswer::with_fault(FakeFault::kResetAfterHeaders));
  // The large body keeps the client writing when the reset arrives. Whether a read or a write
  // notices it first decides between ECONNRESET and EPIPE, so both are accepted.
  Error reset = send_failure(HttpClient(), post(url, std::string(4 * 1024 * 1024, 'x')));
  EXPECT_TRUE(reset.has(kTransport));
  EXPECT_TRUE(reset.os_error() == ECONNRESET || reset.os_error() == EPIPE) << reset.format_chain();

  for (const Error* e : {&timeout, &nothing, &reset}) {
    EXPECT_EQ(e->format_chain().find("secret-token"), std::string::npos);
  }
}

TEST(HttpClient, RefusedConnectionFailsInTheConnectPhase) {
  std::string url;
  {
    // Leaving this block destroys the server, which leaves a URL whose port nothing listens on.
    FakeTorvelServer gone;
    url = gone.url() + "/api/x";
  }
  Error refused = send_failure(HttpClient(), post(url, "{}"));
  EXPECT_TRUE(refused.has(kTransport) && refused.has(kConnectPhase));
  EXPECT_EQ(refused.os_error(), ECONNREFUSED);

  Error bad_scheme = send_failure(HttpClient(), post("file:///etc/passwd", "{}"));
  EXPECT_TRUE(bad_scheme.has(kTransport));
}

TEST(HttpClient, WithoutATimeLimitAStalledCallEndsOnItsStopRequest) {
  FakeTorvelServer server;
  server.push("POST", "/api/x", FakeAnswer::with_fault(FakeFault::kStall));
  // Zero means no time limit, so the stop token is what has to end this call.
  HttpClient unlimited({std::chrono::nanoseconds::zero()});
  std::stop_source stop;
  HttpRequest request = post(server.url() + "/api/x", "{}");
  request.cancel = stop.get_token();
  std::thread stopper([&] {
    // Stopping only once the request has arrived, plus a short pause, makes the stop hit a send
    // that is waiting for its answer.
    server.wait_for_requests(1, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  Error cancelled = send_failure(unlimited, request);
  stopper.join();
  EXPECT_TRUE(cancelled.has(kCancelled) && cancelled.has(kTransport)) << cancelled.format_chain();
  EXPECT_FALSE(cancelled.has(kTimeout));
  // Already stopped: no request goes out.
  EXPECT_TRUE(send_failure(unlimited, request).has(kCancelled));
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace torvel::base
