/*
 * Answers folder questions from environment variables first and falls back to the account database
 * or to fixed subfolders of the home. The object behind system_known_folders holds no state, so a
 * changed variable shows in the next call.
 */
#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace torvel::platform {
namespace {

std::optional<Path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so HOME="" still reaches the account's entry in profile().
  if (v == nullptr || *v == '\0') return std::nullopt;
  return Path(v);
}

// XDG variables count only when they hold an absolute path.
std::optional<Path> xdg_dir(const char* name) {
  auto p = env_path(name);
  if (p && p->is_absolute()) return p;
  return std::nullopt;
}

// One field of the running account's entry; none when absent or empty.
std::optional<std::string> account_field(char* passwd::*field) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 bytes serve then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  const char* value = found->*field;
  if (value == nullptr || *value == '\0') return std::nullopt;
  // The field points into buf, so the text must be copied out before buf goes away.
  return std::string(value);
}

class LinuxKnownFolders final : public KnownFolders {
 public:
  std::optional<Path> profile() const override {
    if (auto home = env_path("HOME")) return home;
    // No HOME (a service or a stripped environment): the account's entry.
    if (auto dir = account_field(&passwd::pw_dir)) return Path(*dir);
    return std::nullopt;
  }

  std::optional<Path> roaming_app_data() const override {
    if (auto dir = xdg_dir("XDG_CONFIG_HOME")) return dir;
    if (auto home = profile()) return *home / ".config";
    return std::nullopt;
  }

  std::optional<Path> user_bin() const override {
    // Reads HOME directly instead of calling profile(), because the account's entry must not stand
    // in here.
    auto home = env_path("HOME");
    if (!home || !home->is_absolute()) return std::nullopt;
    return *home / ".local" / "bin";
  }

  std::optional<Path> local_app_data() const override {
    if (auto dir = xdg_dir("XDG_DATA_HOME")) return dir;
    if (auto home = profile()) return *home / ".local" / "share";
    return std::nullopt;
  }

  Path temp() const override {
    // A relative TMPDIR is passed over, since its meaning would change with the working directory.
    if (auto dir = env_path("TMPDIR"); dir && dir->is_absolute()) return *dir;
    return "/tmp";
  }
};

}  // namespace

const KnownFolders& system_known_folders() {
  static const LinuxKnownFolders folders;
  return folders;
}

std::optional<std::string> account_name() { return account_field(&passwd::pw_name); }

}  // namespace torvel::platform
