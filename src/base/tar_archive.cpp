/*
 * Streams a gzip-compressed tar archive from a descriptor to disk without holding it whole in
 * memory. Bytes are pulled on demand: extraction asks the tar reader, which asks the decompressor,
 * which refills its buffer from the file. The tar reader tracks how much data and padding of the
 * current entry is still unread, so next() can always find the following header; read_data() is
 * called between two next() calls and draws on the same counters. Files and folders are created
 * relative to open folder descriptors, and malformed or refused input ends the run with an
 * exception.
 */
#include "base/tar_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/files.hpp"
#include "base/unique_fd.hpp"

namespace torvel::base {
namespace {

constexpr std::size_t kBlock = 512;
// Upper bound of 1 MiB, checked before a pax header's data is allocated, so a size field alone
// cannot demand a huge buffer.
constexpr std::uint64_t kMaxPaxBytes = 1 << 20;

Error archive_error(const std::string& what) { return Error("the archive " + what); }

// A header field that fills its whole width has no terminating NUL, so the length is bounded by
// the field size.
std::string field(const char* block, std::size_t offset, std::size_t size) {
  const char* p = block + offset;
  return std::string(p, strnlen(p, size));
}

// Reads a numeric header field in either tar form and throws when it is malformed or too large. In
// the octal form, "0000644" followed by a NUL gives 420, which is 0644.
std::uint64_t parse_octal(const char* p, std::size_t size, const char* what) {
  // Base-256 form: the high bit of the first byte is set.
  if (static_cast<unsigned char>(p[0]) & 0x80) {
    // Only 0x80 is accepted as first byte: other values would mean a negative number or bits
    // beyond the bytes read below.
    if (static_cast<unsigned char>(p[0]) != 0x80) throw archive_error(std::string("has a bad ") + what);
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < size; ++i) {
      // Another shift by 8 would push set bits out of the 64-bit value.
      if (v >> 56) throw archive_error(std::string("has a bad ") + what);
      v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
  }
  std::size_t i = 0;
  while (i < size && p[i] == ' ') ++i;
  std::uint64_t v = 0;
  bool digits = false;
  for (; i < size && p[i] >= '0' && p[i] <= '7'; ++i) {
    // Checked before multiplying by 8, so the value cannot wrap around.
    if (v >> 60) throw archive_error(std::string("has a bad ") + what);
    v = v * 8 + static_cast<unsigned>(p[i] - '0');
    digits = true;
  }
  // After the digits only spaces and NULs may follow; anything else means the field is not a
  // number.
  for (; i < size; ++i)
    if (p[i] != ' ' && p[i] != '\0') throw archive_error(std::string("has a bad ") + what);
  if (!digits) throw archive_error(std::string("has a bad ") + what);
  return v;
}

// Sums the header as unsigned bytes, with the eight checksum bytes themselves counted as spaces,
// since the stored sum was computed before it was filled in.
bool checksum_ok(const char* block) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  return parse_octal(block + 148, 8, "header checksum") == sum;
}

// "./a//b/" -> "a/b"; refuses absolute names and "..".
std::string clean_name(std::string_view name) {
  if (name.empty()) throw archive_error("holds an entry without a name");
  if (name.front() == '/') throw archive_error("holds an absolute name: " + std::string(name));
  std::string out;
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view seg = name.substr(0, slash);
    if (seg == "..") throw archive_error("holds a name leaving its folder: " + std::string(name));
    // Empty and "." segments vanish, so "./" comes out as an empty name; next() relies on that to
    // recognise the archive's top folder.
    if (!seg.empty() && seg != ".") {
      if (!out.empty()) out += '/';
      out.append(seg);
    }
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return out;
}

// Values that override the header fields of the entry that follows; an absent one leaves the
// header's own value in force.
struct PaxValues {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
};

// Each record is "length key=value\n", where the length counts the whole record, its own digits
// included. For "12 path=a/b\n" the space is at 2, so the key and value are the 12 - 2 - 2 = 8
// bytes from offset 3. When a key repeats, the last record wins.
PaxValues parse_pax(std::string_view data) {
  PaxValues out;
  while (!data.empty()) {
    auto space = data.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 20) throw archive_error("has a bad pax header");
    std::uint64_t len = 0;
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9') throw archive_error("has a bad pax header");
      len = len * 10 + static_cast<unsigned>(c - '0');
    }
    // The first test keeps the subtraction below from wrapping, and the second must come before
    // data[len - 1] is read.
    if (len <= space + 1 || len > data.size() || data[len - 1] != '\n') throw archive_error("has a bad pax header");
    std::string_view record = data.substr(space + 1, len - space - 2);
    auto eq = record.find('=');
    if (eq == std::string_view::npos) throw archive_error("has a bad pax header");
    std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    if (key == "path") out.path = std::string(value);
    if (key == "linkpath") throw archive_error("holds a link");
    if (key == "size") {
      std::uint64_t v = 0;
      // Nineteen decimal digits always fit in 64 bits, so the sum below needs no overflow check.
      if (value.empty() || value.size() > 19) throw archive_error("has a bad pax header");
      for (char c : value) {
        if (c < '0' || c > '9') throw archive_error("has a bad pax header");
        v = v * 10 + static_cast<unsigned>(c - '0');
      }
      out.size = v;
    }
    data.remove_prefix(len);
  }
  return out;
}

}  // namespace

std::size_t MemorySource::read(char* out, std::size_t size) {
  std::size_t n = std::min(size, rest_.size());
  std::memcpy(out, rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

std::size_t FdSource::read(char* out, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, out, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw Error::from_errno("failed to read the archive", errno);
  }
}

// The z_stream lives on the heap because zlib's internal state points back to it, so its address
// must not change between calls.
struct GunzipSource::State {
  ByteSource* in = nullptr;
  z_stream z{};
  std::vector<char> buffer = std::vector<char>(256 * 1024);
  bool ended = false;
};

GunzipSource::GunzipSource(ByteSource& compressed) : state_(std::make_unique<State>()) {
  // 15 selects the largest window, 32 KiB, and adding 16 makes zlib expect a gzip header and
  // trailer instead of the zlib wrapper.
  state_->in = &compressed;
  if (inflateInit2(&state_->z, 15 + 16) != Z_OK) throw Error("the decompressor could not start");
}

GunzipSource::~GunzipSource() { inflateEnd(&state_->z); }

// Fills `out` completely unless the stream ends first. Compressed bytes not yet used stay in the
// buffer for the next call, so input is read only when avail_in reaches 0.
std::size_t GunzipSource::read(char* out, std::size_t size) {
  State& s = *state_;
  if (s.ended || size == 0) return 0;
  s.z.next_out = reinterpret_cast<Bytef*>(out);
  // zlib counts in uInt, so a larger request is cut to 1 GiB; callers must accept a short read.
  s.z.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
  while (s.z.avail_out > 0) {
    if (s.z.avail_in == 0) {
      std::size_t n = s.in->read(s.buffer.data(), s.buffer.size());
      // The input ran out before zlib reported the end of the stream, so the trailer has not been
      // reached.
      if (n == 0) throw archive_error("is truncated");
      s.z.next_in = reinterpret_cast<Bytef*>(s.buffer.data());
      s.z.avail_in = static_cast<uInt>(n);
    }
    int rc = inflate(&s.z, Z_NO_FLUSH);
    // zlib reports this only after the trailer's checksum and length have matched. From then on
    // reads return 0.
    if (rc == Z_STREAM_END) {
      s.ended = true;
      break;
    }
    // Z_BUF_ERROR only means that no progress was possible; the loop then supplies more input.
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw archive_error("is not a valid gzip stream");
  }
  return static_cast<std::size_t>(reinterpret_cast<char*>(s.z.next_out) - out);
}

void TarReader::read_exact(char* out, std::size_t size) {
  while (size > 0) {
    std::size_t n = source_.read(out, size);
    if (n == 0) throw archive_error("is truncated");
    out += n;
    size -= n;
  }
}

// A ByteSource cannot seek, so skipped bytes are read and thrown away, which also detects
// truncation inside them.
void TarReader::skip(std::uint64_t size) {
  char sink[4096];
  while (size > 0) {
    std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof sink));
    read_exact(sink, step);
    size -= step;
  }
}

// Loops over headers until one yields an entry to return. Pax headers and the top folder are
// consumed on the way, and `pax` carries the extended values from one pass to the next.
std::optional<TarEntry> TarReader::next() {
  skip(left_ + padding_);
  left_ = padding_ = 0;
  PaxValues pax;
  for (;;) {
    std::array<char, kBlock> block;
    read_exact(block.data(), kBlock);
    // The first all-zero block counts as the end marker; what follows it is left in the source.
    if (std::all_of(block.begin(), block.end(), [](char c) { return c == 0; })) return std::nullopt;
    if (std::memcmp(block.data() + 257, "ustar", 5) != 0) throw archive_error("is not a ustar archive");
    if (!checksum_ok(block.data())) throw archive_error("has a header with a bad checksum");
    std::uint64_t size = parse_octal(block.data() + 124, 12, "size");
    if (pax.size) size = *pax.size;
    // Data is padded to whole blocks: size 1000 leaves 488 bytes in the last block, so 24 are
    // padding, while size 1024 needs none.
    const std::uint64_t pad = (kBlock - size % kBlock) % kBlock;
    const char type = block[156];

    if (type == 'x' || type == 'g') {
      if (size > kMaxPaxBytes) throw archive_error("has a pax header that is too long");
      std::string data(static_cast<std::size_t>(size), '\0');
      read_exact(data.data(), data.size());
      skip(pad);
      PaxValues values = parse_pax(data);
      // Global headers are still parsed, so a malformed record or a link path in one is refused as
      // well.
      if (type == 'x') pax = std::move(values);  // global values are not used
      continue;
    }

    // A pax path is the complete name, so it replaces both the name field and the prefix field.
    std::string name = pax.path ? *pax.path : field(block.data(), 0, 100);
    if (!pax.path) {
      std::string prefix = field(block.data(), 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    TarEntry entry;
    if (type == '0' || type == '\0') entry.kind = TarEntry::Kind::kFile;
    else if (type == '5') entry.kind = TarEntry::Kind::kFolder;
    else if (type == '1' || type == '2') throw archive_error("holds a link: " + name);
    else throw archive_error("holds an entry that is neither a file nor a folder: " + name);
    entry.name = clean_name(name);
    const std::uint64_t mode = parse_octal(block.data() + 100, 8, "mode");
    // Any of the three execute bits is enough: 0744 counts as executable, 0644 does not.
    entry.executable = (mode & 0111) != 0;
    const bool file = entry.kind == TarEntry::Kind::kFile;
    entry.size = file ? size : 0;
    left_ = file ? size : 0;
    padding_ = file ? pad : size + pad;  // what a folder carries is skipped
    if (entry.name.empty()) {
      if (entry.kind == TarEntry::Kind::kFile) throw archive_error("holds a file without a name");
      // The extended values belonged to the top folder and must not leak into the next entry.
      pax = {};
      skip(left_ + padding_);  // the archive's own top folder "./"
      left_ = padding_ = 0;
      continue;
    }
    return entry;
  }
}

// Never reads past the entry's data, whatever `size` is. The padding stays in the stream for
// next() to skip.
std::size_t TarReader::read_data(char* out, std::size_t size) {
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
  if (want == 0) return 0;
  read_exact(out, want);
  left_ -= want;
  return want;
}

namespace {

// Opens (creating when missing) the folder `rel` below `root`, never through a link.
UniqueFd open_folder(int root, std::string_view rel, const std::filesystem::path& dest) {
  // A duplicate lets the walk replace `current` at each level while the caller's root descriptor
  // stays open.
  UniqueFd current(::dup(root));
  if (!current) throw Error::from_errno("failed to open " + dest.string(), errno);
  while (!rel.empty()) {
    auto slash = rel.find('/');
    std::string seg(rel.substr(0, slash));
    // An existing name is accepted here; the openat below then fails unless it is a real folder
    // and not a link.
    if (::mkdirat(current.get(), seg.c_str(), 0755) != 0 && errno != EEXIST)
      throw file_error(FileAction::kCreate, dest / seg, errno);
    UniqueFd next(::openat(current.get(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) throw file_error(FileAction::kOpen, dest / seg, errno);
    current = std::move(next);
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return current;
}

// write may accept fewer bytes than asked or be interrupted, so it is repeated until all are
// written.
void write_all(int fd, const char* data, std::size_t size, const std::filesystem::path& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw file_error(FileAction::kWrite, path, errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& dest) {
  UniqueFd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) throw file_error(FileAction::kOpen, archive, errno);
  // mkdir fails when `dest` exists, which enforces a new folder. The archive is opened first, so
  // an unreadable one leaves no folder behind.
  if (::mkdir(dest.c_str(), 0755) != 0) throw file_error(FileAction::kCreate, dest, errno);
  UniqueFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) throw file_error(FileAction::kOpen, dest, errno);
  ::fchmod(root.get(), 0755);

  FdSource file(in.get());
  GunzipSource gz(file);
  TarReader reader(gz);
  std::vector<char> buffer(256 * 1024);
  while (auto entry = reader.next()) {
    const std::filesystem::path target = dest / entry->name;
    if (entry->kind == TarEntry::Kind::kFolder) {
      // The folder may already exist, from an earlier entry or as the parent of a file, and that
      // is no error.
      UniqueFd dir = open_folder(root.get(), entry->name, dest);
      ::fchmod(dir.get(), 0755);
      continue;
    }
    const auto slash = entry->name.rfind('/');
    // Parent folders are created on demand, since an archive may list a file without listing its
    // folders.
    UniqueFd parent = slash == std::string::npos ? UniqueFd(::dup(root.get()))
                                                 : open_folder(root.get(), entry->name.substr(0, slash), dest);
    const std::string leaf = slash == std::string::npos ? entry->name : entry->name.substr(slash + 1);
    const mode_t mode = entry->executable ? 0755 : 0644;
    // O_EXCL makes a second entry of the same name fail instead of overwriting the first. Until
    // the data is complete, only the owner can access the file.
    UniqueFd out(::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) throw file_error(FileAction::kCreate, target, errno);
    for (;;) {
      std::size_t n = reader.read_data(buffer.data(), buffer.size());
      if (n == 0) break;
      write_all(out.get(), buffer.data(), n, target);
    }
    // Executable only once it is whole.
    if (::fchmod(out.get(), mode) != 0) throw file_error(FileAction::kWrite, target, errno);
  }
  // The rest of the stream (the record's zero padding) up to the gzip trailer, whose check
  // tells a whole stream from a cut one.
  while (gz.read(buffer.data(), buffer.size()) > 0) {
  }
}

}  // namespace torvel::base
