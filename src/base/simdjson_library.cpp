// simdjson's shared library, loaded on first use. The readers call a few of its definitions (the
// rest of its interface is inline in its header): they are defined here and forward to the
// library, so the executable does not list it. Listed, it and the shared C++ runtime it needs
// were mapped and relocated at every start, costing the console modes more than the modes.

#include <dlfcn.h>

#include <simdjson.h>

#include <cstring>

#include "base/dynamic_library.hpp"

namespace simdjson {

namespace internal {
// Defined in simdjson_error_codes.cpp with room for this many entries.
extern const std::size_t kErrorCodeRoom;
}  // namespace internal

namespace {

constexpr const char* kWhat = "simdjson";

struct Library {
  internal::atomic_ptr<const implementation>& (*active_implementation)();
  bool (*validate_utf8)(const char*, size_t) noexcept;
  double (*number_at)(const char*) noexcept;
  double (*number_in)(const char*, const char*) noexcept;
};

Library load() {
  void* lib = torvel::base::open_library(TORVEL_SIMDJSON_SONAME, RTLD_NOW | RTLD_LOCAL, kWhat);
  Library api{};
  torvel::base::resolve_symbol(lib, "_ZN8simdjson25get_active_implementationEv", kWhat, api.active_implementation);
  torvel::base::resolve_symbol(lib, "_ZN8simdjson13validate_utf8EPKcm", kWhat, api.validate_utf8);
  torvel::base::resolve_symbol(lib, "_ZN8simdjson8internal10from_charsEPKc", kWhat, api.number_at);
  torvel::base::resolve_symbol(lib, "_ZN8simdjson8internal10from_charsEPKcS2_", kWhat, api.number_in);
  // The library's error texts, for error_message().
  const auto* texts = static_cast<const internal::error_code_info*>(
      torvel::base::library_symbol(lib, "_ZN8simdjson8internal11error_codesE", kWhat));
  static_assert(sizeof(internal::error_code_info) * NUM_ERROR_CODES > 0);
  if (NUM_ERROR_CODES <= internal::kErrorCodeRoom) {
    std::memcpy(const_cast<internal::error_code_info*>(internal::error_codes), texts,
                sizeof(internal::error_code_info) * NUM_ERROR_CODES);
  }
  return api;  // the library stays loaded for the life of the process
}

// A library that cannot be loaded ends the process as a missing library did at start.
const Library& library() noexcept {
  static const Library api = [] {
    try {
      return load();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "torvel: %s\n", e.what());
      std::abort();
    }
  }();
  return api;
}

}  // namespace

internal::atomic_ptr<const implementation>& get_active_implementation() { return library().active_implementation(); }

bool validate_utf8(const char* buf, size_t len) noexcept { return library().validate_utf8(buf, len); }

namespace internal {
double from_chars(const char* first) noexcept { return library().number_at(first); }
double from_chars(const char* first, const char* end) noexcept { return library().number_in(first, end); }
}  // namespace internal

}  // namespace simdjson
