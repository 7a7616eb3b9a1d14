/*
 * Turns a Claude hook payload into captured sessions, one for the main transcript and one for each
 * subagent transcript. Each transcript goes through `read_turns`, which cuts the file into lines,
 * hands them to a `TranscriptAssembly` and settles the tool associations of the finished turns.
 * The agent may still be writing when the hook runs, so the waiting functions read the whole
 * transcript again until its last turn is completed or time is up. `read_claude_hook_sessions`
 * joins these parts and turns a failed read into a result of its own.
 */
#include "coding_agents/agents/claude/claude.hpp"

#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "coding_agents/agents/claude/claude_turns.hpp"
#include "coding_agents/agents/hook_payload.hpp"
#include "coding_agents/agents/json_lines.hpp"
#include "coding_agents/events/event_validation.hpp"

namespace torvel::coding_agents::agents::claude {

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(3);
constexpr auto kWaitPeriod = std::chrono::milliseconds(100);

// The event name and the agent transcript path are optional, and their absence steers the later
// choice: without an event name the payload is handled as any event other than "SubagentStop".
HookPayload read_hook_payload(base::JsonView v) {
  base::ObjectReader r(v, "struct HookPayload");
  HookPayload p;
  p.session_id = r.req<std::string>("session_id");
  p.transcript_path = r.req<std::string>("transcript_path");
  p.hook_event_name = r.opt<std::string>("hook_event_name");
  p.agent_transcript_path = r.opt<std::string>("agent_transcript_path");
  r.finish();
  return p;
}

// Every field is optional, so a default value also stands for a subagent that has no meta file.
struct SubagentMeta {
  std::optional<std::string> agent_type;
  std::optional<std::string> description;
  std::optional<std::string> parent_agent_id;
  std::optional<std::string> tool_use_id;
};

SubagentMeta read_meta(base::JsonView v) {
  base::ObjectReader r(v, "struct SubagentMeta");
  SubagentMeta m;
  m.agent_type = r.opt<std::string>("agentType");
  m.description = r.opt<std::string>("description");
  m.parent_agent_id = r.opt<std::string>("parentAgentId");
  m.tool_use_id = r.opt<std::string>("toolUseId");
  r.finish();
  return m;
}

bool validate_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

// A session without turns counts as not completed, so the wait goes on while the transcript holds
// no turn yet.
bool is_completed(const CapturedSession& s) { return !s.turns.empty() && s.turns.back().completed(); }

// Transcripts come from a hook payload or an agent's folder: a file or a line past these is no
// transcript the agent itself could read back, and fails its session instead of the memory.
constexpr std::uint64_t kMaxTranscriptBytes = std::uint64_t{2} << 30;
constexpr std::size_t kMaxLineBytes = std::size_t{256} << 20;
constexpr std::uint64_t kMaxMetaBytes = std::uint64_t{1} << 20;

// How much of a transcript's last line is kept when no line feed ends it: all of it when it is
// valid UTF-8, all but an unfinished character at the very end (the agent is still writing it).
// Nothing when it is not UTF-8 otherwise: such a line is unreadable.
std::optional<std::size_t> kept_utf8_length(std::string_view text) {
  return json_lines::appended_utf8_length(text);
}

// The turns of a transcript read in pieces: every line goes to the assembly as soon as it is
// complete, so that a transcript of any size needs little memory beyond its longest line and
// what is kept of it. A line that is not UTF-8 is unreadable and passed over like one that is
// not JSON. Throws "failed to read transcript {path}": not a regular file, past the limits above.
std::vector<CapturedTurn> read_turns(const std::filesystem::path& path, bool subagent, TitleScan* title,
                                     const std::string& session_id, const CapturedTurns& captured) {
  // simdjson may load whole vector registers past the end of its input, so each buffer is
  // allocated this much longer than `capacity`, and those bytes are never filled by a read.
  constexpr std::size_t kSpare = simdjson::SIMDJSON_PADDING;  // readable bytes after any line
  const std::string context = "failed to read transcript " + path.string();
  base::RegularFile file = base::open_regular_file(path, kMaxTranscriptBytes, context);
  try {
    // Only a hint for the assembly's tables: a huge or sparse file must not size them.
    constexpr std::uint64_t kHintLimit = std::uint64_t{1} << 30;
    SettledTurns settled;
    // Binds the session id, so the assembly asks by turn id alone. Without `captured` the function
    // stays empty.
    if (captured) settled = [&](std::string_view turn_id) { return captured(session_id, turn_id); };
    TranscriptAssembly assembly(subagent, title, static_cast<std::size_t>(std::min(file.size, kHintLimit)),
                                std::move(settled));

    std::size_t capacity = std::size_t{256} << 10;  // grows to hold the longest line
    std::unique_ptr<char[]> buffer(new char[capacity + kSpare]);
    // `begin <= scanned <= end <= capacity` holds throughout: the bytes from `begin` to `end` are
    // the unfinished line, and those from `scanned` on have not been searched yet.
    std::size_t begin = 0;    // start of the line being read
    std::size_t scanned = 0;  // no line feed before this, from `begin` on
    std::size_t end = 0;
    // Counts every line from 0, unreadable ones too, so an index is the line's place in the file.
    std::size_t index = 0;
    std::uint64_t total = 0;
    auto hand_over = [&](std::string_view raw) {
      // The distance from the line's end to the end of the allocation. A line ending at offset
      // 1000 of the first buffer has 262144 + kSpare - 1000 bytes; since no line ends past
      // `capacity`, it is never less than kSpare.
      const std::size_t readable_after = capacity + kSpare - static_cast<std::size_t>(raw.data() + raw.size() - buffer.get());
      assembly.line(index++, raw, readable_after);
    };
    for (;;) {
      // Room must be made before reading: a read of zero bytes returns 0 and would pass for the
      // end of the file.
      if (end == capacity) {
        if (begin > 0) {
          // The finished lines in front are dropped and the unfinished one moves to the start. The
          // two ranges may overlap, hence memmove.
          std::memmove(buffer.get(), buffer.get() + begin, end - begin);
        } else {
          // The buffer is full of one line without its line feed.
          if (capacity > kMaxLineBytes) {
            throw base::Error("line " + std::to_string(index + 1) + " is longer than " + std::to_string(kMaxLineBytes) +
                              " bytes", base::kTooLarge);
          }
          // The one byte above the limit is for the line feed: a line of exactly kMaxLineBytes
          // still fits with it. Capacity doubles from 256 KiB to 256 MiB, then grows by that
          // single byte, and only when that is full too is the line too long.
          const std::size_t wider_capacity = std::min(2 * capacity, kMaxLineBytes + 1);
          std::unique_ptr<char[]> wider(new char[wider_capacity + kSpare]);
          std::memcpy(wider.get(), buffer.get(), end);
          buffer = std::move(wider);
          capacity = wider_capacity;
        }
        // After growing, `begin` is 0 and these steps change nothing; after moving, they shift the
        // offsets along with the bytes.
        end -= begin;
        scanned -= begin;
        begin = 0;
      }
      ssize_t n = ::read(file.fd.get(), buffer.get() + end, capacity - end);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw base::Error::os(errno);
      }
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      // Checked again while reading, because the agent can append to the file after it was opened.
      if (total > kMaxTranscriptBytes) throw base::file_too_large(kMaxTranscriptBytes);
      end += static_cast<std::size_t>(n);
      // One read can complete several lines. Searching from `scanned` rather than `begin` keeps a
      // line that spans many reads from being searched again each time.
      while (const void* nl = std::memchr(buffer.get() + scanned, '\n', end - scanned)) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer.get());
        std::string_view raw(buffer.get() + begin, at - begin);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        if (validate_utf8(raw)) {
          hand_over(raw);
        } else {
          // The line is passed over but still counted, so the lines after it keep their true
          // index.
          ++index;
        }
        begin = scanned = at + 1;
      }
      scanned = end;
    }
    // The last line when no line feed ends it.
    std::string_view tail(buffer.get() + begin, end - begin);
    if (std::optional<std::size_t> kept = kept_utf8_length(tail); kept && *kept > 0) hand_over(tail.substr(0, *kept));
    return settle_claude_tool_associations(std::move(assembly).finish());
  } catch (const base::Error& e) {
    // Both handlers add the same context; the second covers library exceptions such as a failed
    // allocation while the buffer grows.
    throw e.wrap(context);
  } catch (const std::exception& e) {
    throw base::Error::from_exception(e).wrap(context);
  }
}

}  // namespace

HookPayload parse_claude_hook(std::string_view payload) {
  try {
    return read_hook_payload(base::parse_json_document(payload));
  } catch (const base::Error& e) {
    throw payload_not_expected_json("Claude", payload, e);
  }
}

CapturedSession read_claude_transcript(const HookPayload& payload, const CapturedTurns& captured) {
  // Filled while `read_turns` runs, so the title may be taken only after it returns.
  TitleScan title{payload.session_id, std::nullopt, std::nullopt};
  CapturedSession session;
  session.session_id = payload.session_id;
  session.turns = read_turns(payload.transcript_path, false, &title, session.session_id, captured);
  session.title = title.title();
  return session;
}

CapturedSession read_claude_subagent_transcript(const std::string& session_id, const std::filesystem::path& path,
                                                const CapturedTurns& captured) {
  std::optional<std::string> stem;
  // The file's stem becomes part of the session id, so a path ending in a slash, or a stem that is
  // empty or not UTF-8, is refused before anything is read.
  if (path.has_filename() && path.filename() != "." && path.filename() != "..") {
    std::string s = path.stem().string();
    if (!s.empty() && base::is_valid_utf8(s)) stem = s;
  }
  if (!stem) throw base::Error("subagent transcript " + path.string() + " has no name");

  // For session "s1" and the file agent-7.jsonl this gives "s1:agent-7".
  const std::string subagent_session_id = session_id + ":" + *stem;
  std::vector<CapturedTurn> turns = read_turns(path, true, nullptr, subagent_session_id, captured);

  std::filesystem::path meta_path = path;
  // The meta file lies beside the transcript: agent-7.jsonl leads to agent-7.meta.json.
  meta_path.replace_extension("meta.json");
  SubagentMeta meta;
  // A missing meta file is accepted and leaves the parent at the main session; one that is there
  // but cannot be read as expected fails the whole subagent.
  if (std::optional<std::string> bytes = base::read_regular_file_if_exists(meta_path, kMaxMetaBytes)) {
    try {
      meta = read_meta(base::parse_json_document(*bytes));
    } catch (const base::Error& e) {
      throw e.wrap(meta_path.string() + " is not the expected JSON");
    }
  }

  CapturedSession session;
  session.session_id = subagent_session_id;
  // Built in the same form as `subagent_session_id`, so a parent agent id "7" names the session
  // that was read from agent-7.jsonl. Without one, the main session is the parent.
  std::string parent_source = meta.parent_agent_id ? session_id + ":agent-" + *meta.parent_agent_id : session_id;
  session.parent = build_session_parent(session.session_id, parent_source, meta.tool_use_id, meta.agent_type);
  session.title = meta.description ? base::non_blank(*meta.description) : std::nullopt;
  session.turns = std::move(turns);
  return session;
}

CapturedSession wait_for_completed_turn(const std::function<CapturedSession()>& read, SteadyTime deadline,
                                        const WaitTiming& timing) {
  const SteadyTime end = std::min(deadline, timing.clock->now() + kWaitLimit);
  while (true) {
    // Read before the clock is looked at, so a deadline already past still gives one reading,
    // completed or not.
    CapturedSession session = read();
    if (is_completed(session) || timing.clock->now() >= end) return session;
    timing.sleeper->sleep_for(kWaitPeriod);
  }
}

CapturedSession wait_for_claude_turn(std::string_view payload_text, SteadyTime deadline, const WaitTiming& timing) {
  HookPayload payload = parse_claude_hook(payload_text);
  // Only the path decides here, whatever the event name; `read_claude_hook_sessions` also asks for
  // "SubagentStop".
  if (payload.agent_transcript_path) {
    std::filesystem::path path = *payload.agent_transcript_path;
    return wait_for_completed_turn([&] { return read_claude_subagent_transcript(payload.session_id, path); },
                                   deadline, timing);
  }
  return wait_for_completed_turn([&] { return read_claude_transcript(payload); }, deadline, timing);
}

std::vector<SessionRead> read_claude_hook_sessions(std::string_view payload_text, const HookPayload& payload,
                                                   SteadyTime deadline, const WaitTiming& timing,
                                                   const CapturedTurns& captured) {
  std::vector<SessionRead> out;
  // Runs one read and adds exactly one result, holding either the session or the error, so the
  // reads after it still take place.
  auto attempt = [&](auto&& read) {
    try {
      out.push_back(SessionRead{read(), std::nullopt});
    } catch (const std::exception& e) {
      out.push_back(SessionRead{std::nullopt, base::Error::from_exception(e)});
    }
  };
  const bool subagent_stop = payload.hook_event_name && *payload.hook_event_name == "SubagentStop";
  if (subagent_stop && payload.agent_transcript_path) {
    const std::filesystem::path path = *payload.agent_transcript_path;
    attempt([&] {
      return wait_for_completed_turn([&] { return read_claude_subagent_transcript(payload.session_id, path, captured); },
                                     deadline, timing);
    });
    return out;
  }
  if (!subagent_stop) {
    attempt([&] {
      return wait_for_completed_turn([&] { return read_claude_transcript(payload, captured); }, deadline, timing);
    });
  }
  // These are read once, without the wait, so a subagent still running is captured with the turns
  // it has so far.
  for (const std::filesystem::path& path : list_claude_subagent_transcripts(claude_subagent_dir(payload))) {
    attempt([&] { return read_claude_subagent_transcript(payload.session_id, path, captured); });
  }
  return out;
}

// The file name gives way to the session id: /p/s1.jsonl with session "s1" leads to
// /p/s1/subagents.
std::filesystem::path claude_subagent_dir(const HookPayload& payload) {
  std::filesystem::path dir = payload.transcript_path;
  dir.replace_filename(payload.session_id);
  return dir / "subagents";
}

std::vector<std::filesystem::path> list_claude_subagent_transcripts(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::optional<std::vector<base::DirEntry>> entries;
  try {
    entries = base::list_directory_if_exists(dir);
  } catch (const base::Error&) {
    return out;
  }
  if (!entries) return out;
  for (const base::DirEntry& entry : *entries) {
    const std::string& name = entry.name;
    // At least one character must follow "agent-". Names that are not UTF-8 are left out, as they
    // could not become part of a session id.
    if (name.size() <= 6 || name.compare(0, 6, "agent-") != 0 || !base::is_valid_utf8(name)) continue;
    std::filesystem::path path = dir / name;
    // This also leaves out the meta files: the extension of agent-7.meta.json is ".json".
    if (path.extension() != ".jsonl") continue;
    base::EntryKind kind = entry.kind;
    // A link counts as what it points to; one that cannot be followed is skipped without failing
    // the list.
    if (kind == base::EntryKind::kSymlink) {
      try {
        kind = base::entry_kind_followed(path);
      } catch (const base::Error&) {
        continue;
      }
    }
    if (kind != base::EntryKind::kFile) continue;
    out.push_back(std::move(path));
  }
  // Directories are listed in no fixed order; comparing the raw names makes the order of results
  // repeatable.
  std::sort(out.begin(), out.end(), [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.native() < b.native();
  });
  return out;
}

}  // namespace torvel::coding_agents::agents::claude
