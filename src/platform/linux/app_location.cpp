/*
 * Finds the running program through the kernel's /proc/self/exe link and works out the resource
 * folder from where that program lies.
 */
#include "platform/app_location.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"

namespace torvel::platform {
namespace {

class LinuxAppLocation final : public AppLocation {
 public:
  Path current_exe() const override {
    std::string buf(256, '\0');
    for (;;) {
      // readlink cuts a long path silently and adds no terminator, so a full buffer counts as cut:
      // 255 bytes fit in 256, while 256 bytes bring another try with 512.
      ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
      if (n < 0) throw base::Error::from_errno("failed to find the current executable", errno);
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        return Path(buf);
      }
      buf.resize(buf.size() * 2);
    }
  }

  Path resource_dir() const override { return resource_dir_for(current_exe()); }
};

}  // namespace

const AppLocation& system_app_location() {
  static const LinuxAppLocation location;
  return location;
}

Path resource_dir_for(const Path& exe) {
  const Path dir = exe.parent_path();
  Path beside = dir / "resources";
  if (base::entry_kind_followed(beside) == base::EntryKind::kDirectory) return beside;
  // An installed /usr/bin/app gives /usr/share/torvel-desktop.
  if (dir.filename() == "bin") return (dir.parent_path() / "share" / "torvel-desktop").lexically_normal();
  return beside;
}

}  // namespace torvel::platform
