#pragma once

// The application's build-time context: configuration, package information, window icon,
// the embedded front-end and the command grant. Built once per process; nothing in it is
// read from disk at run time.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui_assets/embedded_assets.hpp"

namespace torvel::ui_assets {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct UpdaterSettings {
  std::string pubkey;  // base64 of a minisign public-key file; a build setting
  bool require_signed_version = true;
  std::string windows_install_mode;  // "passive"

  // {"pubkey": ..., "requireSignedVersion": true, "windows": {"installMode": "passive"}}
  nlohmann::ordered_json to_json() const;
};

struct AppConfig {
  std::string product_name;  // "Torvel"
  std::string version;       // "0.22.1"
  std::string identifier;    // "com.torvel.oss": names the per-user data folders
  std::string dev_url;       // the front-end's development server; no window opens it
  std::vector<std::string> bundle_icons;
  UpdaterSettings updater;
  std::string crash_report_endpoint;  // a build setting; empty when the build names none
};

struct PackageInfo {
  std::string name;  // "Torvel"
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;  // "torvel-desktop"
};

// RGBA pixels, row by row; the bytes live in the executable.
struct WindowIcon {
  unsigned width = 0;
  unsigned height = 0;
  std::span<const std::uint8_t> rgba;
};

// Which of the shell's commands page scripts may call. This shell gives page scripts no
// channel into the program at all: the front-end reaches it only through the loopback server.
struct CommandGrant {
  bool allows(std::string_view window_label, std::string_view command) const { return false; }
};

struct GeneratedContext {
  AppConfig config;
  PackageInfo package;
  std::optional<WindowIcon> default_window_icon;
  const EmbeddedAssetTable* assets = nullptr;
  CommandGrant grant;
};

// Builds the context around `assets` (by default the table built into the executable).
// The entry point calls this once, on a thread with an 8 MiB stack.
GeneratedContext generated_context(const EmbeddedAssetTable& assets);
GeneratedContext generated_context();

}  // namespace torvel::ui_assets
