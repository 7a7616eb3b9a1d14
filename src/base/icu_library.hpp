#pragma once
// ICU, loaded on first use: only host names with non-ASCII labels and the local account's
// password rules call it, and its libraries (with the C++ runtime they bring) cost every console
// mode start more than the mode itself.

#include <unicode/uchar.h>
#include <unicode/uidna.h>

namespace torvel::base {

struct IcuLibrary {
  decltype(&uidna_openUTS46) idna_open_uts46;
  decltype(&uidna_nameToASCII_UTF8) idna_name_to_ascii_utf8;
  decltype(&u_charType) char_type;
  decltype(&u_hasBinaryProperty) has_binary_property;
};

// Loads the library once; throws base::Error when it cannot be loaded (and tries again next call).
const IcuLibrary& icu_library();

}  // namespace torvel::base
