#pragma once
// The command search shared by every lookup of an outside program (the coding agents, Docker):
// the folders of PATH in order, then a caller's own fallback folders. Only absolute folders are
// searched: a relative entry would run whatever sits in the current directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::platform {

using Path = std::filesystem::path;

// The absolute folders of a PATH value, in order. An entry whose first component is "~" stands
// for `home` (left out when no home is given); empty and relative entries are left out.
std::vector<Path> path_search_dirs(std::string_view path_value, const std::optional<Path>& home = std::nullopt);

// The extensions of a PATHEXT value: entries separated by ";", only those beginning with ".".
std::vector<std::string> path_extensions(std::string_view pathext_value);

// What a candidate must be to count as found.
enum class CandidateRule {
  kRegularFile,  // a regular file, links followed
  kExecutable,   // a regular file, links followed, with an execute bit
};
bool is_candidate(const Path& file, CandidateRule rule);

// The first folder of `dirs` holding `name` (followed by each of `extensions` in turn, after the
// bare name) that meets `rule`.
std::optional<Path> find_in_dirs(const std::vector<Path>& dirs, std::string_view name, CandidateRule rule,
                                 const std::vector<std::string>& extensions = {});

// The system's command search for `name`: PATH (with "~" as the home folder) and the PATHEXT
// extensions, read from the environment (PATHEXT once per process); executables only.
std::optional<Path> find_on_path(std::string_view name);

}  // namespace torvel::platform
