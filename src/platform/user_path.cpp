/*
 * Appends a block of shell code to .profile that puts a folder at the front of PATH, rewriting the
 * whole file through an atomic writer.
 */
#include "platform/user_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/error.hpp"
#include "base/files.hpp"

namespace torvel::platform {

namespace {

// `text` in single quotes for the profile's shell, each "'" written as '\''.
std::string profile_quote(std::string_view text) {
  // For example, it's becomes 'it'\''s': the quoted part closes, an escaped quote follows and a
  // new quoted part opens.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

void add_to_user_path(const Path& home, const Path& folder) {
  const Path profile = home / ".profile";
  std::string text = base::read_file_if_exists(profile).value_or("");
  if (text.find("$HOME/.local/bin") != std::string::npos || text.find(folder.string()) != std::string::npos) return;
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += "\n# Added by the Torvel desktop app: the torvel command-line tool.\n";
  // The added colons let the pattern match the first and last entries too: /usr/bin:/bin is tested
  // as :/usr/bin:/bin:. Quoting keeps pattern characters in the folder literal.
  text += "case \":$PATH:\" in *:" + profile_quote(folder.string()) + ":*) ;; *) PATH=" +
          profile_quote(folder.string()) + ":\"$PATH\"; export PATH ;; esac\n";
  text += "# End of the Torvel desktop app's block.\n";
  base::AtomicWriteOptions options;
  options.default_name = "profile";
  options.create_parent = false;
  options.keep_existing_mode = true;
  options.name_steps = false;
  base::AtomicWriter(options).write(profile, text);
}

}  // namespace torvel::platform
