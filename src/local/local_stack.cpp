#include "local/local_stack.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace torvel::local {

std::string LocalStackStatus::debug_text() const {
  const char* name = "";
  switch (state) {
    case LocalStackState::kNotStarted: return "NotStarted";
    case LocalStackState::kNoDocker: return "NoDocker";
    case LocalStackState::kReady: return "Ready";
    case LocalStackState::kStopped: return "Stopped";
    case LocalStackState::kDockerNotRunning: name = "DockerNotRunning"; break;
    case LocalStackState::kWorking: name = "Working"; break;
    case LocalStackState::kFailed: name = "Failed"; break;
  }
  std::string out = std::string(name) + "(\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\")";
}

LocalStack::LocalStack(std::filesystem::path stack_dir, std::string server_image, std::uint16_t port,
                       std::function<void(std::uint16_t)> on_local_port_changed,
                       std::optional<DeliveredImages> delivered_images, LocalStackSystem system)
    : stack_dir_(std::move(stack_dir)),
      server_image_(std::move(server_image)),
      delivered_images_(std::move(delivered_images)),
      on_local_port_changed_(std::move(on_local_port_changed)),
      system_(std::move(system)),
      port_(port) {}

LocalStack::~LocalStack() { shutdown(); }

LocalStackStatus LocalStack::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void LocalStack::set_status(LocalStackStatus s) {
  std::lock_guard lock(status_mutex_);
  status_ = std::move(s);
}

std::optional<LocalProgress> LocalStack::progress() const {
  std::lock_guard lock(progress_mutex_);
  return progress_;
}

void LocalStack::push_log(std::string_view line) {
  // The echo goes out before the lock, so a slow standard error never holds up the pages.
  std::string echo = "[torvel-desktop] local: ";
  echo.append(line);
  echo += '\n';
  std::fwrite(echo.data(), 1, echo.size(), stderr);
  std::lock_guard lock(log_mutex_);
  if (log_.size() >= kLocalLogLines) log_.pop_front();
  log_.emplace_back(line);
}

std::vector<std::string> LocalStack::log_lines() const {
  std::lock_guard lock(log_mutex_);
  return {log_.begin(), log_.end()};
}

std::uint16_t LocalStack::port() const {
  std::lock_guard lock(port_mutex_);
  return port_;
}

void LocalStack::set_port(std::uint16_t port) {
  {
    std::lock_guard lock(port_mutex_);
    if (port_ == port) return;
    port_ = port;
  }
  if (on_local_port_changed_) on_local_port_changed_(port);
}

std::optional<PendingLocalSignin> LocalStack::take_pending_signin() {
  std::lock_guard lock(signin_mutex_);
  return std::exchange(pending_signin_, std::nullopt);
}

void LocalStack::set_pending_signin(std::optional<PendingLocalSignin> s) {
  std::lock_guard lock(signin_mutex_);
  pending_signin_ = std::move(s);
}

std::optional<PendingAdminAccount> LocalStack::pending_account() const {
  std::lock_guard lock(account_mutex_);
  return pending_account_;
}

void LocalStack::set_pending_account(std::optional<PendingAdminAccount> a) {
  std::lock_guard lock(account_mutex_);
  pending_account_ = std::move(a);
}

void LocalStack::sleep_for(std::chrono::nanoseconds d) {
  auto stop = stop_.get_token();
  if (system_.sleeper != nullptr) {
    system_.sleeper->sleep_for(d);
  } else {
    std::unique_lock lock(wait_mutex_);
    wait_cv_.wait_for(lock, stop, d, [] { return false; });
  }
  if (stop.stop_requested()) throw ActionStopped{};
}

bool LocalStack::launch(std::function<void()> job) {
  std::lock_guard lock(thread_mutex_);
  if (stop_.stop_requested()) return false;
  // The previous action has set its final status, so its thread is ending.
  if (action_thread_.joinable()) action_thread_.join();
  action_thread_ = std::thread(std::move(job));
  return true;
}

void LocalStack::shutdown() {
  stop_.request_stop();
  std::lock_guard lock(thread_mutex_);
  if (action_thread_.joinable()) action_thread_.join();
}

}  // namespace torvel::local
