#include "coding_agents/agents/claude/claude_turns.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <memory_resource>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/text.hpp"
#include "coding_agents/agents/claude/claude_records.hpp"
#include "coding_agents/events/event_validation.hpp"

namespace torvel::coding_agents::agents::claude {

namespace {

const Timestamp kEpoch{};

// Unicode white space around a line; most lines begin with "{" and end with "}".
std::string_view trim_line(std::string_view line) {
  if (!line.empty() && line.front() == '{' && line.back() == '}') return line;
  return base::trim(line);
}

bool is_epoch(const Timestamp& t) { return t == kEpoch; }

// Whole milliseconds from `from` to `to`, fractions dropped, at least 0.
std::uint64_t millis_between(const Timestamp& from, const Timestamp& to) {
  // Wide arithmetic: instants across the whole covered range do not fit 64-bit nanoseconds.
  __int128 ns = (static_cast<__int128>(to.seconds) - from.seconds) * 1'000'000'000 +
                (static_cast<__int128>(to.nanos) - static_cast<__int128>(from.nanos));
  if (ns <= 0) return 0;
  return static_cast<std::uint64_t>(ns / 1'000'000);
}

// The ids the assembly keeps (nodes, tool calls, model calls), copied once into a few large
// blocks that live as long as the assembly: one string each would cost an allocation and a free
// per line of a long session.
class IdStore {
 public:
  std::string_view keep(std::string_view id) {
    if (id.empty()) return {};
    if (id.size() > kBlock / 8) return large_.emplace_back(id);
    if (kBlock - used_ < id.size()) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, id.data(), id.size());
    used_ += id.size();
    return {at, id.size()};
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{64} << 10;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = kBlock;
  std::deque<std::string> large_;  // stays where it is as the store grows
};

struct DeferredEntry {
  Entry entry;
  Timestamp start;
  Timestamp end;
};

struct CallSlot {
  std::size_t turn;
  std::size_t index;
  bool final;
  Timestamp observed_at;
};

struct Slot {
  std::size_t turn;
  std::size_t index;
};

bool same_counts(const Usage& u, const CodingAgentLlmCall& c) {
  return u.input_tokens == c.input_tokens && u.output_tokens == c.output_tokens &&
         u.cache_read_input_tokens == c.cache_read_tokens && u.cache_creation_input_tokens == c.cache_creation_tokens;
}

class Assembler {
 public:
  Assembler(bool subagent, std::size_t text_size, SettledTurns settled)
      : subagent_(subagent), settled_(std::move(settled)) {
    // About one node per kilobyte of transcript: spare the rehashing of a long session.
    nodes_.reserve(text_size / 1024);
    parent_links_.reserve(text_size / 1024);
  }

  void handle(Entry& e, std::size_t line_index) {
    if (subagent_) e.is_sidechain = false;
    if (subagent_ && e.type == "assistant" && turns_.empty()) return;
    if (e.type == "custom-title" || e.type == "ai-title") return;
    const Node* parent = nullptr;  // the parent's entry when it was looked up already
    if (e.uuid) {
      auto& [key, node] = *node_entry(*e.uuid);  // references: they outlive a rehash
      if (e.parent_uuid) {
        auto& [parent_key, parent_node] = *node_entry(*e.parent_uuid);
        parent_links_.emplace_back(key, parent_key);
        parent = &parent_node;
      }
      const bool fresh = !node.seen;
      node.seen = true;
      if (fresh && !provisional_.empty()) withdraw_provisional(*e.uuid);
      if (!fresh && e.type != "assistant") {
        turn_started_.reset();
        return;
      }
    }
    std::optional<std::size_t> parent_turn;
    if (parent) {
      if (parent->turn != kNoTurn) parent_turn = parent->turn;
    } else if (e.parent_uuid) {
      parent_turn = turn_of_node(*e.parent_uuid);
    }
    if (e.type == "last-prompt") {
      last_prompt_line(e, line_index);
    } else {
      other_line(e, line_index, parent_turn);
    }
  }

  // A tool result lands in the turn of its call (see tool_result_line): a settled turn does not
  // keep its content.
  bool result_content_unwanted(std::string_view tool_use_id) const {
    auto it = tool_slots_.find(tool_use_id);
    return it != tool_slots_.end() && settled_turns_[it->second.turn];
  }

  // A tool use lands in the turn of its call when the id is known, else in the turn of the line's
  // parent (see other_line); a settled turn does not keep its input. Anything less plain (no
  // parent turn, a turn on hold) keeps it.
  bool use_input_unwanted(const Entry& e, std::string_view tool_id) const {
    if (e.type != "assistant" || !provisional_.empty()) return false;
    if (auto it = tool_slots_.find(tool_id); it != tool_slots_.end()) return settled_turns_[it->second.turn];
    if (!e.parent_uuid) return false;
    const std::optional<std::size_t> parent_turn = turn_of_node(*e.parent_uuid);
    return parent_turn && settled_turns_[*parent_turn];
  }

  std::vector<CapturedTurn> finish() && {
    if (!withdrawn_.empty()) {
      std::vector<CapturedTurn> kept;
      kept.reserve(turns_.size() - withdrawn_.size());
      for (std::size_t i = 0; i < turns_.size(); ++i) {
        if (!withdrawn_.contains(i)) kept.push_back(std::move(turns_[i]));
      }
      return kept;
    }
    return std::move(turns_);
  }

 private:
  std::size_t start_turn(const Entry& e, std::size_t line_index, std::string prompt, const Timestamp& at) {
    CapturedTurn turn;
    turn.id = claude_turn_id(e, line_index);
    turn.prompt = std::move(prompt);
    turn.started_at = at;
    turn.ended_at = at;
    std::size_t index = turns_.size();
    map_node(turn.id, index);
    settled_turns_.push_back(settled_ && settled_(turn.id));
    turns_.push_back(std::move(turn));
    return index;
  }

  void last_prompt_line(const Entry& e, std::size_t line_index) {
    std::optional<std::string> prompt = claude_prompt_text(e);
    if (!prompt) {
      turn_started_.reset();
      return;
    }
    bool leaf_known = e.leaf_uuid && turn_of_node(*e.leaf_uuid);
    if (leaf_known || turn_started_) {
      if (e.leaf_uuid && !leaf_known) map_node(*e.leaf_uuid, *turn_started_);
      turn_started_.reset();
      return;
    }
    const bool leaf_unseen = e.leaf_uuid && !seen(*e.leaf_uuid);
    std::size_t index = start_turn(e, line_index, std::move(*prompt), last_ts_.value_or(kEpoch));
    if (!e.uuid && !e.leaf_uuid) {
      // Its id changes when its answer ends: what the capture took under this one says nothing.
      unnamed_turns_.insert(index);
      settled_turns_[index] = false;
    }
    if (!e.leaf_uuid) {
      turn_started_.reset();
      return;
    }
    const std::string& leaf = *e.leaf_uuid;
    map_node(leaf, index);
    std::vector<DeferredEntry> attached;
    std::vector<DeferredEntry> kept;
    for (DeferredEntry& d : deferred_) {
      bool related = (d.entry.uuid && (on_ancestor_path(leaf, *d.entry.uuid) || on_ancestor_path(*d.entry.uuid, leaf))) ||
                     (d.entry.parent_uuid && on_ancestor_path(*d.entry.parent_uuid, leaf));
      (related ? attached : kept).push_back(std::move(d));
    }
    deferred_ = std::move(kept);
    for (DeferredEntry& d : attached) apply_assistant_entry(d.entry, index, d.start, d.end);
    // A leaf not read yet may be a line the agent writes later (it does so for its own prompt):
    // the turn holds until that line shows it was no prompt of its own.
    if (leaf_unseen && attached.empty()) provisional_.push_back(Provisional{leaf, turns_[index].id, index});
    turn_started_.reset();
  }

  bool seen(const std::string& node) const {
    auto it = nodes_.find(node);
    return it != nodes_.end() && it->second.seen;
  }

  // The leaf of a provisional turn was just read: the turn goes, as if its "last-prompt" line
  // had named a known node, unless something has landed in it since.
  void withdraw_provisional(const std::string& leaf) {
    auto it = std::find_if(provisional_.begin(), provisional_.end(), [&](const Provisional& p) { return p.leaf == leaf; });
    if (it == provisional_.end()) return;
    for (const std::string* key : {&it->leaf, &it->turn_id}) {
      auto node = nodes_.find(*key);
      if (node != nodes_.end() && node->second.turn == it->turn) node->second.turn = kNoTurn;
    }
    withdrawn_.insert(it->turn);
    provisional_.erase(it);
    while (!turns_.empty() && withdrawn_.erase(turns_.size() - 1) != 0) {
      turns_.pop_back();
      settled_turns_.pop_back();
    }
  }

  // Turn `turn` got content or a node of its own: it stays, whatever its leaf turns out to be.
  void keep_provisional(std::size_t turn, const std::string* key = nullptr) {
    std::erase_if(provisional_, [&](const Provisional& p) {
      return p.turn == turn && (key == nullptr || (*key != p.leaf && *key != p.turn_id));
    });
  }

  static bool is_tool_result_line(const Entry& e) {
    if (e.type != "user" || !e.message || e.message->content.kind != MessageContent::Kind::Array) return false;
    for (const ContentBlock& b : e.message->content.blocks) {
      if (b.kind == BlockKind::ToolResult && b.tool_use_id) return true;
    }
    return false;
  }

  void other_line(Entry& e, std::size_t line_index, std::optional<std::size_t> parent_turn) {
    std::optional<std::string> prompt;
    bool prompt_read = false;
    if (is_tool_result_line(e)) {
      bool exception = false;
      if (subagent_ && turns_.empty()) {
        prompt = claude_prompt_text(e);
        prompt_read = true;
        exception = prompt.has_value();
      }
      if (!exception) {
        tool_result_line(e, parent_turn);
        return;
      }
    }
    if (!prompt_read) prompt = claude_prompt_text(e);
    if (prompt) {
      std::size_t index = start_turn(e, line_index, std::move(*prompt), e.timestamp.value_or(kEpoch));
      turn_started_ = index;
    } else if (e.type == "assistant") {
      if (!e.timestamp) {
        turn_started_.reset();
        return;
      }
      const Timestamp ts = *e.timestamp;
      std::optional<std::size_t> target = parent_turn;
      if (!target && !turns_.empty() && !turns_.back().response) target = turns_.size() - 1;
      if (!target) {
        deferred_.push_back(DeferredEntry{std::move(e), last_ts_.value_or(ts), ts});
        last_ts_ = ts;
        turn_started_.reset();
        return;
      }
      apply_assistant_entry(e, *target, last_ts_.value_or(ts), ts);
      turn_started_.reset();
    } else {
      if (parent_turn && e.uuid) map_node(*e.uuid, *parent_turn);
      turn_started_.reset();
    }
    if (e.timestamp) last_ts_ = e.timestamp;
  }

  void tool_result_line(Entry& e, std::optional<std::size_t> parent_turn) {
    if (parent_turn) {
      for (ContentBlock& b : e.message->content.blocks) {
        std::optional<ToolResult> r = read_tool_result_block(std::move(b));
        if (!r) continue;
        auto it = tool_slots_.find(r->tool_use_id);
        if (it == tool_slots_.end()) continue;
        CodingAgentToolCall& call = turns_[it->second.turn].tool_calls[it->second.index];
        call.output = std::move(r->output);
        call.error = std::move(r->error);
        call.status = r->is_error ? ToolCallStatus::Failed : ToolCallStatus::Succeeded;
        call.ended_at = e.timestamp;
        if (call.started_at && call.ended_at) {
          call.duration_ms = millis_between(*call.started_at, *call.ended_at);
        } else {
          call.duration_ms.reset();
        }
      }
      if (e.uuid) map_node(*e.uuid, *parent_turn);
    }
    if (e.timestamp) last_ts_ = e.timestamp;
    turn_started_.reset();
  }

  bool on_ancestor_path(std::string_view start, std::string_view target) {
    // The parent map is built only when a walk needs it: most transcripts never walk.
    for (; parent_links_read_ < parent_links_.size(); ++parent_links_read_) {
      auto& [node, parent] = parent_links_[parent_links_read_];
      parent_of_[node] = parent;
    }
    std::unordered_set<std::string_view> visited;
    std::string_view node = start;
    while (true) {
      if (node == target) return true;
      if (!visited.insert(node).second) return false;
      auto it = parent_of_.find(node);
      if (it == parent_of_.end()) return false;
      node = it->second;
    }
  }

  // claude_llm_call_id, remembering the last name-based id: the streamed copies of one answer
  // follow each other and share it, and its hash is the costly part.
  const std::optional<std::string>& llm_call_id(const Entry& e) {
    if (!e.message || !e.request_id || !e.message->id) {
      other_call_id_ = claude_llm_call_id(e);
      return other_call_id_;
    }
    if (last_call_id_ && *e.request_id == last_request_id_ && *e.message->id == last_message_id_) {
      return last_call_id_;
    }
    last_call_id_ = claude_llm_call_id(e);
    last_request_id_ = *e.request_id;
    last_message_id_ = *e.message->id;
    return last_call_id_;
  }

  // The entry's tool inputs move into the calls: the entry is not read again after this.
  void apply_assistant_entry(Entry& e, std::size_t a, Timestamp start, Timestamp end) {
    if (!provisional_.empty()) keep_provisional(a);
    const std::optional<std::string>& call_id = llm_call_id(e);
    if (end < start) start = end;

    if (e.message && e.message->content.kind == MessageContent::Kind::Array) {
      for (ContentBlock& b : e.message->content.blocks) {
        std::optional<CodingAgentToolCall> t = tool_use_block_to_call(std::move(b), call_id, end);
        if (!t) continue;
        auto it = tool_slots_.find(t->id);
        if (it != tool_slots_.end()) {
          CodingAgentToolCall& old = turns_[it->second.turn].tool_calls[it->second.index];
          old.name = std::move(t->name);
          old.kind = std::move(t->kind);
          old.model_call_id = std::move(t->model_call_id);
          old.arguments = std::move(t->arguments);
          if (!old.started_at) old.started_at = t->started_at;
          if (old.status == ToolCallStatus::Pending || old.status == ToolCallStatus::Running) {
            old.status = ToolCallStatus::Running;
          }
        } else {
          std::vector<CodingAgentToolCall>& calls = turns_[a].tool_calls;
          tool_slots_.emplace(ids_.keep(t->id), Slot{a, calls.size()});
          calls.push_back(std::move(*t));
        }
      }
    }

    record_model_call(e, a, call_id, start, end);
    if (e.uuid) map_node(*e.uuid, a);
  }

  // Makes `c` the model call a line states (its candidate copy). Every field is set: the streamed
  // copies of one answer overwrite each other in place, keeping the memory of their texts.
  static void fill_call(CodingAgentLlmCall& c, const Entry& e, const std::string& call_id, const Timestamp& start,
                        const Timestamp& end) {
    const Message& m = *e.message;
    const Usage& u = *m.usage;
    c.id = call_id;
    if (m.provider && !base::is_blank(*m.provider)) c.provider = *m.provider;
    else c.provider = "unknown";
    if (m.model) c.model = *m.model;
    else c.model = "unknown";
    c.input_tokens = u.input_tokens;
    c.output_tokens = u.output_tokens;
    c.cache_read_tokens = u.cache_read_input_tokens;
    c.cache_creation_tokens = u.cache_creation_input_tokens;
    c.started_at = start;
    c.ended_at = end;
    CodingAgentCallAccounting& acc = c.accounting ? *c.accounting : c.accounting.emplace();
    acc.version = 2;
    acc.request_id = e.request_id;
    acc.message_id = m.id;
    acc.cache_creation_1h_tokens.reset();
    acc.cache_creation_5m_tokens.reset();
    if (u.cache_creation) {
      const std::uint64_t total = u.cache_creation_input_tokens;
      if (u.cache_creation->ephemeral_1h_input_tokens) {
        acc.cache_creation_1h_tokens = std::min(*u.cache_creation->ephemeral_1h_input_tokens, total);
      }
      if (u.cache_creation->ephemeral_5m_input_tokens) {
        acc.cache_creation_5m_tokens =
            std::min(*u.cache_creation->ephemeral_5m_input_tokens, total - acc.cache_creation_1h_tokens.value_or(0));
      }
    }
    acc.speed = u.speed;
    acc.service_tier = u.service_tier;
    acc.inference_geo = u.inference_geo;
    acc.conflicting_observations = false;
  }

  void record_model_call(const Entry& e, std::size_t a, const std::optional<std::string>& call_id,
                         const Timestamp& start, const Timestamp& end) {
    if (!e.message || !e.message->usage || !call_id) return;
    const Message& m = *e.message;
    if (m.model && !m.model->empty() && (*m.model)[0] == '<') return;
    const Usage& u = *m.usage;

    const bool has_stop = m.stop_reason.has_value();
    const bool ends = assistant_entry_ends_turn(e);
    std::size_t holder;
    auto it = call_slots_.find(*call_id);
    if (it != call_slots_.end()) {
      CallSlot& s = it->second;
      holder = s.turn;
      CodingAgentLlmCall& in_place = turns_[s.turn].llm_calls[s.index];
      const bool conflict = (in_place.accounting && in_place.accounting->conflicting_observations) ||
                            (has_stop && s.final && !same_counts(u, in_place));
      const Timestamp old_start = in_place.started_at;
      const Timestamp old_end = in_place.ended_at;
      const bool wins = (s.final == has_stop && !(end < s.observed_at)) || (!s.final && has_stop);
      if (wins) {
        fill_call(in_place, e, *call_id, start, end);
        s.final = has_stop;
        s.observed_at = end;
      }
      if (!in_place.accounting) in_place.accounting = CodingAgentCallAccounting{};
      in_place.accounting->conflicting_observations = conflict;
      in_place.started_at = std::min(old_start, start);
      in_place.ended_at = std::max(old_end, end);
      CapturedTurn& t = turns_[s.turn];
      t.ended_at = std::max(t.ended_at, end);
      if (ends) t.response = claude_response_text(e);
    } else {
      holder = a;
      CapturedTurn& t = turns_[a];
      if (is_epoch(t.started_at)) t.started_at = start;
      t.ended_at = std::max(t.ended_at, end);
      if (ends) t.response = claude_response_text(e);
      call_slots_.emplace(ids_.keep(*call_id), CallSlot{a, t.llm_calls.size(), has_stop, end});
      fill_call(t.llm_calls.emplace_back(), e, *call_id, start, end);
    }
    if (ends && unnamed_turns_.erase(holder) != 0) {
      turns_[holder].id = "assistant:" + *call_id;
      map_node(turns_[holder].id, holder);
    }
  }

  bool subagent_;
  SettledTurns settled_;
  std::vector<bool> settled_turns_;  // by turn index
  IdStore ids_;
  std::optional<std::string> other_call_id_;
  std::optional<std::string> last_call_id_;
  std::string last_request_id_;
  std::string last_message_id_;
  std::vector<CapturedTurn> turns_;
  std::vector<DeferredEntry> deferred_;
  // Node ids read so far (`seen`) and the keys of the node-to-turn map (node and turn ids).
  struct Node {
    bool seen = false;
    std::size_t turn = kNoTurn;
  };
  static constexpr std::size_t kNoTurn = static_cast<std::size_t>(-1);
  std::optional<std::size_t> turn_of_node(const std::string& key) const {
    auto it = nodes_.find(key);
    if (it == nodes_.end() || it->second.turn == kNoTurn) return std::nullopt;
    return it->second.turn;
  }
  // A key's entry, added unseen and without a turn (as good as absent) when it is new.
  std::pmr::unordered_map<std::string_view, Node>::iterator node_entry(std::string_view key) {
    auto it = nodes_.find(key);
    if (it == nodes_.end()) it = nodes_.emplace(ids_.keep(key), Node{}).first;
    return it;
  }
  void map_node(const std::string& key, std::size_t turn) {
    if (!provisional_.empty()) keep_provisional(turn, &key);
    node_entry(key)->second.turn = turn;
  }

  // Turns started by a "last-prompt" line whose leaf had not been read yet.
  struct Provisional {
    std::string leaf;
    std::string turn_id;
    std::size_t turn;
  };
  std::vector<Provisional> provisional_;
  // Provisional turns whose leaf turned up: left out of the result.
  std::unordered_set<std::size_t> withdrawn_;

  // Keys and values view the ids in `ids_`. The tables take their entries from one arena: a long
  // session adds entries by the ten thousand, and the arena hands them out and gives them back
  // in a few large blocks.
  std::pmr::monotonic_buffer_resource arena_;
  std::pmr::unordered_map<std::string_view, Node> nodes_{&arena_};
  std::vector<std::pair<std::string_view, std::string_view>> parent_links_;
  std::size_t parent_links_read_ = 0;
  std::pmr::unordered_map<std::string_view, std::string_view> parent_of_{&arena_};
  std::pmr::unordered_map<std::string_view, CallSlot> call_slots_{&arena_};
  std::pmr::unordered_map<std::string_view, Slot> tool_slots_{&arena_};
  std::unordered_set<std::size_t> unnamed_turns_;
  std::optional<Timestamp> last_ts_;
  std::optional<std::size_t> turn_started_;
};

}  // namespace

struct TranscriptAssembly::Impl {
  Impl(bool subagent, TitleScan* title, std::size_t size_hint, SettledTurns settled)
      : assembler(subagent, size_hint, std::move(settled)), title(title) {}
  Assembler assembler;
  UnwantedToolValues unwanted;  // set when some turns are settled
  LineReader reader;
  TitleScan* title;
  Entry entry;
  std::optional<TitleLine> title_line;
};

TranscriptAssembly::TranscriptAssembly(bool subagent, TitleScan* title, std::size_t size_hint, SettledTurns settled)
    : impl_(std::make_unique<Impl>(subagent, title, size_hint, settled)) {
  if (settled) {
    const Assembler* a = &impl_->assembler;
    impl_->unwanted.result_content = [a](std::string_view id) { return a->result_content_unwanted(id); };
    impl_->unwanted.use_input = [a](const Entry& e, std::string_view id) { return a->use_input_unwanted(e, id); };
  }
}
TranscriptAssembly::~TranscriptAssembly() = default;

void TranscriptAssembly::line(std::size_t index, std::string_view raw, std::size_t readable_after) {
  Impl& s = *impl_;
  std::string_view line = trim_line(raw);
  if (line.empty()) return;
  const std::size_t after = static_cast<std::size_t>(raw.data() + raw.size() - (line.data() + line.size())) + readable_after;
  s.title_line.reset();
  const UnwantedToolValues* unwanted = s.unwanted.result_content ? &s.unwanted : nullptr;
  bool ok = s.title ? s.reader.read(line, s.entry, &s.title->session_id, &s.title_line, after, unwanted)
                    : s.reader.read(line, s.entry, nullptr, nullptr, after, unwanted);
  if (s.title_line) {
    auto& slot = s.title_line->kind == TitleLine::Kind::Custom ? s.title->custom : s.title->ai;
    slot = trimmed_text(s.title_line->text);
  }
  if (ok) s.assembler.handle(s.entry, index);
}

std::vector<CapturedTurn> TranscriptAssembly::finish() && { return std::move(impl_->assembler).finish(); }

std::vector<CapturedTurn> parse_claude_transcript(std::string_view text, bool subagent, TitleScan* title) {
  return parse_claude_transcript(text, subagent, title, simdjson::validate_utf8(text.data(), text.size()));
}

std::vector<CapturedTurn> parse_claude_transcript(std::string_view text, bool subagent, TitleScan* title,
                                                  bool valid_utf8, std::size_t readable_after) {
  TranscriptAssembly assembly(subagent, title, text.size());
  // Text read from disk is valid UTF-8 already; anything else is checked line by line, since a
  // line that is not UTF-8 is no JSON either.
  const char* const text_end = text.data() + text.size();
  for_each_line(text, [&](std::size_t index, std::string_view raw) {
    if (!valid_utf8 && !simdjson::validate_utf8(raw.data(), raw.size())) return;
    assembly.line(index, raw, static_cast<std::size_t>(text_end - (raw.data() + raw.size())) + readable_after);
  });
  return std::move(assembly).finish();
}

std::vector<CapturedTurn> settle_claude_tool_associations(std::vector<CapturedTurn> turns) {
  for (CapturedTurn& turn : turns) {
    std::set<std::string, std::less<>> ids;
    for (const CodingAgentLlmCall& c : turn.llm_calls) ids.insert(c.id);
    for (CodingAgentToolCall& t : turn.tool_calls) {
      std::tie(t.association, t.model_call_id) = keep_known_model_call(t.association, t.model_call_id, ids);
    }
  }
  return turns;
}

}  // namespace torvel::coding_agents::agents::claude
