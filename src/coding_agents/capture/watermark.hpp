#pragma once
// Per-session watermarks: which turns of a session were already captured, so that every
// completed turn is queued once however often the hook runs. A lock file beside each watermark
// serialises captures of one session across processes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/lock.hpp"
#include "base/time.hpp"

namespace torvel::coding_agents {

struct Watermark {
  std::uint64_t exported_turns = 0;
  std::uint64_t uploaded_messages = 0;
  std::optional<std::vector<std::string>> exported_turn_ids;
  std::optional<std::vector<std::string>> uploaded_turn_ids;
  std::optional<std::vector<std::string>> captured_turn_ids;
  bool operator==(const Watermark&) const = default;
};

// The file-name form of an id: letters and digits stay, anything else becomes "-"; a changed
// (or empty) id gets "-" and 12 hex digits of its SHA-256. At most 200 bytes: a longer stem is
// its first 187 bytes, "-" and 12 hex digits of the SHA-256 of the whole id.
std::string safe_file_stem(std::string_view id);

struct WatermarkPaths {
  std::filesystem::path watermark;  // watermarks/{agent}/{session}.json
  std::filesystem::path lock;       // watermarks/{agent}/{session}.lock
  std::filesystem::path legacy;     // watermarks/{session}.json
};
WatermarkPaths watermark_paths(const std::filesystem::path& state_dir, std::string_view agent_id,
                               std::string_view session_id);

std::string serialize_watermark(const Watermark& w);
// Never fails: anything unreadable is the default watermark.
Watermark read_watermark(const std::filesystem::path& path);
void write_watermark(const std::filesystem::path& path, const Watermark& w);
void record_captured_turn(const std::filesystem::path& path, std::string_view turn_id);
// Adds the ids not listed yet, in order, with one write.
void record_captured_turns(const std::filesystem::path& path, const std::vector<std::string>& turn_ids);
// The watermark at `path` as `record_captured_turns` would write it.
Watermark with_captured_turns(const std::filesystem::path& path, const std::vector<std::string>& turn_ids);
// The same for a watermark already read.
Watermark with_captured_turns(Watermark w, const std::vector<std::string>& turn_ids);

// Fills the absent lists (captured = uploaded ids that are also exported ids); returns whether
// counts of an earlier layout were found without their lists.
struct UpgradeResult {
  bool changed = false;
  bool legacy_progress = false;
};
UpgradeResult upgrade_watermark(Watermark& w);

// When the per-agent watermark is missing and the legacy one exists, writes a per-agent
// watermark carrying the legacy counts. Returns whether it did.
bool move_legacy_watermark(const WatermarkPaths& paths);

// Takes the session's lock, retrying every 25 ms until `deadline` (one try when it has passed).
// Errors: "failed to create {}", "failed to open {}", "timed out locking {}".
base::FileLock lock_watermark(const std::filesystem::path& lock_path, std::chrono::steady_clock::time_point deadline,
                              const base::SteadyClock& clock = base::steady_clock(),
                              base::Sleeper& sleeper = base::real_sleeper());

}  // namespace torvel::coding_agents
