#pragma once
// A batch server on loopback that takes every event of a batch it has not seen and answers
// {"results":[{"event_id":..., "status":"accepted"}, ...]} ("duplicate" for one seen before),
// reading the ids with simdjson: faster than any client it is measured against.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <simdjson.h>

namespace torvel::bench {

inline constexpr const char* kBatchRoute = "/api/telemetry/coding-agent/events/batch";

class BatchServer {
  using tcp = boost::asio::ip::tcp;

 public:
  BatchServer() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    boost::asio::co_spawn(io_, listen(), boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BatchServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::size_t accepted() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  void forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
    last_accept_ = {};
  }
  // When the last batch that held a new event was answered.
  std::chrono::steady_clock::time_point last_accept() {
    std::lock_guard lock(mu_);
    return last_accept_;
  }

 private:
  boost::asio::awaitable<void> listen() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      boost::asio::co_spawn(io_, session(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> session(tcp::socket socket) {
    boost::beast::tcp_stream stream(std::move(socket));
    boost::beast::flat_buffer buffer;
    simdjson::dom::parser parser;
    for (;;) {
      boost::beast::http::request_parser<boost::beast::http::string_body> req;
      req.body_limit(64u << 20);
      auto [ec, n] = co_await boost::beast::http::async_read(stream, buffer, req, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      boost::beast::http::response<boost::beast::http::string_body> res{boost::beast::http::status::ok, 11};
      res.set(boost::beast::http::field::content_type, "application/json");
      if (req.get().method() == boost::beast::http::verb::post && req.get().target() == kBatchRoute) {
        res.body() = answer(parser, req.get().body());
      } else {
        res.result(boost::beast::http::status::not_found);
        res.body() = R"({"message":"not found"})";
      }
      res.keep_alive(req.get().keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await boost::beast::http::async_write(stream, res, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (wec || !res.keep_alive()) co_return;
    }
  }

  std::string answer(simdjson::dom::parser& parser, const std::string& body) {
    simdjson::dom::element doc;
    simdjson::dom::array events;
    if (parser.parse(body).get(doc) || doc["events"].get_array().get(events)) return R"({"results":[]})";
    std::string out = R"({"results":[)";
    std::lock_guard lock(mu_);
    for (simdjson::dom::element e : events) {
      std::string_view id;
      if (e["event_id"].get_string().get(id)) id = "";
      const bool fresh = seen_.emplace(id).second;
      if (fresh) last_accept_ = std::chrono::steady_clock::now();
      if (out.back() != '[') out += ',';
      out += R"({"event_id":")";
      out += id;
      out += fresh ? R"(","status":"accepted"})" : R"(","status":"duplicate"})";
    }
    out += "]}";
    return out;
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::unordered_set<std::string> seen_;
  std::chrono::steady_clock::time_point last_accept_{};
};

}  // namespace torvel::bench
