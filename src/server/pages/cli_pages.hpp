#pragma once
// The command-line tool page: shows the app's copy of the `torvel` tool and what is installed
// in the user's program folder, and installs the copy there, on the user's PATH.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "platform/known_folders.hpp"
#include "server/http_message.hpp"
#include "server/server_state.hpp"

namespace torvel::server {

using Path = std::filesystem::path;

struct CliInstallState {
  std::optional<std::string> resource_version;
  std::optional<std::string> installed_version;
  bool identical = false;
};

struct CliInstalled {
  Path target;
  std::optional<std::string> version;
  std::string note;
};

inline constexpr std::string_view kCliFileName = "torvel";

// The folder the tool installs to, or none.
std::optional<Path> cli_install_dir(const platform::KnownFolders& folders = platform::system_known_folders());
// The one-line installer command shown as the alternative.
std::string cli_install_one_liner();

// `program --version`, trimmed; none when it cannot start, fails, prints nothing or runs past
// its time limit (then it is killed). Blocking.
std::optional<std::string> installed_cli_version(const Path& program);
CliInstallState cli_install_state(const Path& resource_copy, const Path& target);
// Copies `source` into `folder` as the tool and puts the folder on the PATH of the user whose
// home is `home`. Blocking; answers the error text shown on the page.
std::variant<CliInstalled, std::string> install_cli_tool(const Path& source, const Path& folder, const Path& home);

void cli_page(const ServerState& state, Request&& request, Reply reply);
void cli_install_submit(const ServerState& state, Request&& request, Reply reply);

}  // namespace torvel::server
