#pragma once
// The user's standard folders. Kept free of any one system's terms: the Linux implementation
// follows the XDG base-directory rules, another system plugs in its own.

#include <filesystem>
#include <optional>
#include <string>

namespace torvel::platform {

using Path = std::filesystem::path;

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // The user's home (profile) folder.
  virtual std::optional<Path> profile() const = 0;
  // Per-user settings and data that follow the user (Linux: $XDG_CONFIG_HOME or ~/.config).
  virtual std::optional<Path> roaming_app_data() const = 0;
  // Per-user data kept on this computer (Linux: $XDG_DATA_HOME or ~/.local/share).
  virtual std::optional<Path> local_app_data() const = 0;
  // The folder for temporary files.
  virtual Path temp() const = 0;
  // Per-user programs on the user's PATH (Linux: ~/.local/bin); none without an absolute HOME.
  virtual std::optional<Path> user_bin() const = 0;
};

// The running system's folders, read from the environment on every call.
const KnownFolders& system_known_folders();

// The running account's login name; none when the system has no entry for it.
std::optional<std::string> account_name();

// Fixed answers for tests.
class FakeKnownFolders : public KnownFolders {
 public:
  std::optional<Path> profile_dir;
  std::optional<Path> roaming_dir;
  std::optional<Path> local_dir;
  Path temp_dir = "/tmp";
  std::optional<Path> user_bin_dir;

  std::optional<Path> profile() const override { return profile_dir; }
  std::optional<Path> roaming_app_data() const override { return roaming_dir; }
  std::optional<Path> local_app_data() const override { return local_dir; }
  Path temp() const override { return temp_dir; }
  std::optional<Path> user_bin() const override { return user_bin_dir; }
};

}  // namespace torvel::platform
