#pragma once
// Temporary folders and environment changes that undo themselves.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace torvel::test {

// A fresh folder under the system's temp folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) one environment variable and restores it at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// HOME and the XDG folders inside a fresh temp folder, TORVEL_DESKTOP_STATE_DIR unset, for
// tests that touch the user's folders.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& home() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// A file at `path` (its folders made) holding `text`, last written at `unix_seconds`.
void put_file(const std::filesystem::path& path, const std::string& text, std::int64_t unix_seconds);

// A two-line shell script at `path` (its folders made) with the given permissions.
void make_script(const std::filesystem::path& path, std::filesystem::perms mode);

}  // namespace torvel::test
