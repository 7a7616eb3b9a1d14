#pragma once
// Where the `docker` command is looked for, and the lookup itself. Only absolute folders are
// searched: a relative entry would make the result depend on the current directory.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace torvel::local {

// Reads one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// The file name of the Docker command on this system.
extern const char* const kDockerProgram;

// The usual install folders of Docker and its alternatives, searched last.
const std::vector<std::filesystem::path>& docker_install_dirs();

// PATH entries in order, then the home folder's .docker/bin, .orbstack/bin and .rd/bin (HOME,
// else USERPROFILE), then `install_dirs`; each once, relative entries left out.
std::vector<std::filesystem::path> docker_search_dirs(
    const EnvLookup& env = process_env,
    const std::vector<std::filesystem::path>& install_dirs = docker_install_dirs());

// The first search folder holding a regular file (links followed) named like the Docker command.
std::optional<std::filesystem::path> find_docker(
    const EnvLookup& env = process_env,
    const std::vector<std::filesystem::path>& install_dirs = docker_install_dirs());

}  // namespace torvel::local
