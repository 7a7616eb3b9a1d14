#pragma once
// Shared libraries loaded on first use, so that the console modes the coding agents start on every
// hook do not map and relocate libraries they never call.

#include <string_view>

namespace torvel::base {

// Opens `soname` with dlopen `flags`; throws Error "failed to load <what>: <reason>".
void* open_library(const char* soname, int flags, std::string_view what);

// The address of `name` in `library`; throws Error "<what> lacks <name>".
void* library_symbol(void* library, const char* name, std::string_view what);

template <class F>
void resolve_symbol(void* library, const char* name, std::string_view what, F& slot) {
  slot = reinterpret_cast<F>(library_symbol(library, name, what));
}

}  // namespace torvel::base
