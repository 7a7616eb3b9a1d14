// Tar archives (and gzip streams) from outside: every entry the reader hands out is a relative
// name without "..", empty or "." segments, and reading stops by Error, never by a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/tar_archive.hpp"

using namespace torvel::base;

namespace {

void check_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') __builtin_trap();
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view seg = name.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") __builtin_trap();
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
}

void read_all(ByteSource& source) {
  TarReader reader(source);
  char buf[4096];
  for (int i = 0; i < 1000; ++i) {
    auto entry = reader.next();
    if (!entry) return;
    check_name(entry->name);
    std::uint64_t got = 0;
    while (std::size_t n = reader.read_data(buf, sizeof buf)) got += n;
    if (got != entry->size) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    MemorySource plain(bytes);
    read_all(plain);
  } catch (const Error&) {
  }
  try {
    MemorySource compressed(bytes);
    GunzipSource gz(compressed);
    read_all(gz);
  } catch (const Error&) {
  }
  return 0;
}
