/*
 * Builds an ordered, duplicate-free list of folders and takes the first one that holds the
 * program. The environment lookup and the install folders are parameters, so callers can replace
 * both. Order decides which Docker wins when several are installed: the user's PATH comes before
 * the fixed folders.
 */
#include "local/docker_search.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "platform/executable_search.hpp"

namespace torvel::local {

const char* const kDockerProgram = "docker";

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

const std::vector<std::filesystem::path>& docker_install_dirs() {
  static const std::vector<std::filesystem::path> dirs = {
      "/usr/local/bin", "/opt/homebrew/bin", "/Applications/Docker.app/Contents/Resources/bin", "/usr/bin",
      "C:\\Program Files\\Docker\\Docker\\resources\\bin"};
  return dirs;
}

std::vector<std::filesystem::path> docker_search_dirs(const EnvLookup& env,
                                                      const std::vector<std::filesystem::path>& install_dirs) {
  std::vector<std::filesystem::path> dirs;
  auto add = [&dirs](const std::filesystem::path& p) {
    if (!p.is_absolute()) return;
    if (std::find(dirs.begin(), dirs.end(), p) == dirs.end()) dirs.push_back(p);
  };
  if (auto path = env("PATH")) {
    for (const auto& dir : platform::path_search_dirs(*path)) add(dir);
  }
  auto home = env("HOME");
  // Only an unset HOME leads here. A HOME that is set but empty yields relative paths such as
  // ".docker/bin", which add leaves out.
  if (!home) home = env("USERPROFILE");
  if (home) {
    const std::filesystem::path h(*home);
    for (const char* sub : {".docker/bin", ".orbstack/bin", ".rd/bin"}) add(h / sub);
  }
  for (const auto& dir : install_dirs) add(dir);
  return dirs;
}

std::optional<std::filesystem::path> find_docker(const EnvLookup& env,
                                                const std::vector<std::filesystem::path>& install_dirs) {
  return platform::find_in_dirs(docker_search_dirs(env, install_dirs), kDockerProgram,
                                platform::CandidateRule::kRegularFile);
}

}  // namespace torvel::local
