#pragma once
// A certificate authority made for one test with `openssl`, and a server certificate for
// 127.0.0.1 signed by it.

#include <filesystem>
#include <optional>

namespace torvel::test {

struct TestCa {
  std::filesystem::path ca_cert;      // PEM: what clients trust
  std::filesystem::path server_cert;  // PEM chain for 127.0.0.1
  std::filesystem::path server_key;

  // Made in `dir`; none when openssl is missing.
  static std::optional<TestCa> make(const std::filesystem::path& dir);
};

}  // namespace torvel::test
