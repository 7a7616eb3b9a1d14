#include "coding_agents/agents/codex/codex_rollout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/files.hpp"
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
  return ::memmem(line.data(), line.size(), word.data(), word.size()) != nullptr;
}

// Reads all of `fd` up to `size` bytes into a buffer with `spare` readable bytes after them.
struct Buffer {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};
std::optional<Buffer> read_all(int fd, std::size_t size, std::size_t spare) {
  Buffer out{std::unique_ptr<char[]>(new char[size + spare]), 0};
  while (out.size < size) {
    ssize_t n = ::read(fd, out.data.get() + out.size, size - out.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.size += static_cast<std::size_t>(n);
  }
  std::memset(out.data.get() + out.size, 0, spare);
  return out;
}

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
  if (!counters) return std::nullopt;
  const auto [in, out, cached, written] =
      members(*counters, "input_tokens", "output_tokens", "cached_input_tokens", "cache_write_input_tokens");
  const auto input = whole_number(in);
  const auto output = whole_number(out);
  if (!input || !output) return std::nullopt;
  return TokenUsage{*input, *output, whole_number(cached).value_or(0), whole_number(written).value_or(0)};
}

std::optional<RolloutTail> read_rollout_tail(std::string_view text, std::string_view turn_id,
                                             std::size_t readable_after) {
  const auto kept = json_lines::appended_utf8_length(text);
  if (!kept) return std::nullopt;
  readable_after += text.size() - *kept;
  text = text.substr(0, *kept);

  RolloutTail out;
  std::optional<TokenUsage> last;  // the last count of the file
  bool settled = turn_id.empty();  // whether the turn has finished is known
  json_lines::Parser parser;
  // The empty text after a final line feed is no line.
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  for (bool more = !text.empty(); more;) {
    const void* nl = end > 0 ? ::memrchr(text.data(), '\n', end) : nullptr;
    const std::size_t start = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : 0;
    std::string_view line = text.substr(start, end - start);
    const std::size_t after = text.size() - end + readable_after;
    more = start > 0;
    end = more ? start - 1 : 0;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Lines that cannot be sought ones are not parsed; a name spelled with escapes could be.
    const bool wanted = contains(line, "token_count") || has_unicode_escape(line) ||
                        (!settled && (contains(line, "task_complete") || contains(line, "task_started")));
    if (!wanted) continue;
    auto parsed = parser.parse(line, after);
    if (!parsed) continue;
    if (auto usage = read_codex_token_count(*parsed)) {
      if (settled && out.turn_finished) {
        out.usage = usage;
        return out;
      }
      if (!last) last = usage;
      if (settled) break;
      continue;
    }
    if (settled) continue;
    if (auto done = event_payload(*parsed, "task_complete"); done && text_member_is(*done, "turn_id", turn_id)) {
      settled = true;
      out.turn_finished = true;
    } else if (auto began = event_payload(*parsed, "task_started");
               began && text_member_is(*began, "turn_id", turn_id)) {
      settled = true;
      if (last) break;
    }
  }
  if (!out.turn_finished) out.usage = last;
  return out;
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
  auto buffer = read_all(fd->get(), static_cast<std::size_t>(size), simdjson::SIMDJSON_PADDING);
  if (!buffer) return std::nullopt;
  return read_rollout_tail(std::string_view(buffer->data.get(), buffer->size), turn_id, simdjson::SIMDJSON_PADDING);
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
    if (!simdjson::validate_utf8(line.data(), line.size())) return std::nullopt;
    auto parsed = parser.parse(line);
    if (parsed && parsed->type() == element_type::OBJECT && text_member_is(*parsed, "type", "session_meta")) {
      auto payload = member(*parsed, "payload");
      return payload ? json_lines::to_json(*payload) : JsonValue(nullptr);
    }
    if (!complete) return std::nullopt;
  }
  return std::nullopt;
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
