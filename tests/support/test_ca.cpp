/*
 * Builds a short-lived certificate authority and a server certificate by running the openssl
 * command line in the given folder. A missing tool gives no value, while a failing command throws.
 */
#include "support/test_ca.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/files.hpp"

namespace torvel::test {

std::optional<TestCa> TestCa::make(const std::filesystem::path& dir) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) return std::nullopt;
  TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  // The quotes protect spaces, but the path itself must not contain a single quote.
  const std::string d = "'" + dir.string() + "'";
  // Clients match an IP address against subjectAltName, so the common name alone would not do.
  base::write_file(dir / "server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string script =
      "cd " + d + " && openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Torvel Test CA'" +
      " && openssl req" + ec + " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'" +
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2" +
      " -extfile server.ext";
  // The parentheses make the redirection cover the whole chain, which stops at its first failing
  // command.
  if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("openssl failed");
  return ca;
}

}  // namespace torvel::test
