// Minisign signature and key files from outside: parsing never fails other than by Error, and a
// random signature never verifies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/updates/minisign.hpp"
#include "base/error.hpp"

using namespace torvel::app::updates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    MinisignSignature sig = parse_minisign_signature(text);
    MinisignPublicKey key;
    key.key_id = sig.key_id;
    // An all-zero key never has a valid signature: the check must say so, not crash.
    bool verified = true;
    try {
      verify_minisign_bytes("package", sig, key);
    } catch (const torvel::base::Error&) {
      verified = false;
    }
    if (verified) __builtin_trap();
    if (auto v = signed_version(sig.trusted_comment)) {
      if (v->find_first_of(" \t") != std::string::npos) __builtin_trap();
    }
  } catch (const torvel::base::Error&) {
  }
  try {
    parse_minisign_public_key(text);
  } catch (const torvel::base::Error&) {
  }
  return 0;
}
