#include "base/icu_library.hpp"

#include <dlfcn.h>

#include "base/dynamic_library.hpp"

// ICU's exported names carry its major version (uidna_openUTS46_72): its own rename macros give them.
#define TORVEL_ICU_TEXT(x) #x
#define TORVEL_ICU_NAME(x) TORVEL_ICU_TEXT(x)

namespace torvel::base {

namespace {

IcuLibrary load() {
  void* lib = open_library("libicuuc.so." TORVEL_ICU_NAME(U_ICU_VERSION_MAJOR_NUM), RTLD_LAZY | RTLD_LOCAL, "ICU");
  IcuLibrary api{};
  resolve_symbol(lib, TORVEL_ICU_NAME(uidna_openUTS46), "ICU", api.idna_open_uts46);
  resolve_symbol(lib, TORVEL_ICU_NAME(uidna_nameToASCII_UTF8), "ICU", api.idna_name_to_ascii_utf8);
  resolve_symbol(lib, TORVEL_ICU_NAME(u_charType), "ICU", api.char_type);
  resolve_symbol(lib, TORVEL_ICU_NAME(u_hasBinaryProperty), "ICU", api.has_binary_property);
  return api;  // the library stays loaded for the life of the process
}

}  // namespace

const IcuLibrary& icu_library() {
  static const IcuLibrary api = load();
  return api;
}

}  // namespace torvel::base
