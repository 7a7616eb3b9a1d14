#pragma once
// The application started as a user would start it on the private X server.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace torvel::test {

// Starts `exe` with HOME and the XDG folders inside `home`, on `display`, with `path` as PATH;
// its output goes to `{home}/app.log`. The web engine's sandbox is off (tests run as root).
pid_t launch_app(const std::filesystem::path& exe, const std::filesystem::path& home, const std::string& display,
                 const std::string& path = "/usr/bin:/bin");

// Polls `done` every 20 ms; its last answer after `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace torvel::test
