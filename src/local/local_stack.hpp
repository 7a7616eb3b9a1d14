#pragma once
// The local server stack's shared context: what the loopback pages and the fallback read.
// The stack's actions (Docker, compose, account set-up) fill and change it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "local/bundle.hpp"

namespace torvel::local {

// Declaration order matters: pages compare and display statuses in this order.
enum class LocalStackState { kNotStarted, kNoDocker, kDockerNotRunning, kWorking, kReady, kStopped, kFailed };

struct LocalStackStatus {
  LocalStackState state = LocalStackState::kNotStarted;
  std::string text;  // DockerNotRunning, Working and Failed carry a text

  static LocalStackStatus not_started() { return {}; }
  static LocalStackStatus with(LocalStackState s, std::string t = {}) { return {s, std::move(t)}; }
  bool operator==(const LocalStackStatus&) const = default;
};

struct PendingLocalSignin {
  std::string nonce;                 // 32 lowercase hex digits
  std::optional<std::string> token;  // the local server's sign-in token
  std::uint64_t max_age = 86400;     // seconds
  std::chrono::steady_clock::time_point created;
};

struct PendingAdminAccount {
  std::string username;
  std::string password;
};

inline constexpr std::uint16_t kDefaultLocalPort = 8080;

class LocalStack {
 public:
  LocalStack(std::filesystem::path stack_dir, std::string server_image, std::uint16_t port,
             std::function<void(std::uint16_t)> on_local_port_changed = {},
             std::optional<DeliveredImages> delivered_images = std::nullopt)
      : stack_dir_(std::move(stack_dir)),
        server_image_(std::move(server_image)),
        delivered_images_(std::move(delivered_images)),
        on_local_port_changed_(std::move(on_local_port_changed)),
        port_(port) {}

  const std::filesystem::path& stack_dir() const { return stack_dir_; }
  const std::string& server_image() const { return server_image_; }
  // The images archive shipped with the application and its manifest, when there is one.
  const std::optional<DeliveredImages>& delivered_images() const { return delivered_images_; }

  LocalStackStatus status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
  }
  void set_status(LocalStackStatus s) {
    std::lock_guard lock(status_mutex_);
    status_ = std::move(s);
  }
  // Runs `f` on the status under its lock (for check-and-set decisions).
  template <class F>
  auto with_status(F&& f) {
    std::lock_guard lock(status_mutex_);
    return f(status_);
  }

  std::uint16_t port() const {
    std::lock_guard lock(port_mutex_);
    return port_;
  }
  void set_port(std::uint16_t port) {
    {
      std::lock_guard lock(port_mutex_);
      if (port_ == port) return;
      port_ = port;
    }
    if (on_local_port_changed_) on_local_port_changed_(port);
  }

  std::optional<PendingLocalSignin> take_pending_signin() { return pending_signin_.take(); }
  void set_pending_signin(PendingLocalSignin s) { pending_signin_.set(std::move(s)); }

  std::optional<PendingAdminAccount> take_pending_account() { return pending_account_.take(); }
  void set_pending_account(PendingAdminAccount a) { pending_account_.set(std::move(a)); }

 private:
  std::filesystem::path stack_dir_;
  std::string server_image_;
  std::optional<DeliveredImages> delivered_images_;
  std::function<void(std::uint16_t)> on_local_port_changed_;

  mutable std::mutex status_mutex_;
  LocalStackStatus status_;
  mutable std::mutex port_mutex_;
  std::uint16_t port_;
  // A value handed from one thread to another, taken at most once.
  template <class T>
  class Slot {
   public:
    std::optional<T> take() {
      std::lock_guard lock(mutex_);
      return std::exchange(value_, std::nullopt);
    }
    void set(T value) {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
    }

   private:
    std::mutex mutex_;
    std::optional<T> value_;
  };
  Slot<PendingLocalSignin> pending_signin_;
  Slot<PendingAdminAccount> pending_account_;
};

}  // namespace torvel::local

namespace torvel::local {

enum class LocalAction { kStart = 0, kStop = 1, kRestart = 2, kReset = 3 };

// Starts an action on the stack unless one is running; answers whether it started.
bool start_local_action(LocalStack& stack, LocalAction action);

}  // namespace torvel::local
