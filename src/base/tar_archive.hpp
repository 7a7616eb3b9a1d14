#pragma once
// Reading gzip-compressed tar archives (ustar with pax extended headers) and unpacking them
// into a new folder. Only files and folders are taken: absolute names, ".." and links of any
// kind are refused, and modes are 0755 (any execute bit) or 0644; folders 0755.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvel::base {

// A stream of bytes read in pieces; returns 0 at its end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(char* out, std::size_t size) = 0;
};

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : rest_(bytes) {}
  std::size_t read(char* out, std::size_t size) override;

 private:
  std::string_view rest_;
};

// The gzip-decompressed bytes of another source. A stream that ends before the gzip trailer,
// or a corrupt one, throws Error.
class GunzipSource : public ByteSource {
 public:
  explicit GunzipSource(ByteSource& compressed);
  ~GunzipSource() override;
  std::size_t read(char* out, std::size_t size) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A file read from its descriptor (not owned).
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::size_t read(char* out, std::size_t size) override;

 private:
  int fd_;
};

struct TarEntry {
  enum class Kind { kFile, kFolder };
  Kind kind = Kind::kFile;
  std::string name;  // relative, "/"-separated, no ".", ".." or empty segments, no trailing "/"
  std::uint64_t size = 0;
  bool executable = false;
};

// Reads entries in order. Throws Error on a malformed, truncated or refused entry.
class TarReader {
 public:
  explicit TarReader(ByteSource& source) : source_(source) {}
  // The next entry, or nothing at the archive's end marker. The data of the previous entry that
  // was not read is skipped.
  std::optional<TarEntry> next();
  // Reads up to `size` bytes of the current entry's data; 0 at its end.
  std::size_t read_data(char* out, std::size_t size);

 private:
  void read_exact(char* out, std::size_t size);
  void skip(std::uint64_t size);
  ByteSource& source_;
  std::uint64_t left_ = 0;     // data bytes of the current entry not yet read
  std::uint64_t padding_ = 0;  // zero bytes up to the next 512-byte block
};

// Unpacks the gzip-compressed tar `archive` into the folder `dest`, which must not exist yet.
// Throws Error on the first refusal; `dest` may then hold part of the archive.
void extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace torvel::base
