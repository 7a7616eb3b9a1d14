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

// For functions that stand in for a library's own: they have no way to report a library or
// function that is missing, so the process ends as it would have at start, with the reason.
void* open_library_or_exit(const char* soname, const char* what) noexcept;
void* library_symbol_or_exit(void* library, const char* name) noexcept;

}  // namespace torvel::base

// Defines the C function `name` as its header declares it (`params` with any noexcept), calling
// the same name in the library `library()` returns; the name is looked up once, on first call.
#define TORVEL_FORWARD(library, ret, name, params, args)                                                 \
  extern "C" ret name params {                                                                           \
    static const auto real =                                                                             \
        reinterpret_cast<decltype(&::name)>(::torvel::base::library_symbol_or_exit(library(), #name));  \
    return real args;                                                                                    \
  }
