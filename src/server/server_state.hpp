#pragma once
// The loopback HTTP server's shared state. Every member is a shared object, so a copy of
// `ServerState` is a handle to the same objects.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "base/url.hpp"
#include "server/http_message.hpp"
#include "server/problem_log.hpp"
#include "server/ui_assets.hpp"

namespace torvel::local {
class LocalStack;
}
namespace torvel::uninstall {
struct DataFolders;
}

namespace torvel::platform {
class AppLocation;
}

namespace torvel::server {

class HttpClient;
class IoRuntime;
struct CodingAgentsState;

template <class T>
class RwLocked {
 public:
  RwLocked() = default;
  explicit RwLocked(T value) : value_(std::move(value)) {}
  T read() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(value_);
  }
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mutex_);
    return f(value_);
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

// Filled by its first reader; readers that arrive meanwhile wait for that fill.
template <class T>
class SetOnce {
 public:
  template <class F>
  const T& get(F&& init) {
    std::call_once(flag_, [&] { value_.emplace(init()); });
    return *value_;
  }

 private:
  std::once_flag flag_;
  std::optional<T> value_;
};

struct ActiveServer {
  struct None {};
  struct Local {};
  std::variant<None, Local, base::Url> value;

  static ActiveServer none() { return {None{}}; }
  static ActiveServer local() { return {Local{}}; }
  static ActiveServer remote(base::Url url) { return {std::move(url)}; }
  bool is_none() const { return std::holds_alternative<None>(value); }
  bool is_local() const { return std::holds_alternative<Local>(value); }
  const base::Url* url() const { return std::get_if<base::Url>(&value); }
};

struct VerifiedServer {
  std::string url;  // serialised URL that passed the check
  std::chrono::steady_clock::time_point checked_at;
};

// The last passed server check, with the monotonic clock it is judged by (injectable in tests).
struct VerifiedServerSlot {
  std::mutex mutex;
  std::optional<VerifiedServer> value;
  const base::SteadyClock* clock = &base::steady_clock();

  std::chrono::steady_clock::time_point now() const { return clock->now(); }

  void clear() {
    std::lock_guard lock(mutex);
    value.reset();
  }
};

struct UninstallContext {
  std::vector<std::filesystem::path> data_dirs;
  std::function<void()> quit;  // ends the app with status 0
  // Only data folders with one of these names are deleted (the identifier and its legacy one).
  std::vector<std::string> data_dir_names;
  // Called when an uninstall is confirmed: from then on the app writes nothing into its data folders.
  std::function<void()> stop_writing_data;
  // Given the data folders once the steps deleted them, to delete them again when the app's web
  // engine has ended: it may have written there in between.
  std::function<void(const uninstall::DataFolders&)> delete_after_exit;
  const platform::AppLocation* location = nullptr;  // none: the running program
  base::Sleeper* quit_sleeper = nullptr;            // none: real time
};

struct CliTool {
  std::optional<std::filesystem::path> resource_path;
};

using ServersChanged = std::function<void(const std::vector<base::Url>&, const ActiveServer&)>;

struct RoutePattern {
  struct Segment {
    std::string literal;
    bool wildcard = false;
  };
  std::vector<Segment> segments;
};

struct ServerState {
  std::shared_ptr<const UiAssets> ui_assets;
  std::shared_ptr<RwLocked<ActiveServer>> active_server;
  std::shared_ptr<RwLocked<std::vector<base::Url>>> servers;
  std::shared_ptr<local::LocalStack> local_stack;          // optional
  std::shared_ptr<CodingAgentsState> coding_agents;        // optional
  std::shared_ptr<UninstallContext> uninstall;             // optional
  std::shared_ptr<CliTool> cli_tool;                       // optional
  std::shared_ptr<RwLocked<std::string>> app_origin;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<const ServersChanged> servers_changed;
  std::shared_ptr<SetOnce<std::string>> csp;
  std::shared_ptr<SetOnce<std::vector<RoutePattern>>> ui_routes;
  std::shared_ptr<SetOnce<std::optional<std::string>>> index_html;
  std::shared_ptr<VerifiedServerSlot> verified_server;
  std::shared_ptr<ProblemLog> problems;
};

// Builds the state with the HTTP client on `runtime`; throws "HTTP client" when that fails.
ServerState new_server_state(IoRuntime& runtime, std::shared_ptr<const UiAssets> ui_assets,
                             ServersChanged servers_changed);
inline ServerState clone_server_state(const ServerState& state) { return state; }

ActiveServer read_active_server(const ServerState& state);
std::optional<base::Url> forward_target(const ServerState& state);
bool is_local_active(const ServerState& state);
std::string read_app_address(const ServerState& state);
bool is_same_origin(const ServerState& state, const Headers& headers);
// The Host guard's decision: the first Host header names this listener exactly.
bool host_allowed(const ServerState& state, const Headers& headers);
Response misdirected_response();
Response foreign_origin_response();

// "http://127.0.0.1:{port}/" of the local stack.
base::Url local_stack_url(const local::LocalStack& stack);

}  // namespace torvel::server
