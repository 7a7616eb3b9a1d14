#pragma once
// Records the names of entries created in one folder (inotify), so a test can see files that
// exist only for a moment, such as the temp file of an atomic write.

#include <filesystem>
#include <string>
#include <vector>

namespace torvel::test {

class DirWatch {
 public:
  explicit DirWatch(const std::filesystem::path& dir);
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Names created since the last call, in order.
  std::vector<std::string> created();

 private:
  int fd_ = -1;
};

}  // namespace torvel::test
