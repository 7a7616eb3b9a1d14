/*
 * Maps an identifier to its predecessor and renames the predecessor's folders in place. A folder
 * moves only when it is a real entry and nothing stands at its new name, so repeating the step at
 * every start does no harm.
 */
#include "app/migration.hpp"

#include <algorithm>
#include <system_error>

namespace torvel::app {

namespace fs = std::filesystem;

// An identifier with no predecessor gives nothing, which makes migrate_legacy_data return without
// touching the disk.
std::optional<std::string> legacy_identifier(std::string_view identifier) {
  if (identifier == "com.torvel.enterprise") return "com.torvel.desktop.ee";
  if (identifier == "com.torvel.oss") return "com.torvel.desktop";
  return std::nullopt;
}

std::vector<fs::path> identifier_data_dirs(std::string_view identifier, const std::vector<fs::path>& base_dirs) {
  std::vector<fs::path> dirs;
  for (const auto& base : base_dirs) dirs.push_back(base / fs::path(std::string(identifier)));
  // Equal paths must be neighbours for std::unique to drop them, hence the sort.
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

void migrate_legacy_dirs(const std::vector<fs::path>& dirs, std::string_view legacy, std::string_view current,
                         const MigrationOutput& err) {
  std::vector<std::string> moved;
  for (const auto& dir : dirs) {
    const std::string name = dir.filename().string();
    // Only the prefix is replaced: "com.torvel.desktop-logs" becomes "com.torvel.oss-logs".
    if (name.rfind(legacy, 0) != 0) continue;
    const fs::path target = dir.parent_path() / (std::string(current) + name.substr(legacy.size()));

    std::error_code ec;
    // Looks at the entry itself, so a symbolic link is skipped rather than followed; a missing
    // folder is passed over without a message.
    const fs::file_status st = fs::symlink_status(dir, ec);
    if (ec || !fs::exists(st) || fs::is_symlink(st)) continue;
    // Anything at the target, even a dangling link, means the data was moved already.
    if (fs::exists(fs::symlink_status(target, ec))) continue;

    // Looking up an absent target can leave a not-found error here.
    ec.clear();
    fs::create_directories(target.parent_path(), ec);
    if (!ec) fs::rename(dir, target, ec);
    if (ec) {
      err("could not move " + dir.string() + " to " + target.string() + ": " + ec.message() + "\n");
      continue;
    }
    moved.push_back(dir.string() + " \u2192 " + target.string());
  }
  for (const auto& line : moved) err("moved   " + line + "\n");
}

void migrate_legacy_data(std::string_view current, const std::vector<fs::path>& base_dirs,
                         const MigrationOutput& err) {
  const auto legacy = legacy_identifier(current);
  if (!legacy) return;
  migrate_legacy_dirs(identifier_data_dirs(*legacy, base_dirs), *legacy, current, err);
}

}  // namespace torvel::app
