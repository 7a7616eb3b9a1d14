#pragma once
// A batch server on loopback that takes every event of a batch it has not seen and answers
// {"results":[{"event_id":..., "status":"accepted"}, ...]} ("duplicate" for one seen before),
// reading the ids with simdjson's on-demand parser: faster than any client it is measured against.

#include <algorithm>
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

  // Reads the head with Beast and the body itself in one buffer of its announced length: Beast's
  // own body reading goes 64 KiB at a time, through a second copy.
  boost::asio::awaitable<void> session(tcp::socket socket) {
    namespace http = boost::beast::http;
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    boost::beast::flat_buffer buffer;
    simdjson::ondemand::parser parser;
    std::string body;
    for (;;) {
      http::request_parser<http::empty_body> head;
      head.body_limit(64u << 20);
      auto [ec, n] = co_await http::async_read_header(socket, buffer, head, as_tuple(use_awaitable));
      if (ec) co_return;
      const std::size_t length = head.content_length().value_or(0);
      const std::size_t buffered = std::min(length, buffer.size());
      body.resize(length + simdjson::SIMDJSON_PADDING);
      boost::asio::buffer_copy(boost::asio::buffer(body.data(), buffered), buffer.data());
      buffer.consume(buffered);
      if (length > buffered) {
        auto [rec, rn] = co_await boost::asio::async_read(
            socket, boost::asio::buffer(body.data() + buffered, length - buffered), as_tuple(use_awaitable));
        if (rec) co_return;
      }
      const auto& req = head.get();
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      if (req.method() == http::verb::post && req.target() == kBatchRoute) {
        res.body() = answer(parser, std::string_view(body.data(), length), body.size());
      } else {
        res.result(http::status::not_found);
        res.body() = R"({"message":"not found"})";
      }
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(socket, res, as_tuple(use_awaitable));
      if (wec || !res.keep_alive()) co_return;
    }
  }

  // The ids alone are read; the rest of each event is skipped over.
  std::string answer(simdjson::ondemand::parser& parser, std::string_view body, std::size_t capacity) {
    std::string out = R"({"results":[)";
    simdjson::ondemand::document doc;
    simdjson::ondemand::array events;
    if (parser.iterate(simdjson::padded_string_view(body, capacity)).get(doc) || doc["events"].get_array().get(events)) {
      return R"({"results":[]})";
    }
    std::lock_guard lock(mu_);
    for (auto item : events) {
      simdjson::ondemand::object e;
      std::string_view id;
      if (item.get_object().get(e) || e["event_id"].get_string().get(id)) id = "";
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
