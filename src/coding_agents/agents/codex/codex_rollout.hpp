#pragma once
// What Codex's session transcript (its rollout, JSON Lines) tells a reader: the session's
// cumulative token counters, whether a turn has finished, and the session metadata of its first
// line (provider, and the parent of a subagent's session).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "base/unique_fd.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/events/event.hpp"

namespace torvel::coding_agents::agents::codex {

// Codex's cumulative token counters of a session at one moment.
struct TokenUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  bool operator==(const TokenUsage&) const = default;
};

// The counters of one line of type "event_msg" whose payload is a "token_count": its
// `info.total_token_usage`, else its `total_token_usage`. Nothing for any other line.
std::optional<TokenUsage> read_codex_token_count(simdjson::dom::element line);
// The same from the payload of such a line.
std::optional<TokenUsage> read_codex_token_counters(simdjson::dom::element payload);
// The counters before the answer that such a payload counts: its total less its
// `info.last_token_usage`; nothing when it has no such usage (or it exceeds the total).
std::optional<TokenUsage> read_codex_counters_before(simdjson::dom::element payload);
// Counters in Codex's usage shape (`input_tokens`, `output_tokens`, `cached_input_tokens`,
// `cache_write_input_tokens`); nothing when the first two are not whole numbers.
std::optional<TokenUsage> read_codex_usage(std::optional<simdjson::dom::element> usage);

// The later counters less the earlier ones, each at least zero.
TokenUsage usage_difference(const TokenUsage& earlier, const TokenUsage& later);

// What a hook learns from the end of a rollout.
struct RolloutTail {
  // The last token count; once the turn asked about has finished, the last one before its
  // "task_complete" (later ones belong to the next turn).
  std::optional<TokenUsage> usage;
  // The rollout holds the turn's "task_complete".
  bool turn_finished = false;
  // The turn's own usage where the rollout tells it: the `turn_token_usage` of its last
  // "token_usage_record" (else the sum of their `usage`), else its token counts from the first
  // one's counters before its answer to the last one.
  std::optional<TokenUsage> turn_usage;
};

// Walks the rollout's lines from the last one back, parsing only lines that can be the ones
// sought, and stops as soon as it knows. `turn_id` empty: only the last token count is sought;
// otherwise also the turn's end and its own usage, which are not looked for before the turn's
// "task_started". A line that is not UTF-8 is passed over like one that is not JSON.
// `readable_after` bytes after the text may be read (see json_lines::Parser::parse).
std::optional<RolloutTail> read_rollout_tail(std::string_view text, std::string_view turn_id,
                                             std::size_t readable_after = 0);
// The same over a file, read from its end back only as far as needed; nothing when it cannot
// be read.
std::optional<RolloutTail> read_codex_rollout_tail(const Path& path, std::string_view turn_id);

// The `payload` of the "session_meta" line among the first 8 lines (JSON null when it has
// none); nothing when there is none or the file cannot be read. Lines that are not JSON (or not
// UTF-8) before it are passed over.
std::optional<JsonValue> read_codex_session_meta(const Path& path);

// Whether the session was forked from another one (its metadata's `forked_from_id`): its
// counters continue from the parent's total.
bool codex_session_is_fork(const JsonValue& meta);

// The parent of a subagent's session, from `source.subagent.thread_spawn` of its metadata.
std::optional<CodingAgentSessionParent> codex_subagent_parent(std::string_view session_id, const JsonValue& meta);

// Rollouts are read only as regular files, opened without blocking and at most this long.
inline constexpr std::uint64_t kMaxRolloutBytes = std::uint64_t{1} << 30;
// The one opening of a rollout: nothing when it cannot be opened, is not a regular file or
// is longer than the limit. `size` gets its length.
std::optional<base::UniqueFd> open_rollout(const Path& path, std::uint64_t& size);

}  // namespace torvel::coding_agents::agents::codex
