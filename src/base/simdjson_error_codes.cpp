// simdjson's table of error texts, which its header declares and its inline error_message() reads.
// The executable defines it (simdjson_library.cpp loads the library on first use and copies the
// library's texts in); until then every entry reads as below. Kept apart from the header, which
// declares the table constant.

#include <array>
#include <cstddef>

namespace simdjson::internal {

struct ErrorCodeEntry {
  int code;
  const char* message;
};

extern const std::size_t kErrorCodeRoom = 64;

constexpr std::array<ErrorCodeEntry, 64> initial_error_codes() {
  std::array<ErrorCodeEntry, 64> table{};
  for (int i = 0; i < 64; ++i) table[static_cast<std::size_t>(i)] = {i, "simdjson error before the library was loaded"};
  return table;
}

// Not constant: the library's texts are copied in when it is loaded.
std::array<ErrorCodeEntry, 64> error_codes = initial_error_codes();

}  // namespace simdjson::internal
