/*
 * Wraps dlopen and dlsym in two styles of failure: one pair throws Error to the caller, the other
 * prints the reason to stderr and aborts the process.
 */
#include "base/dynamic_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/error.hpp"

namespace torvel::base {

void* open_library(const char* soname, int flags, std::string_view what) {
  void* library = ::dlopen(soname, flags);
  if (library == nullptr) {
    const char* why = ::dlerror();
    // dlerror may itself give null, and building a string from null is undefined, hence the
    // fallback text.
    throw Error("failed to load " + std::string(what) + ": " + std::string(why != nullptr ? why : "unknown error"));
  }
  return library;
}

void* library_symbol(void* library, const char* name, std::string_view what) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) throw Error(std::string(what) + " lacks " + name);
  return symbol;
}

namespace {

[[noreturn]] void exit_with(const char* why) noexcept {
  std::fprintf(stderr, "torvel: %s\n", why);
  std::abort();
}

}  // namespace

void* open_library_or_exit(const char* soname, const char* what) noexcept {
  try {
    // Lets the throwing version build the message; no exception may leave this noexcept function,
    // so it is caught and printed here.
    return open_library(soname, RTLD_LAZY | RTLD_LOCAL, what);
  } catch (const std::exception& e) {
    exit_with(e.what());
  }
}

void* library_symbol_or_exit(void* library, const char* name) noexcept {
  if (void* symbol = ::dlsym(library, name)) return symbol;
  const char* why = ::dlerror();  // names the library and the function
  exit_with(why != nullptr ? why : name);
}

}  // namespace torvel::base
