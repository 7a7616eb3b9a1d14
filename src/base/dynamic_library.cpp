#include "base/dynamic_library.hpp"

#include <dlfcn.h>

#include <string>

#include "base/error.hpp"

namespace torvel::base {

void* open_library(const char* soname, int flags, std::string_view what) {
  void* library = ::dlopen(soname, flags);
  if (library == nullptr) {
    const char* why = ::dlerror();
    throw Error("failed to load " + std::string(what) + ": " + std::string(why != nullptr ? why : "unknown error"));
  }
  return library;
}

void* library_symbol(void* library, const char* name, std::string_view what) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) throw Error(std::string(what) + " lacks " + name);
  return symbol;
}

}  // namespace torvel::base
