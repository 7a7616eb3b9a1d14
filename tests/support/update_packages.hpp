#pragma once
// Update packages for tests: tar archives written entry by entry (so that refused entries can
// be made too), gzip, and minisign keys and signatures made with the system's `minisign`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::test {

struct TarItem {
  std::string name{};
  char type = '0';  // '0' file, '5' folder, '1' hard link, '2' symbolic link, ...
  std::string data{};
  unsigned mode = 0644;
  std::string link{};
  bool pax_name = false;  // the name goes into a pax header (as long names do)
};

// ustar blocks of the items and, unless `end` is false, the two zero blocks of the end.
std::string tar_bytes(const std::vector<TarItem>& items, bool end = true);
std::string gzip_bytes(std::string_view bytes);

// A key pair in `dir`, made by `minisign -G -W`. `make` gives none when minisign is missing.
class MinisignKey {
 public:
  static std::optional<MinisignKey> make(const std::filesystem::path& dir);

  // The base64 text of the public-key file (as the build setting holds it).
  std::string public_key_base64() const;
  // The signature file's text for `file`, with `trusted_comment`; `legacy` signs the file
  // itself ("Ed") instead of its BLAKE2b digest ("ED").
  std::string sign(const std::filesystem::path& file, const std::string& trusted_comment, bool legacy = false) const;

  std::filesystem::path public_key;
  std::filesystem::path secret_key;
};

std::string base64_text(std::string_view bytes);

}  // namespace torvel::test
