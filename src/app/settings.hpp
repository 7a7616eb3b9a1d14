#pragma once
// desktop.json: the user's choices between runs. Loading never fails (a missing or damaged file
// gives the defaults) and saving never reports an error.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace torvel::app {

struct DesktopConfig {
  std::optional<std::string> server_url;  // legacy single server, folded in by set-up
  std::vector<std::string> servers;
  std::optional<std::string> active;  // a server URL, "local", or absent
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> local_port;
  std::optional<std::string> install_id;
  std::optional<bool> crash_reports;

  bool operator==(const DesktopConfig&) const = default;
};

// Parses the file's text; std::nullopt when the text is damaged in any way.
std::optional<DesktopConfig> parse_desktop_config(std::string_view text);
// The exact bytes that a save writes.
std::string serialize_desktop_config(const DesktopConfig& config);

// The roaming application-data folder joined with the identifier and "desktop.json";
// absent when the folder cannot be named.
std::optional<std::filesystem::path> desktop_config_path(std::string_view identifier);

DesktopConfig load_desktop_config(const std::optional<std::filesystem::path>& path);
void save_desktop_config(const std::optional<std::filesystem::path>& path, const DesktopConfig& config);

// Load, change one field, save: serialised within the process so that writers of different
// fields do not undo each other.
template <class F>
void update_desktop_config(const std::optional<std::filesystem::path>& path, F&& change);
void update_desktop_config_with(const std::optional<std::filesystem::path>& path,
                                const std::function<void(DesktopConfig&)>& change);

template <class F>
void update_desktop_config(const std::optional<std::filesystem::path>& path, F&& change) {
  update_desktop_config_with(path, std::function<void(DesktopConfig&)>(std::forward<F>(change)));
}

// The local stack's port callback.
void on_local_port_changed(const std::optional<std::filesystem::path>& path, std::uint16_t port);

}  // namespace torvel::app
