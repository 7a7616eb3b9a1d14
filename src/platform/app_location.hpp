#pragma once
// Where the running program and the files shipped with it lie.

#include <filesystem>

namespace torvel::platform {

using Path = std::filesystem::path;

class AppLocation {
 public:
  virtual ~AppLocation() = default;
  // Absolute path of the running executable. Error when the system cannot tell.
  virtual Path current_exe() const = 0;
  // The folder of files shipped beside the executable (the command-line tool, image bundles).
  virtual Path resource_dir() const = 0;
};

// The running program.
const AppLocation& system_app_location();

// The resource folder for an executable at `exe`: `<exe dir>/resources` when that is a folder,
// else `<prefix>/share/torvel-desktop` for an executable installed as `<prefix>/bin/...`,
// else `<exe dir>/resources`.
Path resource_dir_for(const Path& exe);

// Fixed answers for tests.
class FakeAppLocation : public AppLocation {
 public:
  Path exe = "/opt/torvel/torvel-desktop";
  Path resources = "/opt/torvel/resources";

  Path current_exe() const override { return exe; }
  Path resource_dir() const override { return resources; }
};

}  // namespace torvel::platform
