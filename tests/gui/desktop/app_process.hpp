#pragma once
// The application started as a user would start it on the private X server.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "x_session.hpp"

namespace torvel::test {

// Starts `exe` with the environment of `app_env` (HOME and the XDG folders inside `home`, on
// `display`), with `path` as PATH; its output goes to `{home}/app.log`.
pid_t launch_app(const std::filesystem::path& exe, const std::filesystem::path& home, const std::string& display,
                 const std::string& path = "/usr/bin:/bin");

// A test that runs the application built next to it on its own X server, in a temp HOME: skipped
// where Xvfb or the shell module (WebKitGTK) is missing; the application is stopped at the end.
class AppOnXServer : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  TempDir home_;
  std::unique_ptr<XSession> x_;
  pid_t app_ = -1;
};

}  // namespace torvel::test
