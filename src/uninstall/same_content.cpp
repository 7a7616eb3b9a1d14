/*
 * Compares two files' bytes; a failed read counts as different, so a missing path compared with
 * itself gives false.
 */
#include "uninstall/same_content.hpp"

#include "base/files.hpp"

namespace torvel::uninstall {

bool files_have_same_content(const std::filesystem::path& a, const std::filesystem::path& b) {
  try {
    return base::read_file(a) == base::read_file(b);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace torvel::uninstall
