#pragma once
// Temp files of record writes that can no longer finish. A capture killed after writing its
// records and before committing them leaves `.{event id}.json.{pid}.{n}.tmp` beside the records;
// every reader skips such names, and the upload pass sweeps the stale ones.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/time.hpp"

namespace torvel::coding_agents {

// A temp file whose writer has ended is still left alone this long: a writer in another pid
// namespace would look ended from here.
inline constexpr auto kEndedWriterGrace = std::chrono::minutes(1);
// No write of a record takes this long, so an older temp file is stale even when its pid now
// belongs to another running process.
inline constexpr auto kStaleTempAge = std::chrono::hours(1);

// The writer's pid named by a record temp file `.{stem}.json.{pid}.{n}.tmp`; nothing for any
// other name.
std::optional<pid_t> record_temp_writer(std::string_view name);

// In each folder one level below `dir`, removes the record temp files (regular files only) last
// written more than `kEndedWriterGrace` before `now` by a process that has ended, or more than
// `kStaleTempAge` before it. Returns how many went. Nothing fails: what cannot be looked at or
// removed now is left for the next sweep.
std::size_t sweep_stale_record_temps(const std::filesystem::path& dir, base::Timestamp now);

}  // namespace torvel::coding_agents
