#pragma once
// Sign-in tokens of the server's three-part form. The app reads only the middle part, the
// claims; the first and last parts are stand-ins.

#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/json.hpp"

namespace torvel::test {

// `claims` is any text, so that tests of the claims reader can give it what is no JSON.
inline std::string sign_in_token_text(std::string_view claims) {
  return "h." + base::base64_encode(claims, base::Base64Alphabet::kUrlSafe, base::Base64Padding::kUnpadded) + ".s";
}

inline std::string sign_in_token(const base::Json& claims) { return sign_in_token_text(claims.dump()); }

}  // namespace torvel::test
