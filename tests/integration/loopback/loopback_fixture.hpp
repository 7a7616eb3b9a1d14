/*
 * Runs a real server for each test on a port the system picks, feeding it a small front-end folder
 * written to a temporary directory. SetUp writes the files and then calls restart, which builds
 * the state, attaches parts, binds and starts serving. The request helpers read port_ at call
 * time, so after another restart they reach the new server.
 */
#pragma once
// A loopback server on port 0 over a front-end folder, with a raw-socket client.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>

#include "local/local_stack.hpp"
#include "support/raw_http.hpp"
#include "server/coding_agents_api/signin.hpp"
#include "server/http_server.hpp"
#include "server/io_runtime.hpp"
#include "server/server_choice.hpp"
#include "server/server_state.hpp"
#include "support/temp_dir.hpp"

namespace torvel::server {

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write("index.html", "<html><head><link rel=\"icon\" href=\"/f.ico\"><link href=\"/assets/index-9f.css\" "
                        "rel=\"stylesheet\"></head><body>app</body></html>");
    write("routes.json", R"({"routes":["/","/settings/$tab","/chat"]})");
    write("csp.json", R"({"script-src":["'sha256-abc'"]})");
    write("assets/app-1a2b.js", "console.log(1)");
    write("favicon.ico", "ICO");
    restart({});
  }

  // A fresh state (with `attach` run on it, as set-up attaches its parts) served on a new port
  // with `limits_`.
  void restart(const std::function<void(ServerState&)>& attach) {
    // Replaces the whole state, so anything a test put into the previous one is gone and must be
    // attached again.
    state_ = new_server_state(runtime_, ui_dir_source(ui_.path()),
                              [this](const std::vector<base::Url>& list, const ActiveServer& active) {
                                std::lock_guard lock(mutex_);
                                published_.push_back({list, active});
                              });
    // Parts are attached before the listener exists, so no request can meet a half-built state.
    if (attach) attach(state_);
    auto listener = bind_local_listener(runtime_, 0);
    port_ = listener.port();
    serve_local_http(std::move(listener), state_, limits_);
  }

  void write(const std::string& rel, const std::string& text) {
    auto p = ui_ / rel;
    std::filesystem::create_directories(p.parent_path());
    // Binary mode keeps the bytes as given, and the temporary stream closes at the end of this
    // statement, so the file is complete on return.
    std::ofstream(p, std::ios::binary) << text;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string app() const { return "http://" + host(); }

  // One request with the right Host; `extra` lines are added to the head.
  test::RawAnswer request(const std::string& method, const std::string& target, const std::string& extra = {},
                          const std::string& body = {}) {
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + host();
    // Extra lines are joined with a line break in front and must not end with one.
    if (!extra.empty()) head += "\r\n" + extra;
    if (!body.empty()) head += "\r\nContent-Length: " + std::to_string(body.size());
    return test::raw_request(port_, head, body);
  }

  // The parse result is dereferenced unchecked, so the URL must be valid.
  void use_server(const std::string& url) { set_active_server(state_, ActiveServer::remote(*base::Url::parse(url))); }

  test::TempDir ui_;
  IoRuntime runtime_{2};
  ServerState state_;
  RequestTimeLimits limits_;  // for the next restart
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  // Each publication in order; hold mutex_ while reading it.
  std::vector<std::pair<std::vector<base::Url>, ActiveServer>> published_;
};

}  // namespace torvel::server
