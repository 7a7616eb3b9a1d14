#include "coding_agents/agents/codex/codex_rollout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <limits>
#include <memory>

#include "base/files.hpp"
#include "base/text.hpp"
#include "coding_agents/agents/json_lines.hpp"
#include "coding_agents/events/event_validation.hpp"

namespace torvel::coding_agents::agents::codex {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

using json_lines::has_unicode_escape;
using json_lines::member;
using json_lines::members;
using json_lines::object_member;
using json_lines::text_member_is;
using json_lines::whole_number;

// The payload of an "event_msg" line whose payload type is `type`.
std::optional<element> event_payload(element line, std::string_view type) {
  if (!text_member_is(line, "type", "event_msg")) return std::nullopt;
  auto payload = object_member(line, "payload");
  if (!payload || !text_member_is(*payload, "type", type)) return std::nullopt;
  return payload;
}

bool contains(std::string_view line, std::string_view word) {
  return line.size() >= word.size() && !line.empty() &&
         ::memmem(line.data(), line.size(), word.data(), word.size()) != nullptr;
}

// The lines of a file from the last one back, read in blocks from its end: only as much of the
// file as is walked is read, into one buffer that holds a block and the line being read.
class BackwardLines {
 public:
  BackwardLines(int fd, std::uint64_t size) : fd_(fd), offset_(size) {}
  // The line before the last one given (its line feed left out), with the number of readable
  // bytes after it; nothing at the start of the file or when it cannot be read.
  std::optional<std::string_view> previous(std::size_t& readable_after) {
    if (done_) return std::nullopt;
    for (;;) {
      const void* nl = end_ > begin_ ? ::memrchr(buffer_.get() + begin_, '\n', end_ - begin_) : nullptr;
      if (nl != nullptr || offset_ == 0) {
        const std::size_t start = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.get()) + 1 : begin_;
        const std::string_view line(buffer_.get() + start, end_ - start);
        readable_after = buffer_ ? capacity_ + kSpare - end_ : 0;
        end_ = nl ? start - 1 : begin_;
        done_ = nl == nullptr;
        return line;
      }
      if (!read_before()) {
        done_ = true;
        return std::nullopt;
      }
    }
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{256} << 10;
  static constexpr std::size_t kSpare = simdjson::SIMDJSON_PADDING;

  // Reads the block before the bytes held, keeping the unfinished line at the buffer's end.
  bool read_before() {
    const std::size_t held = end_ - begin_;
    const std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, offset_));
    if (capacity_ < held + block) {
      const std::size_t wider = std::max(capacity_ * 2, held + block);
      std::unique_ptr<char[]> bigger(new char[wider + kSpare]);
      if (held > 0) std::memcpy(bigger.get() + wider - held, buffer_.get() + begin_, held);
      std::memset(bigger.get() + wider, 0, kSpare);
      buffer_ = std::move(bigger);
      capacity_ = wider;
    } else if (end_ != capacity_) {
      std::memmove(buffer_.get() + capacity_ - held, buffer_.get() + begin_, held);
    }
    end_ = capacity_;
    begin_ = capacity_ - held;
    std::size_t got = 0;
    while (got < block) {
      ssize_t n = ::pread(fd_, buffer_.get() + begin_ - block + got, block - got,
                          static_cast<off_t>(offset_ - block + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // a failure, or the file was cut short meanwhile
      got += static_cast<std::size_t>(n);
    }
    begin_ -= block;
    offset_ -= block;
    return true;
  }

  int fd_;
  std::uint64_t offset_;  // where in the file the bytes held start
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0, end_ = 0;  // the bytes not given yet
  bool done_ = false;
};

// What the lines seen so far, from the end back, tell of a turn.
class TailWalk {
 public:
  explicit TailWalk(std::string_view turn_id) : turn_(turn_id) {}

  // One line; false once nothing before it can change the answer.
  bool line(std::string_view line, std::size_t readable_after) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines that cannot be sought ones are not parsed; a name spelled with escapes could be.
    const bool wanted = contains(line, "token_count") || has_unicode_escape(line) ||
                        (!turn_.empty() && !started_ &&
                         (contains(line, "task_complete") || contains(line, "task_started") ||
                          contains(line, "token_usage_record")));
    if (!wanted) return true;
    auto parsed = parser_.parse(line, readable_after);
    if (!parsed) return true;
    if (auto payload = event_payload(*parsed, "token_count")) {
      auto usage = read_codex_token_counters(*payload);
      if (!usage) return true;
      if (started_) {
        // Before the turn: only the counts that it started from are still sought.
        before_ = usage;
        return false;
      }
      if (!last_) last_ = usage;
      if (!stretch_end_) stretch_end_ = usage;
      stretch_start_ = read_codex_counters_before(*payload);
      return !turn_.empty();
    }
    if (turn_.empty() || started_) return true;
    if (text_member_is(*parsed, "type", "token_usage_record")) {
      auto payload = object_member(*parsed, "payload");
      if (!payload || !text_member_is(*payload, "turn_id", turn_)) return true;
      // The turn's total so far is the last record's.
      if (!recorded_) record_total_ = read_codex_usage(member(*payload, "turn_token_usage"));
      recorded_ = true;
      if (auto usage = read_codex_usage(member(*payload, "usage"))) {
        TokenUsage& sum = record_sum_ ? *record_sum_ : record_sum_.emplace();
        sum = {saturating_add(sum.input, usage->input), saturating_add(sum.output, usage->output),
               saturating_add(sum.cache_read, usage->cache_read), saturating_add(sum.cache_write, usage->cache_write)};
      }
      return !(finished_ && record_total_ && stretch_end_);
    }
    if (auto done = event_payload(*parsed, "task_complete"); done && text_member_is(*done, "turn_id", turn_)) {
      // Counts after the turn's end belong to later turns.
      if (!finished_) {
        stretch_end_.reset();
        stretch_start_.reset();
      }
      finished_ = true;
    } else if (auto began = event_payload(*parsed, "task_started");
               began && text_member_is(*began, "turn_id", turn_)) {
      started_ = true;
      in_turn_ = stretch_end_.has_value();
      return !(finished_ ? stretch_end_ : last_);
    }
    return true;
  }

  RolloutTail finish() && {
    RolloutTail out;
    out.turn_finished = finished_;
    if (turn_.empty()) {
      out.usage = last_;
      return out;
    }
    out.usage = finished_ ? stretch_end_ : last_;
    if (!out.usage) out.usage = before_;
    if (record_total_) {
      out.turn_usage = record_total_;
    } else if (record_sum_) {
      out.turn_usage = record_sum_;
    } else if (in_turn_ && stretch_start_) {
      out.turn_usage = usage_difference(*stretch_start_, *stretch_end_);
    }
    return out;
  }

 private:
  static std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
  }

  std::string_view turn_;
  json_lines::Parser parser_;
  std::optional<TokenUsage> last_;  // the file's last count
  // The counts since the turn's end (or the file's end while it has none): the last one, and
  // the counters before the earliest one's answer.
  std::optional<TokenUsage> stretch_end_, stretch_start_;
  std::optional<TokenUsage> before_;  // the last count before the turn's start
  std::optional<TokenUsage> record_total_, record_sum_;
  bool recorded_ = false;  // a record of the turn was seen
  bool finished_ = false;
  bool started_ = false;
  bool in_turn_ = false;  // the stretch's counts lie within the turn
};

constexpr std::size_t kMetaLines = 8;
constexpr std::size_t kMetaBuffer = 8192;

}  // namespace

std::optional<TokenUsage> read_codex_token_count(element line) {
  auto payload = event_payload(line, "token_count");
  if (!payload) return std::nullopt;
  return read_codex_token_counters(*payload);
}

std::optional<TokenUsage> read_codex_token_counters(element payload) {
  std::optional<element> counters;
  if (auto info = member(payload, "info")) counters = object_member(*info, "total_token_usage");
  if (!counters) counters = object_member(payload, "total_token_usage");
  return read_codex_usage(counters);
}

std::optional<TokenUsage> read_codex_usage(std::optional<element> usage) {
  if (!usage || usage->type() != element_type::OBJECT) return std::nullopt;
  const auto [in, out, cached, written] =
      members(*usage, "input_tokens", "output_tokens", "cached_input_tokens", "cache_write_input_tokens");
  const auto input = whole_number(in);
  const auto output = whole_number(out);
  if (!input || !output) return std::nullopt;
  return TokenUsage{*input, *output, whole_number(cached).value_or(0), whole_number(written).value_or(0)};
}

std::optional<TokenUsage> read_codex_counters_before(element payload) {
  auto info = object_member(payload, "info");
  if (!info) return std::nullopt;
  auto total = read_codex_usage(object_member(*info, "total_token_usage"));
  auto last = read_codex_usage(object_member(*info, "last_token_usage"));
  if (!total || !last || last->input > total->input || last->output > total->output ||
      last->cache_read > total->cache_read || last->cache_write > total->cache_write) {
    return std::nullopt;
  }
  return usage_difference(*last, *total);
}

TokenUsage usage_difference(const TokenUsage& earlier, const TokenUsage& later) {
  auto sub = [](std::uint64_t a, std::uint64_t b) { return a < b ? 0 : a - b; };
  return {sub(later.input, earlier.input), sub(later.output, earlier.output), sub(later.cache_read, earlier.cache_read),
          sub(later.cache_write, earlier.cache_write)};
}

std::optional<RolloutTail> read_rollout_tail(std::string_view text, std::string_view turn_id,
                                             std::size_t readable_after) {
  TailWalk walk(turn_id);
  std::size_t end = text.size();
  for (bool more = !text.empty(); more;) {
    const void* nl = end > 0 ? ::memrchr(text.data(), '\n', end) : nullptr;
    const std::size_t start = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : 0;
    const std::string_view line = text.substr(start, end - start);
    const std::size_t after = text.size() - end + readable_after;
    more = start > 0;
    end = more ? start - 1 : 0;
    if (!walk.line(line, after)) break;
  }
  return std::move(walk).finish();
}

std::optional<base::UniqueFd> open_rollout(const Path& path, std::uint64_t& size) {
  try {
    base::RegularFile file = base::open_regular_file(path, kMaxRolloutBytes);
    size = file.size;
    return std::move(file.fd);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

std::optional<RolloutTail> read_codex_rollout_tail(const Path& path, std::string_view turn_id) {
  std::uint64_t size = 0;
  auto fd = open_rollout(path, size);
  if (!fd) return std::nullopt;
  TailWalk walk(turn_id);
  BackwardLines lines(fd->get(), size);
  std::size_t readable_after = 0;
  while (auto line = lines.previous(readable_after)) {
    if (!walk.line(*line, readable_after)) break;
  }
  return std::move(walk).finish();
}

std::optional<JsonValue> read_codex_session_meta(const Path& path) {
  std::uint64_t size = 0;
  auto fd = open_rollout(path, size);
  if (!fd) return std::nullopt;
  json_lines::Parser parser;
  char chunk[kMetaBuffer];
  std::string line;
  std::size_t lines = 0;
  std::uint64_t total = 0;
  std::size_t pos = 0, filled = 0;
  bool eof = false;
  while (lines < kMetaLines) {
    // One line, without its "\n" or "\r\n"; the last one may lack the "\n".
    line.clear();
    bool complete = false;
    while (!complete) {
      if (pos == filled) {
        if (eof) break;
        ssize_t n = ::read(fd->get(), chunk, sizeof chunk);
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::nullopt;
        }
        total += static_cast<std::uint64_t>(n);
        if (n == 0 || total > kMaxRolloutBytes) {
          eof = true;
          break;
        }
        pos = 0;
        filled = static_cast<std::size_t>(n);
      }
      const void* nl = std::memchr(chunk + pos, '\n', filled - pos);
      const std::size_t stop = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - chunk) : filled;
      line.append(chunk + pos, stop - pos);
      pos = nl ? stop + 1 : filled;
      complete = nl != nullptr;
    }
    if (!complete && line.empty()) return std::nullopt;
    ++lines;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto parsed = parser.parse(line);
    if (parsed && parsed->type() == element_type::OBJECT && text_member_is(*parsed, "type", "session_meta")) {
      auto payload = member(*parsed, "payload");
      return payload ? json_lines::to_json(*payload) : JsonValue(nullptr);
    }
    if (!complete) return std::nullopt;
  }
  return std::nullopt;
}

bool codex_session_is_fork(const JsonValue& meta) {
  if (!meta.is_object()) return false;
  auto it = meta.find("forked_from_id");
  return it != meta.end() && it->is_string() && !base::is_blank(it->get_ref<const std::string&>());
}

std::optional<CodingAgentSessionParent> codex_subagent_parent(std::string_view session_id, const JsonValue& meta) {
  const JsonValue* at = &meta;
  for (std::string_view key : {"source", "subagent", "thread_spawn"}) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end() || !it->is_object()) return std::nullopt;
    at = &*it;
  }
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    auto it = at->find(key);
    if (it == at->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> parent = text("parent_thread_id");
  if (!parent) return std::nullopt;
  std::optional<std::string> agent_type = text("agent_role");
  if (!agent_type) agent_type = text("agent_nickname");
  return build_session_parent(session_id, *parent, std::nullopt, agent_type);
}

}  // namespace torvel::coding_agents::agents::codex
