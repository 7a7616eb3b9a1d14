#pragma once
// Moves data directories left under an earlier application identifier to the current one.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::app {

std::optional<std::string> legacy_identifier(std::string_view identifier);

// The identifier joined to each base folder, sorted by path, each once.
std::vector<std::filesystem::path> identifier_data_dirs(std::string_view identifier,
                                                        const std::vector<std::filesystem::path>& base_dirs);

// Takes each line the migration reports, line break included. A function rather than a stream:
// the step runs at every start, and making the first stream of a process sets up the C++ locale.
using MigrationOutput = std::function<void(std::string_view line)>;

// Moves each directory to the current identifier's name beside it. Failures are written to `err`
// at once ("could not move ..."), the moves afterwards ("moved   ..."). Never throws.
void migrate_legacy_dirs(const std::vector<std::filesystem::path>& dirs, std::string_view legacy,
                         std::string_view current, const MigrationOutput& err);

// The whole step: legacy identifier of `current`, its roaming and local data dirs, the moves.
void migrate_legacy_data(std::string_view current, const std::vector<std::filesystem::path>& base_dirs,
                         const MigrationOutput& err);

}  // namespace torvel::app
