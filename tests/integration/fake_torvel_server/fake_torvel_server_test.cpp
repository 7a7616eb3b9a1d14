// The fake Torvel server that other tests lean on: its default answers, scripts, log and faults,
// checked from a real HTTP client (libcurl) over loopback.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "support/fake_torvel_server.hpp"

namespace torvel::testing {
namespace {

// Keeps the transport result apart from the HTTP answer. When no response arrives, `code` holds
// the curl error and `status` stays 0.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  long new_connections = 0;
  std::string body;
};

// One curl handle serves all posts of a client, and curl keeps its connections with the handle.
// Posts through the same client can reuse a connection, while a temporary `Client()` always starts
// with a new one.
class Client {
 public:
  Client() : curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }

  // Passing a null `auth` sends the request without an Authorization header.
  Reply post(const std::string& url, const std::string& body, long timeout_ms = 5000,
             const char* auth = "Authorization: Bearer t0k") {
    Reply r;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
    if (auth != nullptr) headers = curl_slist_append(headers, auth);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    // curl keeps only the pointer and does not copy the body, so `body` must stay alive until the
    // transfer is over. The explicit size keeps curl from measuring it with strlen.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, timeout_ms);
    // "*" turns proxies off for every host, so a proxy set in the environment cannot catch the
    // loopback requests.
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    // The unary plus turns the lambda into a plain function pointer, which a variadic C function
    // needs. Returning the full byte count tells curl that everything was taken; any other count
    // would abort the transfer.
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
    r.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &r.new_connections);
    // curl does not copy the header list, so it may be freed only after the transfer.
    curl_slist_free_all(headers);
    return r;
  }

 private:
  CURL* curl_;
};

// `batch_of({"a"})` gives {"events":[{"event_id":"a","version":1}]}.
std::string batch_of(std::initializer_list<const char*> ids) {
  nlohmann::json events = nlohmann::json::array();
  for (const char* id : ids) events.push_back({{"event_id", id}, {"version", 1}});
  return nlohmann::json{{"events", events}}.dump();
}

// Gives the status of each result in answer order. A body that is not JSON or has no "results"
// throws, which fails the calling test.
std::vector<std::string> statuses(const std::string& body) {
  std::vector<std::string> out;
  const auto doc = nlohmann::json::parse(body);
  for (const auto& r : doc.at("results")) out.push_back(r.at("status"));
  return out;
}

TEST(FakeTorvelServer, AcceptsNewEventsAnswersDuplicatesAndKeepsTheConnection) {
  FakeTorvelServer server;
  Client client;
  const std::string url = server.url() + kEventBatchRoute;

  Reply first = client.post(url, batch_of({"a", "b"}));
  ASSERT_EQ(first.code, CURLE_OK);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(statuses(first.body), (std::vector<std::string>{"accepted", "accepted"}));

  // "b" was in the first batch and comes back as a duplicate, while "c" is new. The accepted list
  // therefore holds "b" once.
  Reply second = client.post(url, batch_of({"b", "c"}));
  EXPECT_EQ(statuses(second.body), (std::vector<std::string>{"duplicate", "accepted"}));
  EXPECT_EQ(second.new_connections, 0) << "keep-alive: the second request reuses the connection";
  EXPECT_EQ(server.accepted_event_ids(), (std::vector<std::string>{"a", "b", "c"}));

  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, kEventBatchRoute);
  EXPECT_EQ(log[0].authorization, "Bearer t0k");
  EXPECT_EQ(log[0].content_type, "application/json; charset=utf-8");
  EXPECT_EQ(log[1].body, batch_of({"b", "c"}));

  // A route without an answer gives 404 but is still logged, which is how the missing
  // Authorization header can be checked.
  Reply unknown = client.post(server.url() + "/api/elsewhere", "{}", 5000, nullptr);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_FALSE(server.requests().back().authorization.has_value());
}

TEST(FakeTorvelServer, ScriptedAnswersGoInOrderPerRouteThenTheDefault) {
  FakeTorvelServer server;
  // The first two posts use up these answers in the order they were pushed, and the third falls
  // through to the default handling.
  server.push("POST", kEventBatchRoute, FakeAnswer::json(503, R"({"message":"busy"})").header("Retry-After", "7"));
  server.push("POST", kEventBatchRoute, FakeAnswer::text(401, " nope "));
  server.set_handler("GET", "/api/me", [](const FakeRequest& r) {
    return FakeAnswer::json(200, R"({"target":")" + r.target + "\"}");
  });
  Client client;
  // The query string does not take part in route matching: the answers pushed for the bare route
  // still apply.
  const std::string url = server.url() + kEventBatchRoute + "?ignored=1";

  EXPECT_EQ(client.post(url, batch_of({"x"})).status, 503);
  Reply unauthorized = client.post(url, batch_of({"x"}));
  EXPECT_EQ(unauthorized.status, 401);
  EXPECT_EQ(unauthorized.body, " nope ");
  EXPECT_EQ(statuses(client.post(url, batch_of({"x"})).body), std::vector<std::string>{"accepted"});
  // "x" was posted three times but counts as accepted, not as a duplicate, because scripted
  // answers bypass the default's record of events.
  EXPECT_EQ(server.accepted_event_ids(), std::vector<std::string>{"x"});
}

TEST(FakeTorvelServer, TakesBodiesOfAnySize) {
  FakeTorvelServer server;
  Client client;
  // 20 MiB. The route is unknown, so the answer is 404, but the server must read and log the whole
  // body first.
  std::string big(20 * 1024 * 1024, 'x');
  // Many small reads under the sanitizers: the limit is about size, not speed.
  Reply r = client.post(server.url() + "/api/blob", big, 30000);
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(server.requests().at(0).body.size(), big.size());
}

// Each request uses a new client, so a connection broken by one fault cannot affect the next. Each
// fault is pushed just before its request and is used up by it.
TEST(FakeTorvelServer, FaultsReachTheClientAsTransportFailures) {
  FakeTorvelServer server;
  const std::string url = server.url() + kEventBatchRoute;
  const std::string big(8 * 1024 * 1024, 'y');

  server.push("POST", kEventBatchRoute, FakeAnswer::with_fault(FakeFault::kCloseWithoutAnswer));
  EXPECT_EQ(Client().post(url, batch_of({"a"})).code, CURLE_GOT_NOTHING);

  server.push("POST", kEventBatchRoute, FakeAnswer::with_fault(FakeFault::kResetAfterHeaders));
  // The body is large enough for the reset to arrive during the upload. Whether curl notices it
  // while sending or while reading depends on timing, so both errors are accepted.
  CURLcode reset = Client().post(url, big).code;
  EXPECT_TRUE(reset == CURLE_SEND_ERROR || reset == CURLE_RECV_ERROR) << curl_easy_strerror(reset);

  server.push("POST", kEventBatchRoute, FakeAnswer::with_fault(FakeFault::kStall));
  auto start = std::chrono::steady_clock::now();
  // The client gives up after 300 ms. The time check below shows that the server really held the
  // request and did not fail it at once.
  EXPECT_EQ(Client().post(url, batch_of({"a"}), 300).code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

  // A delay is not a fault: after 200 ms the default handling still runs and accepts "d".
  server.push("POST", kEventBatchRoute, FakeAnswer::delayed(std::chrono::milliseconds(200)));
  start = std::chrono::steady_clock::now();
  Reply delayed = Client().post(url, batch_of({"d"}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(statuses(delayed.body), std::vector<std::string>{"accepted"});

  server.push("POST", kEventBatchRoute, FakeAnswer::with_fault(FakeFault::kPartialBodyThen413));
  Reply too_large = Client().post(url, big);
  // The server answers while the client is still sending. curl either reads the 413 in time or
  // fails on the closed connection first.
  if (too_large.code == CURLE_OK) {
    EXPECT_EQ(too_large.status, 413);
  } else {
    EXPECT_EQ(too_large.code, CURLE_SEND_ERROR) << curl_easy_strerror(too_large.code);
  }
  // Only the first 65536 bytes of the 8 MiB body were read and logged before the answer.
  EXPECT_EQ(server.requests().back().body.size(), 64u * 1024);

  // The stalled connection does not hold the others up, and nothing leaked into the defaults.
  EXPECT_EQ(server.accepted_event_ids(), std::vector<std::string>{"d"});
}

}  // namespace
}  // namespace torvel::testing
