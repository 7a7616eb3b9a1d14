/*
 * Reads Claude transcripts into captured sessions, starting from the JSON payload of a hook. A
 * transcript is loaded whole, trimmed to valid UTF-8 and parsed into turns; a subagent's session
 * also gets its parent and title from a small JSON file beside it. Because the agent may still be
 * writing, the waiting functions read the file afresh until its last turn is completed or time
 * runs out. read_claude_hook_sessions gathers the sessions one hook concerns and turns each read
 * error into an entry of its own.
 */
#include "coding_agents/agents/claude.hpp"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "coding_agents/agents/claude_turns.hpp"
#include "coding_agents/event_validation.hpp"

namespace torvel::coding_agents::agents::claude {

namespace {

// With a pause of 100 ms after each read, a wait makes about 30 reads at most, fewer when the
// caller's deadline comes sooner or reading is slow.
constexpr auto kWaitLimit = std::chrono::seconds(3);
constexpr auto kWaitPeriod = std::chrono::milliseconds(100);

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

// Every field may be absent, and a transcript without such a file leaves them all empty; its
// session is then attached straight to the main one.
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

bool is_completed(const CapturedSession& s) { return !s.turns.empty() && s.turns.back().completed(); }

// How much of a transcript's text is kept: all of it when it is valid UTF-8, all but an unfinished
// character at the very end (the agent is still writing it). Throws otherwise.
std::size_t kept_utf8_length(std::string_view text, const std::string& context) {
  if (validate_utf8(text)) return text.size();
  // An unfinished character is at most three bytes long, so step back no further. For "a" followed
  // by E2 82, `cut` goes from 3 to 1: the tail is a sequence that merely ends too soon, "a" is
  // valid, and 1 is returned.
  std::size_t cut = text.size();
  for (std::size_t back = 0; back < 3 && cut > 0; ++back) {
    unsigned char c = static_cast<unsigned char>(text[cut - 1]);
    --cut;
    if ((c & 0xC0) != 0x80) break;  // reached the lead byte (or an ASCII byte)
  }
  auto fault = base::find_utf8_fault(text.substr(cut));
  if (fault && !fault->error_len && fault->valid_up_to == 0 && validate_utf8(text.substr(0, cut))) return cut;
  throw base::Error("stream did not contain valid UTF-8").wrap(context);
}

// A whole transcript in memory of its own, always followed by spare bytes the JSON parser may
// read past the last line. Large transcripts ask for huge pages: a read of tens of megabytes
// otherwise spends much of its time in page faults and address translation misses.
class TranscriptText {
 public:
  static constexpr std::size_t kSpare = simdjson::SIMDJSON_PADDING;

  TranscriptText() = default;
  // The object owns its mapping, and a copy would unmap it a second time.
  TranscriptText(const TranscriptText&) = delete;
  TranscriptText& operator=(const TranscriptText&) = delete;
  ~TranscriptText() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
  }

  std::string_view view() const { return {static_cast<const char*>(data_), size_}; }
  // Bytes after the text that may be read.
  std::size_t spare() const { return capacity_ - size_; }

  // Throws "failed to read transcript {path}".
  void read(const std::filesystem::path& path) {
    const std::string context = "failed to read transcript " + path.string();
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw base::Error::os(errno).wrap(context);
    struct stat st {};
    std::size_t expected = 0;
    // The size is only a first guess: for anything but a regular file it stays 0, and the loop
    // below reads to the end in either case.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
    // One byte more than expected, so that the end of the file shows without growing.
    reserve(expected + 1);
    for (;;) {
      // Full but for the spare bytes. Without more room the read would ask for 0 bytes, return 0
      // and pass for the end of the file.
      if (capacity_ - kSpare == size_) reserve(2 * size_);
      ssize_t n = ::read(fd.get(), static_cast<char*>(data_) + size_, capacity_ - kSpare - size_);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw base::Error::os(errno).wrap(context);
      }
      if (n == 0) break;
      size_ += static_cast<std::size_t>(n);
    }
    // Bytes cut off here stay in the mapping and count towards spare(), which therefore never
    // falls below kSpare.
    size_ = kept_utf8_length(view(), context);
  }

 private:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  // Room for at least `text` bytes of text and the spare bytes.
  void reserve(std::size_t text) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t unit = text + kSpare >= kHugePage ? kHugePage : static_cast<std::size_t>(page > 0 ? page : 4096);
    // Rounds up to whole units: with 4096-byte pages, 5000 bytes of text and the spare ones take
    // 8192. Once text and spare bytes reach 2 MiB together, the unit is a huge page.
    const std::size_t wanted = (text + kSpare + unit - 1) / unit * unit;
    if (wanted <= capacity_) return;
    // mremap keeps the bytes but may move them, so an earlier view no longer holds. On failure the
    // members are still unchanged, and the destructor unmaps the old block.
    void* p = data_ == nullptr ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (wanted >= kHugePage) (void)::madvise(p, wanted, MADV_HUGEPAGE);  // a hint: without it, small pages
    data_ = p;
    capacity_ = wanted;
  }

  void* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

std::vector<CapturedTurn> read_turns(const TranscriptText& text, bool subagent, TitleScan* title) {
  return settle_claude_tool_associations(parse_claude_transcript(text.view(), subagent, title, true, text.spare()));
}

}  // namespace

HookPayload parse_claude_hook(std::string_view payload) {
  try {
    return read_hook_payload(base::parse_json_document(payload));
  } catch (const base::Error& e) {
    // Made valid UTF-8 before it is cut to 200 characters, so that the quoted payload cannot spoil
    // the error message.
    std::string shown = base::is_valid_utf8(payload) ? std::string(payload) : base::utf8_lossy(payload);
    throw e.wrap("Claude hook payload is not expected JSON; got: " + std::string(base::cut_to_scalars(shown, 200)));
  }
}

std::string read_transcript_text(const std::filesystem::path& path) {
  const std::string context = "failed to read transcript " + path.string();
  std::string text;
  try {
    text = base::read_file(path);
  } catch (const base::Error& e) {
    // An operating system error is built again from its number, so that it reads like the one from
    // TranscriptText::read.
    throw e.os_error() != 0 ? base::Error::os(e.os_error()).wrap(context) : e.wrap(context);
  }
  text.resize(kept_utf8_length(text, context));
  return text;
}

CapturedSession read_claude_transcript(const HookPayload& payload) {
  TranscriptText text;
  text.read(payload.transcript_path);
  TitleScan title{payload.session_id, std::nullopt, std::nullopt};
  CapturedSession session;
  session.session_id = payload.session_id;
  session.turns = read_turns(text, false, &title);
  // Taken only now, since the scan fills `title` while the turns are parsed.
  session.title = title.title();
  return session;
}

CapturedSession read_claude_subagent_transcript(const std::string& session_id, const std::filesystem::path& path) {
  std::optional<std::string> stem;
  if (path.has_filename() && path.filename() != "." && path.filename() != "..") {
    std::string s = path.stem().string();
    if (!s.empty() && base::is_valid_utf8(s)) stem = s;
  }
  if (!stem) throw base::Error("subagent transcript " + path.string() + " has no name");

  TranscriptText text;
  text.read(path);

  std::filesystem::path meta_path = path;
  // For "agent-x.jsonl" this names "agent-x.meta.json". A missing file is accepted, but one that
  // does not parse fails the whole read.
  meta_path.replace_extension("meta.json");
  SubagentMeta meta;
  if (std::optional<std::string> bytes = base::read_file_if_exists(meta_path)) {
    try {
      meta = read_meta(base::parse_json_document(*bytes));
    } catch (const base::Error& e) {
      throw e.wrap(meta_path.string() + " is not the expected JSON");
    }
  }

  CapturedSession session;
  session.session_id = session_id + ":" + *stem;
  // In session "s", the file "agent-x.jsonl" has the id "s:agent-x". A parent agent "p" gives
  // "s:agent-p", the same form, so it matches the id made from the parent's own file
  // "agent-p.jsonl".
  std::string parent_source = meta.parent_agent_id ? session_id + ":agent-" + *meta.parent_agent_id : session_id;
  session.parent = build_session_parent(session.session_id, parent_source, meta.tool_use_id, meta.agent_type);
  session.title = meta.description ? base::non_blank(*meta.description) : std::nullopt;
  session.turns = read_turns(text, true, nullptr);
  return session;
}

CapturedSession wait_for_completed_turn(const std::function<CapturedSession()>& read, SteadyTime deadline,
                                        const WaitTiming& timing) {
  const SteadyTime end = std::min(deadline, timing.clock->now() + kWaitLimit);
  // Reads at least once, even past the deadline, and again after each sleep. When time runs out
  // the unfinished session is returned and no error is raised; an error thrown by `read` ends the
  // wait at once.
  while (true) {
    CapturedSession session = read();
    if (is_completed(session) || timing.clock->now() >= end) return session;
    timing.sleeper->sleep_for(kWaitPeriod);
  }
}

CapturedSession wait_for_claude_turn(std::string_view payload_text, SteadyTime deadline, const WaitTiming& timing) {
  HookPayload payload = parse_claude_hook(payload_text);
  if (payload.agent_transcript_path) {
    std::filesystem::path path = *payload.agent_transcript_path;
    return wait_for_completed_turn([&] { return read_claude_subagent_transcript(payload.session_id, path); },
                                   deadline, timing);
  }
  return wait_for_completed_turn([&] { return read_claude_transcript(payload); }, deadline, timing);
}

// `payload` must be the parsed form of `payload_text`, because the route for a single stopped
// subagent parses the text again.
std::vector<SessionRead> read_claude_hook_sessions(std::string_view payload_text, const HookPayload& payload,
                                                   SteadyTime deadline, const WaitTiming& timing) {
  std::vector<SessionRead> out;
  // Only base::Error becomes an entry; anything else, such as std::bad_alloc from TranscriptText,
  // leaves the function.
  auto attempt = [&](auto&& read) {
    try {
      out.push_back(SessionRead{read(), std::nullopt});
    } catch (const base::Error& e) {
      out.push_back(SessionRead{std::nullopt, e});
    }
  };
  const bool subagent_stop = payload.hook_event_name && *payload.hook_event_name == "SubagentStop";
  if (subagent_stop && payload.agent_transcript_path) {
    attempt([&] { return wait_for_claude_turn(payload_text, deadline, timing); });
    return out;
  }
  if (!subagent_stop) {
    attempt([&] {
      return wait_for_completed_turn([&] { return read_claude_transcript(payload); }, deadline, timing);
    });
  }
  // Listed after the wait for the main session, so subagent files that appear meanwhile are found
  // too. Each is read once, finished or not.
  for (const std::filesystem::path& path : list_claude_subagent_transcripts(claude_subagent_dir(payload))) {
    attempt([&] { return read_claude_subagent_transcript(payload.session_id, path); });
  }
  return out;
}

std::filesystem::path claude_subagent_dir(const HookPayload& payload) {
  std::filesystem::path dir = payload.transcript_path;
  // The transcript "/p/s.jsonl" of session "s" gives "/p/s/subagents".
  dir.replace_filename(payload.session_id);
  return dir / "subagents";
}

std::vector<std::filesystem::path> list_claude_subagent_transcripts(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::optional<std::vector<base::DirEntry>> entries;
  try {
    entries = base::list_directory_if_exists(dir);
  } catch (const base::Error&) {
    // A folder that cannot be listed counts as one without subagents.
    return out;
  }
  if (!entries) return out;
  for (const base::DirEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (name.size() <= 6 || name.compare(0, 6, "agent-") != 0 || !base::is_valid_utf8(name)) continue;
    std::filesystem::path path = dir / name;
    // Leaves out "agent-x.meta.json", whose extension is ".json".
    if (path.extension() != ".jsonl") continue;
    base::EntryKind kind = entry.kind;
    if (kind == base::EntryKind::kSymlink) {
      try {
        // A link counts when it leads to a regular file; one that cannot be followed is passed
        // over.
        kind = base::entry_kind_followed(path);
      } catch (const base::Error&) {
        continue;
      }
    }
    if (kind != base::EntryKind::kFile) continue;
    out.push_back(std::move(path));
  }
  // Sorted by the bytes of the path, so that the result does not depend on the order of the
  // listing.
  std::sort(out.begin(), out.end(), [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.native() < b.native();
  });
  return out;
}

}  // namespace torvel::coding_agents::agents::claude
