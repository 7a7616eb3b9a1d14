/*
 * Keeps a small JSON file per agent and session that lists the turns already taken. Ids become
 * file names through safe_file_stem, and watermark_paths builds the watermark, lock and legacy
 * paths from them. The reads and writes here take no lock themselves: a caller takes
 * lock_watermark first and holds it from the read to the write, or two processes can overwrite
 * each other's additions. move_legacy_watermark has to run before a new watermark is written,
 * because an existing one stops the move.
 */
#include "coding_agents/capture/watermark.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "coding_agents/capture/state_dir.hpp"

namespace torvel::coding_agents {
namespace {

constexpr std::size_t kMaxStemBytes = 200;
constexpr std::size_t kDigestDigits = 12;
constexpr auto kLockRetry = std::chrono::milliseconds(25);

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string digest12(std::string_view id) { return base::sha256_hex(id).substr(0, kDigestDigits); }

}  // namespace

Watermark read_json(base::JsonView v, std::type_identity<Watermark>) {
  base::ObjectReader r(v, "struct Watermark");
  Watermark w;
  w.exported_turns = r.or_default<std::uint64_t>("exported_turns", 0);
  w.uploaded_messages = r.or_default<std::uint64_t>("uploaded_messages", 0);
  w.exported_turn_ids = r.opt<std::vector<std::string>>("exported_turn_ids");
  w.uploaded_turn_ids = r.opt<std::vector<std::string>>("uploaded_turn_ids");
  w.captured_turn_ids = r.opt<std::vector<std::string>>("captured_turn_ids");
  r.finish();
  return w;
}

// The digest keeps apart ids that map to the same text: "a/b" becomes "a-b-" plus 12 digits, while
// "a-b" needs no change and stays "a-b".
std::string safe_file_stem(std::string_view id) {
  std::string mapped;
  mapped.reserve(id.size());
  bool changed = false;
  for (std::size_t i = 0; i < id.size();) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (ascii_alnum(c)) {
      mapped += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "-" per character, whatever its length in bytes; a stray byte counts as one.
    std::size_t len = 1;
    // The window of four bytes may cut the character after this one. A fault past position 0
    // therefore still means that the character at i is whole, and only a fault at 0 marks a stray
    // byte.
    if (c >= 0x80) {
      const auto fault = base::find_utf8_fault(id.substr(i, std::min<std::size_t>(4, id.size() - i)));
      if (!fault || fault->valid_up_to > 0) len = base::decode_utf8(id.substr(i)).length;
    }
    mapped += '-';
    changed = changed || c != '-';
    i += len;
  }
  std::string stem = (changed || id.empty()) ? fmt::format("{}-{}", mapped, digest12(id)) : mapped;
  // A changed id of 187 characters just fits, as 187 + 1 + 12 = 200. With 188 it is cut back to
  // 187, which drops the digest added above, and the same digest is appended again. The stem is
  // plain ASCII by now, so the cut cannot split a character.
  if (stem.size() <= kMaxStemBytes) return stem;
  // Very long ids would exceed file-name limits; the digest of the whole id keeps them apart.
  stem.resize(kMaxStemBytes - kDigestDigits - 1);
  return fmt::format("{}-{}", stem, digest12(id));
}

WatermarkPaths watermark_paths(const std::filesystem::path& state_dir, std::string_view agent_id,
                               std::string_view session_id) {
  const std::string agent = safe_file_stem(agent_id);
  const std::string session = safe_file_stem(session_id);
  const auto dir = state_dir / "watermarks";
  return {dir / agent / (session + ".json"), dir / agent / (session + ".lock"), dir / (session + ".json")};
}

std::string serialize_watermark(const Watermark& w) {
  std::string out;
  base::JsonWriter j(out);
  j.begin_object();
  j.field("exported_turns", w.exported_turns).field("uploaded_messages", w.uploaded_messages);
  for (auto [key, list] : {std::pair{"exported_turn_ids", &w.exported_turn_ids},
                           std::pair{"uploaded_turn_ids", &w.uploaded_turn_ids},
                           std::pair{"captured_turn_ids", &w.captured_turn_ids}}) {
    // An absent list is left out, while an empty one is written as []. upgrade_watermark depends
    // on the difference, since it fills only absent lists.
    if (!*list) continue;
    j.key(key).begin_array();
    for (const auto& id : **list) j.value(id);
    j.end_array();
  }
  j.end_object();
  return out;
}

Watermark read_watermark(const std::filesystem::path& path) {
  try {
    return base::read_json_text<Watermark>(base::read_file(path));
  } catch (const std::exception&) {
    return {};
  }
}

void write_watermark(const std::filesystem::path& path, const Watermark& w) {
  write_state_atomically(path, serialize_watermark(w));
}

void record_captured_turn(const std::filesystem::path& path, std::string_view turn_id) {
  record_captured_turns(path, {std::string(turn_id)});
}

void record_captured_turns(const std::filesystem::path& path, const std::vector<std::string>& turn_ids) {
  write_watermark(path, with_captured_turns(path, turn_ids));
}

Watermark with_captured_turns(const std::filesystem::path& path, const std::vector<std::string>& turn_ids) {
  return with_captured_turns(read_watermark(path), turn_ids);
}

Watermark with_captured_turns(Watermark w, const std::vector<std::string>& turn_ids) {
  if (!w.captured_turn_ids) w.captured_turn_ids.emplace();
  auto& ids = *w.captured_turn_ids;
  // The set holds views into ids, so new ids are gathered in `added` and appended after the loop;
  // growing ids earlier could leave the views dangling. With ids [a, b] and turn_ids [b, c, c] the
  // result is [a, b, c].
  std::set<std::string_view> known(ids.begin(), ids.end());
  std::vector<std::string> added;
  for (const auto& id : turn_ids) {
    if (known.insert(id).second) added.push_back(id);
  }
  ids.insert(ids.end(), added.begin(), added.end());
  // Where a list exists its size replaces the stored count; without a list the old count stays.
  if (w.exported_turn_ids) w.exported_turns = w.exported_turn_ids->size();
  if (w.uploaded_turn_ids) w.uploaded_messages = w.uploaded_turn_ids->size();
  return w;
}

UpgradeResult upgrade_watermark(Watermark& w) {
  UpgradeResult result;
  if (!w.exported_turn_ids) {
    result.legacy_progress = result.legacy_progress || w.exported_turns != 0;
    w.exported_turn_ids.emplace();
    result.changed = true;
  }
  if (!w.uploaded_turn_ids) {
    result.legacy_progress = result.legacy_progress || w.uploaded_messages != 0;
    w.uploaded_turn_ids.emplace();
    result.changed = true;
  }
  // Runs last because it needs both other lists filled. Exported [t1, t2] and uploaded [t2, t3]
  // give captured [t2], in uploaded order.
  if (!w.captured_turn_ids) {
    std::vector<std::string> captured;
    const auto& exported = *w.exported_turn_ids;
    for (const auto& id : *w.uploaded_turn_ids) {
      if (std::find(exported.begin(), exported.end(), id) != exported.end()) captured.push_back(id);
    }
    w.captured_turn_ids = std::move(captured);
    result.changed = true;
  }
  return result;
}

bool move_legacy_watermark(const WatermarkPaths& paths) {
  std::error_code ec;
  (void)std::filesystem::status(paths.watermark, ec);
  if (!ec) return false;  // the per-agent watermark exists and always wins
  (void)std::filesystem::status(paths.legacy, ec);
  if (ec) return false;
  // Only counts are carried over, not ids, so a later upgrade_watermark finds a non-zero count
  // without its list and reports legacy_progress. The legacy file stays in place.
  const Watermark legacy = read_watermark(paths.legacy);
  Watermark moved;
  moved.exported_turns = legacy.exported_turn_ids ? legacy.exported_turn_ids->size() : legacy.exported_turns;
  moved.uploaded_messages = legacy.uploaded_turn_ids ? legacy.uploaded_turn_ids->size() : legacy.uploaded_messages;
  write_watermark(paths.watermark, moved);
  return true;
}

base::FileLock lock_watermark(const std::filesystem::path& lock_path, std::chrono::steady_clock::time_point deadline,
                              const base::SteadyClock& clock, base::Sleeper& sleeper) {
  create_parent_dir(lock_path);
  base::FileLock lock = base::FileLock::open(lock_path);  // "failed to open {}"
  // Any failure to take the lock counts as "taken": the deadline bounds the wait either way.
  const auto attempt = [&lock] {
    try {
      return lock.try_lock();
    } catch (const base::Error&) {
      return false;
    }
  };
  // The deadline is checked only after a failed try. With 60 ms left the tries come at about 0,
  // 25, 50 and 75 ms, and the last one throws.
  while (!attempt()) {
    if (clock.now() >= deadline) throw base::Error(fmt::format("timed out locking {}", lock_path.string()));
    sleeper.sleep_for(kLockRetry);
  }
  return lock;
}

}  // namespace torvel::coding_agents
