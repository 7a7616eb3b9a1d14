#pragma once
// A regular file mapped read-only into memory, for checks that need a whole large file at once.

#include <cstddef>
#include <filesystem>

namespace torvel::base {

class MappedFile {
 public:
  // Throws Error ("failed to open {path}" / "failed to read {path}") when the path is not a
  // readable regular file. An empty file maps to no bytes.
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace torvel::base
