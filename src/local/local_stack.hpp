#pragma once
// The local server stack's shared context: its status, the progress of the running or last
// action, the output log, the slots that hand the admin account and the one-time sign-in between
// the pages and the start sequence, the port, and the thread that runs the actions. Each part has
// its own lock, held only for a short copy or update and never together with another.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "local/bundle.hpp"
#include "local/docker_search.hpp"

namespace torvel::local {

// Declaration order matters: pages compare and display statuses in this order.
enum class LocalStackState { kNotStarted, kNoDocker, kDockerNotRunning, kWorking, kReady, kStopped, kFailed };

struct LocalStackStatus {
  LocalStackState state = LocalStackState::kNotStarted;
  std::string text;  // DockerNotRunning, Working and Failed carry a text

  static LocalStackStatus not_started() { return {}; }
  static LocalStackStatus with(LocalStackState s, std::string t = {}) { return {s, std::move(t)}; }
  bool operator==(const LocalStackStatus&) const = default;

  // The variant's name, and for the three with a text that text quoted with escapes:
  // `Failed("Stopping failed: …")`. The output log's record of how an action ended.
  std::string debug_text() const;
};

// The steps of the actions, numbered as the pages show them.
enum class LocalStep : std::uint8_t {
  kCheckDocker = 0,
  kDeleteData = 1,
  kStop = 2,
  kPrepare = 3,
  kLoadImages = 4,
  kAdminAccount = 5,
  kStartServices = 6,
  kWaitForServer = 7,
  kSetPassword = 8,
};

struct ImageCount {
  std::uint64_t loaded = 0;
  std::uint64_t total = 0;
  bool operator==(const ImageCount&) const = default;
};

struct LocalProgress {
  std::vector<LocalStep> steps;  // fixed when the action starts
  std::size_t current = 0;       // index into steps
  std::chrono::steady_clock::time_point started;
  std::optional<ImageCount> images;  // only while the images load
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

enum class LocalAction { kStart = 0, kStop = 1, kRestart = 2, kReset = 3 };

inline constexpr std::uint16_t kDefaultLocalPort = 8080;
inline constexpr std::size_t kLocalLogLines = 300;

// Thrown inside an action when the stack is shutting down: the action ends without a status.
struct ActionStopped {};

// What the stack takes from the system; tests replace parts of it.
struct LocalStackSystem {
  EnvLookup env = process_env;  // PATH and the home folder of the Docker search
  std::vector<std::filesystem::path> docker_install_dirs = local::docker_install_dirs();
  const base::SteadyClock* clock = &base::steady_clock();
  base::Sleeper* sleeper = nullptr;  // null: real time, cut short by shutdown
  // Starts the Docker engine's desktop application; false when there is none or it did not
  // start. Linux has no such starter, so a Docker that does not answer is not running.
  std::function<bool()> start_docker_desktop{};
};

class LocalStack {
 public:
  LocalStack(std::filesystem::path stack_dir, std::string server_image, std::uint16_t port,
             std::function<void(std::uint16_t)> on_local_port_changed = {},
             std::optional<DeliveredImages> delivered_images = std::nullopt, LocalStackSystem system = {});
  ~LocalStack();  // shutdown()
  LocalStack(const LocalStack&) = delete;
  LocalStack& operator=(const LocalStack&) = delete;

  const std::filesystem::path& stack_dir() const { return stack_dir_; }
  const std::string& server_image() const { return server_image_; }
  // The images archive shipped with the application and its manifest, when there is one.
  const std::optional<DeliveredImages>& delivered_images() const { return delivered_images_; }
  const LocalStackSystem& system() const { return system_; }

  LocalStackStatus status() const;
  void set_status(LocalStackStatus s);
  // Runs `f` on the status under its lock (for check-and-set decisions).
  template <class F>
  auto with_status(F&& f) {
    std::lock_guard lock(status_mutex_);
    return f(status_);
  }

  std::optional<LocalProgress> progress() const;
  template <class F>
  auto with_progress(F&& f) {
    std::lock_guard lock(progress_mutex_);
    return f(progress_);
  }

  // Writes "[torvel-desktop] local: {line}" to standard error, then appends the line to the
  // output log, dropping the oldest beyond 300.
  void push_log(std::string_view line);
  std::vector<std::string> log_lines() const;

  std::uint16_t port() const;
  // Sets the port under its lock, then tells the settings when it changed.
  void set_port(std::uint16_t port);

  template <class F>
  auto with_pending_signin(F&& f) {
    std::lock_guard lock(signin_mutex_);
    return f(pending_signin_);
  }
  std::optional<PendingLocalSignin> take_pending_signin();
  void set_pending_signin(std::optional<PendingLocalSignin> s);

  std::optional<PendingAdminAccount> pending_account() const;
  void set_pending_account(std::optional<PendingAdminAccount> a);

  std::chrono::steady_clock::time_point now() const { return system_.clock->now(); }
  // Waits `d`; throws ActionStopped when the stack shuts down first.
  void sleep_for(std::chrono::nanoseconds d);
  std::stop_token stop_token() const { return stop_.get_token(); }

  // Runs `job` on the stack's action thread (after the previous job's end); false once the
  // stack shuts down.
  bool launch(std::function<void()> job);
  // Stops the running action (its child is killed, its waits end) and joins its thread.
  void shutdown();

 private:
  std::filesystem::path stack_dir_;
  std::string server_image_;
  std::optional<DeliveredImages> delivered_images_;
  std::function<void(std::uint16_t)> on_local_port_changed_;
  LocalStackSystem system_;

  mutable std::mutex status_mutex_;
  LocalStackStatus status_;
  mutable std::mutex progress_mutex_;
  std::optional<LocalProgress> progress_;
  mutable std::mutex log_mutex_;
  std::deque<std::string> log_;
  mutable std::mutex port_mutex_;
  std::uint16_t port_;
  mutable std::mutex signin_mutex_;
  std::optional<PendingLocalSignin> pending_signin_;
  mutable std::mutex account_mutex_;
  std::optional<PendingAdminAccount> pending_account_;

  std::stop_source stop_;
  std::mutex wait_mutex_;
  std::condition_variable_any wait_cv_;
  std::mutex thread_mutex_;
  std::thread action_thread_;
};

}  // namespace torvel::local
