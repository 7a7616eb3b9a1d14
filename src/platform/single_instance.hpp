#pragma once
// One running desktop instance per user: the first launch holds a lock file and listens on a Unix
// socket beside it; a later launch hands its arguments and working directory over that socket
// and ends. Both sides check that the peer runs as the same user.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace torvel::platform {

struct LaunchRequest {
  std::vector<std::string> args;
  std::string cwd;
  friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};

// `$XDG_RUNTIME_DIR` when it is an absolute directory of this user, else the folder "instance"
// under `app_data_dir` (created owner-only by `acquire`).
std::filesystem::path single_instance_dir(const std::filesystem::path& app_data_dir);

class SingleInstanceGuard {
 public:
  using Handler = std::function<void(LaunchRequest)>;

  // Becomes the running instance and returns its guard; `on_second_launch` then runs on the
  // guard's own thread for every later launch. When another instance runs, hands `self` to it
  // and returns null: the caller ends. Throws base::Error when the folder cannot be used or the
  // running instance does not take the launch within `wait`.
  static std::unique_ptr<SingleInstanceGuard> acquire(const std::filesystem::path& dir, const std::string& app_id,
                                                      const LaunchRequest& self, Handler on_second_launch,
                                                      std::chrono::milliseconds wait = std::chrono::seconds(5));

  ~SingleInstanceGuard();  // stops listening, removes the socket, releases the lock
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  struct State;

 private:
  explicit SingleInstanceGuard(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace torvel::platform
