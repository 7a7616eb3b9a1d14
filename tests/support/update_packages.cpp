/*
 * Builds update packages in memory and signs files for tests. Tar archives are assembled from raw
 * 512-byte blocks, which allows entries that an ordinary tar tool would not write, and can then be
 * compressed as gzip. Keys and signatures come from running the minisign command, and its absence
 * is reported as no key rather than as an error.
 */
#include "support/update_packages.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/encoding.hpp"
#include "base/files.hpp"

namespace torvel::test {
namespace {

// Writes size - 1 zero-padded octal digits and a NUL: mode 0644 in 8 bytes becomes "0000644". The
// value must fit in those digits, and size may not exceed 32.
void put_octal(char* field, std::size_t size, unsigned long long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(size - 1), value);
  std::memcpy(field, text, size);  // the digits and the NUL after them
}

std::string header(const std::string& name, char type, std::size_t size, unsigned mode, const std::string& link) {
  std::string block(512, '\0');
  // Names beyond 100 bytes are cut here; a longer one needs pax_name.
  std::memcpy(block.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  put_octal(block.data() + 100, 8, mode);
  put_octal(block.data() + 108, 8, 0);
  put_octal(block.data() + 116, 8, 0);
  put_octal(block.data() + 124, 12, size);
  put_octal(block.data() + 136, 12, 1700000000);
  block[156] = type;
  std::memcpy(block.data() + 157, link.data(), std::min<std::size_t>(link.size(), 100));
  // The literal is split because "\000" would be read as a single escape, leaving too few bytes.
  std::memcpy(block.data() + 257, "ustar\0" "00", 8);
  // The checksum is defined over the header with its own field filled with spaces, so they must be
  // in place before the sum.
  std::memset(block.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  std::snprintf(block.data() + 148, 8, "%06o", sum);
  block[155] = ' ';
  return block;
}

void append_data(std::string& out, const std::string& data) {
  out += data;
  // Pads to a full block: 5 bytes get 507 zeros, while 0 or 512 bytes get none thanks to the outer
  // remainder.
  out.append((512 - data.size() % 512) % 512, '\0');
}

int run(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

std::string tar_bytes(const std::vector<TarItem>& items, bool end) {
  std::string out;
  for (const auto& item : items) {
    if (item.pax_name) {
      std::string record = " path=" + item.name + "\n";
      // A pax record starts with its own total length, digits included, so the length is searched
      // for. For the name "abc" the record has 10 bytes: 11 fails because 2 + 10 = 12, and 12
      // fits, giving "12 path=abc\n".
      std::size_t len = record.size() + 1;
      while (std::to_string(len).size() + record.size() != len) ++len;
      std::string pax = std::to_string(len) + record;
      out += header("PaxHeader", 'x', pax.size(), 0644, "");
      append_data(out, pax);
    }
    // With a pax header in front, readers take the path from there and the name in this block is
    // only a filler.
    out += header(item.pax_name ? "long-name" : item.name, item.type, item.data.size(), item.mode, item.link);
    append_data(out, item.data);
  }
  if (end) out.append(1024, '\0');
  return out;
}

std::string gzip_bytes(std::string_view bytes) {
  z_stream z{};
  // 31 is the largest window, 15, plus 16, which selects a gzip wrapper instead of a zlib one.
  if (deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // The output has to hold the whole result, because deflate is called once with Z_FINISH and
  // anything but Z_STREAM_END throws.
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::optional<MinisignKey> MinisignKey::make(const std::filesystem::path& dir) {
  if (run("command -v minisign >/dev/null 2>&1") != 0) return std::nullopt;
  MinisignKey key;
  key.public_key = dir / "update.pub";
  key.secret_key = dir / "update.key";
  // -W creates a key without a password, so later signing does not stop at a prompt; -f replaces
  // existing key files.
  if (run("minisign -G -W -f -p '" + key.public_key.string() + "' -s '" + key.secret_key.string() +
          "' >/dev/null 2>&1") != 0)
    throw std::runtime_error("minisign -G failed");
  return key;
}

// Encodes the whole file, comment line included, not just the key line.
std::string MinisignKey::public_key_base64() const { return base64_text(base::read_file(public_key)); }

std::string MinisignKey::sign(const std::filesystem::path& file, const std::string& trusted_comment, bool legacy) const {
  const std::filesystem::path sig = file.string() + ".minisig";
  // An old signature is removed first, so the text read back comes from this run.
  std::filesystem::remove(sig);
  if (run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s '" + secret_key.string() + "' -m '" +
          file.string() + "' -x '" + sig.string() + "' -t '" + trusted_comment + "' >/dev/null 2>&1") != 0)
    throw std::runtime_error("minisign -S failed");
  return base::read_file(sig);
}

std::string base64_text(std::string_view bytes) { return base::base64_encode(bytes); }

}  // namespace torvel::test
