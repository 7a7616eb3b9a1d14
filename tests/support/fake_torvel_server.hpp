#pragma once
// A stand-in Torvel server for tests: plain HTTP on 127.0.0.1 at an ephemeral port, keep-alive,
// no body limit. Answers come from a scripted queue per route (method + path, query ignored);
// when a route's queue is empty, the event batch route accepts every new event id and answers
// "duplicate" for one it has seen, and every other route answers 404. Every request is logged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace torvel::testing {

inline constexpr const char* kEventBatchRoute = "/api/telemetry/coding-agent/events/batch";

struct FakeRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::optional<std::string> authorization;    // absent when the header was not sent
  std::optional<std::string> content_type;
  std::string body;                            // what was read of it (all of it unless a fault cut it short)
  std::vector<std::pair<std::string, std::string>> headers;  // every header, in order
};

enum class FakeFault {
  kNone,
  kDelay,               // decide the answer (the default one takes the events), send it after `delay`
  kStall,               // read the request and never answer (until the server stops)
  kResetAfterHeaders,   // read the headers, then reset the connection without reading the body
  kCloseWithoutAnswer,  // read the whole request, then close the connection without an answer
  kPartialBodyThen413,  // read `partial_body_bytes` of the body, answer 413, then close
};

// An answer, or a fault in place of one. Status 0 means "what the route answers by default"
// (for instance after a delay).
struct FakeAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  FakeFault fault = FakeFault::kNone;
  std::chrono::milliseconds delay{0};
  std::size_t partial_body_bytes = 64 * 1024;

  // An answer with Content-Type application/json.
  static FakeAnswer json(unsigned status, std::string body);
  static FakeAnswer text(unsigned status, std::string body);
  static FakeAnswer with_fault(FakeFault fault);  // status 0; 413 for kPartialBodyThen413
  static FakeAnswer delayed(std::chrono::milliseconds delay);
  FakeAnswer&& header(std::string name, std::string value) &&;
};

// A certificate chain and its key (PEM files) for serving https.
struct FakeTls {
  std::string cert_chain_file;
  std::string key_file;
};

class FakeTorvelServer {
 public:
  FakeTorvelServer();  // listening and serving on return
  // Serves https with the certificate; `port` 0 takes an ephemeral one. Throws when it cannot bind.
  explicit FakeTorvelServer(const FakeTls& tls, std::uint16_t port = 0);
  // On a given port of 127.0.0.1, for peers built with a fixed address; throws when it is taken.
  explicit FakeTorvelServer(std::uint16_t port);
  ~FakeTorvelServer();
  FakeTorvelServer(const FakeTorvelServer&) = delete;
  FakeTorvelServer& operator=(const FakeTorvelServer&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:<port>" ("https://..." with TLS)

  // Appends an answer to the scripted queue of `method` + `path`; each request takes the next one.
  void push(const std::string& method, const std::string& path, FakeAnswer answer);
  // Answers every request of the route that finds its queue empty; replaces the built-in default.
  void set_handler(const std::string& method, const std::string& path,
                   std::function<FakeAnswer(const FakeRequest&)> handler);

  std::vector<FakeRequest> requests() const;
  std::size_t request_count() const;
  // Event ids the built-in batch handler has accepted, in order of arrival.
  std::vector<std::string> accepted_event_ids() const;
  // Event ids of every batch that arrived, answered or not, repeats included, in order.
  std::vector<std::string> received_event_ids() const;
  // Waits until `count` requests have arrived; false after `timeout`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvel::testing
