#pragma once
// The application started as a user would start it on the private X server.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "x_session.hpp"

namespace torvel::test {

// Starts `exe` with the environment of `app_env` (HOME and the XDG folders inside `home`, on
// `display`), with `path` as PATH; its output goes to `{home}/app.log`.
pid_t launch_app(const std::filesystem::path& exe, const std::filesystem::path& home, const std::string& display,
                 const std::string& path = "/usr/bin:/bin");

}  // namespace torvel::test
