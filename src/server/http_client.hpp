#pragma once
// The application's one streaming HTTP client: pooled connections, TLS with the system trust
// store, no redirects, a 10 s connect limit and no overall limit unless a call sets one.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "base/url.hpp"

namespace torvel::server {

class IoRuntime;

class HttpClient {
 public:
  static constexpr std::chrono::seconds kConnectLimit{10};

  static std::shared_ptr<HttpClient> create(IoRuntime& runtime);
  ~HttpClient();

  struct StatusResult {
    std::optional<unsigned> status;   // set when an answer's head arrived
    std::optional<base::Error> error; // set otherwise
  };
  // GET `url` with no headers but Host, within `limit` for the whole exchange; only the
  // answer's status is read. `done` runs on a run-time thread.
  void get_status(const base::Url& url, std::chrono::milliseconds limit, std::function<void(StatusResult)> done);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvel::server
