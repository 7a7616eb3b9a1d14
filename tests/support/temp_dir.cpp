/*
 * Gives tests a private folder, environment and home that are put back by destructors. TempHome
 * builds on the other two types: it points the user's folder variables into its own TempDir
 * through a list of ScopedEnv objects. That list is declared after the folder, so the environment
 * is restored before the folder is deleted.
 */
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace torvel::test {

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so the string must be writable and holds the real
  // name afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "torvel-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Canonical, so tests can compare with paths the code derives (/proc/self/exe and the like).
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate getenv's pointer. An empty old_ means
  // the variable was unset, which differs from an empty value.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempHome::TempHome() {
  const auto& h = dir_.path();
  auto set = [&](const char* name, const std::optional<std::string>& v) {
    env_.push_back(std::make_unique<ScopedEnv>(name, v));
  };
  std::filesystem::create_directories(h / "run");
  ::chmod((h / "run").c_str(), 0700);
  set("HOME", h.string());
  set("XDG_CONFIG_HOME", (h / ".config").string());
  set("XDG_DATA_HOME", (h / ".local" / "share").string());
  set("XDG_CACHE_HOME", (h / ".cache").string());
  set("XDG_STATE_HOME", (h / ".local" / "state").string());
  set("XDG_RUNTIME_DIR", (h / "run").string());
  set("TORVEL_DESKTOP_STATE_DIR", std::nullopt);
}

void put_file(const std::filesystem::path& path, const std::string& text, std::int64_t unix_seconds) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  // The temporary stream above is already closed here; a later flush would overwrite this time.
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix_seconds))));
}

void make_script(const std::filesystem::path& path, std::filesystem::perms mode) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  std::filesystem::permissions(path, mode);
}

}  // namespace torvel::test
