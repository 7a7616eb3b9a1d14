#pragma once
// The blocking HTTP client for calls to servers (API calls, feeds, downloads, reports).
// Every status comes back as an answer; only a missing answer is an error. It never follows a
// redirect, so a bearer token goes to the URL it was meant for and nowhere else; TLS peers are
// verified; the proxy variables of the environment are honoured.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace torvel::base {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  // A stop request ends the exchange within about a second: an Error flagged kCancelled.
  std::stop_token cancel;

  HttpRequest& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final answer, in order
  std::string body;     // at most the client's body limit
  bool body_over_limit = false;  // the body was longer than the limit; `body` holds its start

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpClientOptions {
  // The whole exchange; zero: no limit (for calls that end only with an answer or a cancel).
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  std::size_t max_body_bytes = 64u * 1024 * 1024;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns the answer, whatever its status. When no answer came, throws
  // an Error flagged kTransport (plus kTimeout for a time-out and kConnectPhase when the
  // connection was never made) whose chain ends in the system's error where there is one.
  // Connections are kept for reuse; calls from several threads take turns.
  HttpResponse send(const HttpRequest& request) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Impl;
  HttpClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvel::base
