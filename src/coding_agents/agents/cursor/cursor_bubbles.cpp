/*
 * Turns the stored JSON of chat bubbles into Bubble values, on several threads when there are many
 * rows. Rows given to BubbleReaders::add are copied into chunks, each chunk is read by read_bubble
 * on whichever thread takes it, and finish moves the results to the places that a callback names,
 * which NamedBubbles::find can supply. read_bubble tries the simdjson reader first and falls back
 * to the general JSON reader, so the two must give the same bubble for the same input. The chunk
 * list, the task counters and the closed flag are shared under one mutex, while each thread has a
 * parser and text store of its own.
 */
#include "coding_agents/agents/cursor/cursor_bubbles.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <limits>
#include <numeric>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "coding_agents/agents/json_lines.hpp"

namespace torvel::coding_agents::agents::cursor {

// The pointer leads into `v` and lasts no longer than it. A key whose value is JSON null still
// gives a pointer; only a missing key or a non-object gives nullptr.
const JsonValue* member(const JsonValue& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const JsonValue* at_path(const JsonValue& v, std::string_view a, std::string_view b) {
  const JsonValue* first = member(v, a);
  return first == nullptr ? nullptr : member(*first, b);
}

std::optional<std::int64_t> json_i64(const JsonValue& v) {
  // Unsigned is tested first because is_number_integer also holds for unsigned numbers.
  // 9223372036854775808, one above the INT64 maximum, gives nothing here instead of wrapping to a
  // negative number. A value written as 1.0 is a float and gives nothing either.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<Timestamp> millis_time(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  auto ms = json_i64(*v);
  if (!ms) return std::nullopt;
  return Timestamp::from_unix_millis(*ms);
}

namespace {

std::optional<Timestamp> bubble_time(const JsonValue& bubble) {
  const JsonValue* created = member(bubble, "createdAt");
  // A string is read only as RFC 3339 and anything else only as whole milliseconds; a missing key
  // passes through millis_time as nullptr.
  if (created != nullptr && created->is_string()) return base::parse_rfc3339(created->get_ref<const std::string&>());
  return millis_time(created);
}

// A non-negative whole count; anything else counts as 0.
std::uint64_t token_count(const JsonValue* v) {
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  return 0;
}

// The match is exact, case included: "Completed" is Unknown, as is a missing status.
ToolCallStatus chat_tool_status(std::optional<std::string_view> status) {
  if (!status) return ToolCallStatus::Unknown;
  const std::string_view s = *status;
  if (s == "completed" || s == "success") return ToolCallStatus::Succeeded;
  if (s == "error" || s == "failed") return ToolCallStatus::Failed;
  if (s == "denied" || s == "rejected") return ToolCallStatus::Denied;
  if (s == "cancelled" || s == "aborted") return ToolCallStatus::Cancelled;
  return ToolCallStatus::Unknown;
}

// The view points into the JSON value, so callers keep or compare it while that value lives.
std::optional<std::string_view> string_member(const JsonValue* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

// Sets the text or the value, never both, and neither for a missing or null member. A text waits
// for resolve to turn it into a value.
StoredContent stored_content(const JsonValue* v, TextStore& texts) {
  StoredContent out;
  if (v == nullptr || v->is_null()) return out;
  if (v->is_string()) {
    out.text = texts.keep(std::string_view(v->get_ref<const std::string&>()));
  } else {
    out.value = *v;
  }
  return out;
}

// A bubble that only the general reader takes.
Bubble bubble_from_value(const JsonValue& b, TextStore& texts) {
  Bubble out;
  if (const JsonValue* t = member(b, "type")) out.type = json_i64(*t);
  // read() is asked as soon as the type is known; a bubble it turns down carries its type and
  // nothing else.
  if (!out.read()) return out;
  out.text = texts.keep(string_member(member(b, "text")));
  out.time = bubble_time(b);
  // Type 1 carries an id and a model, the other types read here carry token counts and perhaps a
  // tool call.
  if (out.type == 1) {
    out.bubble_id = texts.keep(string_member(member(b, "bubbleId")));
    out.model = texts.keep(string_member(at_path(b, "modelInfo", "modelName")));
    return out;
  }
  out.input_tokens = token_count(at_path(b, "tokenCount", "inputTokens"));
  out.output_tokens = token_count(at_path(b, "tokenCount", "outputTokens"));
  const JsonValue* tool = member(b, "toolFormerData");
  if (tool != nullptr && tool->is_object()) {
    Bubble::Tool& t = out.tool.emplace();
    t.id = texts.keep(string_member(member(*tool, "toolCallId")));
    t.name = texts.keep(string_member(member(*tool, "name")));
    t.status = chat_tool_status(string_member(member(*tool, "status")));
    const JsonValue* raw = member(*tool, "rawArgs");
    // The presence of rawArgs decides, not its content: with rawArgs null and params filled, the
    // arguments stay empty. The simdjson reader below chooses the same way.
    t.arguments = stored_content(raw != nullptr ? raw : member(*tool, "params"), texts);
    t.output = stored_content(member(*tool, "result"), texts);
  }
  return out;
}

namespace fast {

using simdjson::dom::element;
using simdjson::dom::element_type;
using json_lines::members;

std::optional<std::string_view> text(std::optional<element> v) {
  if (!v || v->type() != element_type::STRING) return std::nullopt;
  return v->get_string().value_unsafe();
}

// As json_i64 reads the value: simdjson holds every whole number that fits as INT64.
std::optional<std::int64_t> i64(std::optional<element> v) {
  if (!v || v->type() != element_type::INT64) return std::nullopt;
  return v->get_int64().value_unsafe();
}

std::uint64_t count(std::optional<element> v) {
  // simdjson uses UINT64 only for numbers above the INT64 maximum, so ordinary counts take the
  // next line, where -3 becomes 0.
  if (v && v->type() == element_type::UINT64) return v->get_uint64().value_unsafe();
  if (auto n = i64(v)) return *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
  return 0;
}

StoredContent stored_content(std::optional<element> v, TextStore& texts) {
  StoredContent out;
  if (!v || v->is_null()) return out;
  if (v->type() == element_type::STRING) {
    out.text = texts.keep(v->get_string().value_unsafe());
  } else {
    out.value = json_lines::to_json(*v);
  }
  return out;
}

// The positions are relied on twice: by the indexes in bubble_members and by the order of the
// names bound in bubble. A new or moved key needs both changed, along with the length checks
// below.
constexpr std::array<std::string_view, 7> kBubbleKeys = {"type",      "bubbleId",   "text",          "createdAt",
                                                         "modelInfo", "tokenCount", "toolFormerData"};
// In these lists too, the order is that of the names that bubble binds to the result.
constexpr std::array<std::string_view, 1> kModelKeys = {"modelName"};
constexpr std::array<std::string_view, 2> kTokenKeys = {"inputTokens", "outputTokens"};
constexpr std::array<std::string_view, 6> kToolKeys = {"toolCallId", "name", "status", "rawArgs", "params", "result"};

// members(b, kBubbleKeys), with each name told apart by its length first: a bubble's members are
// walked once per row, and most of them are not read.
static_assert(kBubbleKeys[0].size() == 4 && kBubbleKeys[1].size() == 8 && kBubbleKeys[2].size() == 4 &&
              kBubbleKeys[3].size() == 9 && kBubbleKeys[4].size() == 9 && kBubbleKeys[5].size() == 10 &&
              kBubbleKeys[6].size() == 14);
std::array<std::optional<element>, kBubbleKeys.size()> bubble_members(element b) {
  std::array<std::optional<element>, kBubbleKeys.size()> found;
  if (b.type() != element_type::OBJECT) return found;
  const simdjson::dom::object fields = b.get_object().value_unsafe();
  for (const auto field : fields) {
    const std::string_view key = field.key;
    // The array's size stands for "not a key we read"; the bounds check after the switch drops
    // such a member. When a name is repeated, its last value stands.
    std::size_t i = kBubbleKeys.size();
    switch (key.size()) {
      case 4:
        i = key == kBubbleKeys[0] ? 0 : key == kBubbleKeys[2] ? 2 : i;
        break;
      case 8:
        i = key == kBubbleKeys[1] ? 1 : i;
        break;
      case 9:
        i = key == kBubbleKeys[3] ? 3 : key == kBubbleKeys[4] ? 4 : i;
        break;
      case 10:
        i = key == kBubbleKeys[5] ? 5 : i;
        break;
      case 14:
        i = key == kBubbleKeys[6] ? 6 : i;
        break;
      default:
        break;
    }
    if (i < found.size()) found[i] = field.value;
  }
  return found;
}

// The counterpart of bubble_from_value for a simdjson element; a change to one belongs in the
// other. Strings are kept in `texts` at once because the element's own strings go when the parser
// reads its next document.
Bubble bubble(element b, TextStore& texts) {
  const auto [type, bubble_id, text_value, created, model_info, token_count, tool] = bubble_members(b);
  Bubble out;
  out.type = i64(type);
  if (!out.read()) return out;
  out.text = texts.keep(text(text_value));
  if (created) {
    if (created->type() == element_type::STRING) {
      out.time = base::parse_rfc3339(created->get_string().value_unsafe());
    } else if (auto ms = i64(created)) {
      out.time = Timestamp::from_unix_millis(*ms);
    }
  }
  if (out.type == 1) {
    out.bubble_id = texts.keep(text(bubble_id));
    if (model_info) out.model = texts.keep(text(members(*model_info, kModelKeys)[0]));
    return out;
  }
  if (token_count) {
    const auto [input, output] = members(*token_count, kTokenKeys);
    out.input_tokens = count(input);
    out.output_tokens = count(output);
  }
  if (tool && tool->type() == element_type::OBJECT) {
    const auto [call_id, name, status, raw_args, params, result] = members(*tool, kToolKeys);
    Bubble::Tool& t = out.tool.emplace();
    t.id = texts.keep(text(call_id));
    t.name = texts.keep(text(name));
    t.status = chat_tool_status(text(status));
    t.arguments = stored_content(raw_args ? raw_args : params, texts);
    t.output = stored_content(result, texts);
  }
  return out;
}

}  // namespace fast

// A text holding JSON becomes that value, any other text a JSON text. After the bubble is read:
// the parser's document is the bubble's until then.
void resolve(StoredContent& content, json_lines::DocumentParser& parser) {
  if (!content.text) return;
  try {
    // The text {"a":1} becomes an object and 42 a number, while ls -la does not parse and becomes
    // a JSON string.
    content.value = parser.parse(*content.text);
  } catch (const base::Error&) {
    content.value = JsonValue(std::string(*content.text));
  }
  // Cleared last, since both branches above read from it; afterwards only the value is set.
  content.text.reset();
}

}  // namespace

std::optional<Bubble> read_bubble(std::string_view value, json_lines::DocumentParser& parser, TextStore& texts) {
  std::optional<Bubble> out;
  if (auto element = parser.fast(value)) {
    out = fast::bubble(*element, texts);
  } else {
    try {
      // Only a base::Error means an unreadable bubble; any other exception passes to the caller.
      out = bubble_from_value(base::parse_json(value), texts);
    } catch (const base::Error&) {
      return std::nullopt;
    }
  }
  if (out->tool) {
    resolve(out->tool->arguments, parser);
    resolve(out->tool->output, parser);
  }
  return out;
}

// Gives equal ids one shared slot. For the ids b, a, b the sorted list is a, b, the slots by
// position are 1, 0, 1, and two places for bubbles are made.
NamedBubbles::NamedBubbles(const std::vector<std::string_view>& ids) : slot_of_(ids.size()) {
  std::vector<std::uint32_t> order(ids.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  // Ids already in order need no sort: the positions 0, 1, 2 and so on are then the right order as
  // they stand.
  if (!std::is_sorted(ids.begin(), ids.end())) {
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });
  }
  sorted_.reserve(ids.size());
  for (const std::uint32_t position : order) {
    if (sorted_.empty() || sorted_.back() != ids[position]) sorted_.push_back(ids[position]);
    slot_of_[position] = static_cast<std::uint32_t>(sorted_.size() - 1);
  }
  bubbles_.resize(sorted_.size());
}

// next_ remembers the slot after the last hit, so ids asked for in ascending order are found by
// one comparison each. With a, c, e held and next_ at e, asking for d needs no search: c is less
// and e is not, so d is absent and next_ stays. The pointer returned stays good because bubbles_
// gets its size once, in the constructor.
std::optional<Bubble>* NamedBubbles::find(std::string_view id) {
  // The first id not less than `id`: at next_ when it lies between the ids around it, else
  // searched for on the side where it lies.
  const auto begin = sorted_.begin();
  auto at = begin + static_cast<std::ptrdiff_t>(next_);
  if (at != sorted_.end() && *at == id) {
    ++next_;
    return &bubbles_[static_cast<std::size_t>(at - begin)];
  }
  if (at != sorted_.end() && *at < id) {
    at = std::lower_bound(at + 1, sorted_.end(), id);
  } else if (at != begin && !(*(at - 1) < id)) {
    // The element at - 1 is already known to be no less than `id`, so it can serve as the search's
    // end: if nothing before it fits, it is the answer itself.
    at = std::lower_bound(begin, at - 1, id);
  }
  if (at == sorted_.end() || *at != id) {
    next_ = static_cast<std::size_t>(at - begin);
    return nullptr;
  }
  next_ = static_cast<std::size_t>(at - begin) + 1;
  return &bubbles_[static_cast<std::size_t>(at - begin)];
}

// Follows the order of the ids given to the constructor: an id named twice gives the same pointer
// twice, and one whose bubble never came is left out.
std::vector<const Bubble*> NamedBubbles::in_order() const {
  std::vector<const Bubble*> out;
  out.reserve(slot_of_.size());
  for (std::uint32_t slot : slot_of_) {
    if (bubbles_[slot]) out.push_back(&*bubbles_[slot]);
  }
  return out;
}

std::vector<NamedBubbles::Listed> NamedBubbles::listed() {
  std::vector<std::uint32_t> named(bubbles_.size());
  for (const std::uint32_t slot : slot_of_) ++named[slot];
  std::vector<Listed> out;
  out.reserve(slot_of_.size());
  for (const std::uint32_t slot : slot_of_) {
    // The flag is true where no other entry points to the same bubble. For b, a, b, both entries
    // of b get false and a gets true.
    if (bubbles_[slot]) out.push_back({&*bubbles_[slot], named[slot] == 1});
  }
  return out;
}

std::size_t BubbleReading::default_threads() {
  // hardware_concurrency may return 0 when the number is not known, which the lower bound makes 1;
  // 16 cores give 4.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

BubbleReaders::BubbleReaders(std::size_t threads, std::size_t chunk_rows)
    : max_threads_(std::max<std::size_t>(threads, 1)), chunk_rows_(std::max<std::size_t>(chunk_rows, 1)) {
  // The first reader belongs to the thread that calls finish and for_each; every started thread
  // gets another one.
  readers_.emplace_back();
}

BubbleReaders::~BubbleReaders() { stop(); }

// With everything marked as taken, a woken thread finds no work and ends. One in the middle of a
// chunk or task finishes it first, and join waits for that.
void BubbleReaders::stop() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    next_ = chunks_.size();  // nothing more for the threads to take
    task_next_ = task_count_;
  }
  ready_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

// Copies both texts, so they need not outlive the call. A row stores only where its id and value
// end: adding "a1" with "{}" and then "b" with "[1]" gives (2, 2) and (3, 5), and each row begins
// where the one before ended.
void BubbleReaders::add(std::string_view id, std::string_view value) {
  if (!filling_) {
    filling_ = std::make_unique<Chunk>();
    filling_->rows.reserve(chunk_rows_);
    // The first chunk's size serves as a guess for the later ones, to spare regrowth.
    if (!chunks_.empty()) {
      filling_->ids.reserve(chunks_.front()->ids.size());
      filling_->values.reserve(chunks_.front()->values.size());
    }
  }
  filling_->ids.append(id);
  filling_->values.append(value);
  filling_->rows.emplace_back(filling_->ids.size(), filling_->values.size());
  if (filling_->rows.size() >= chunk_rows_) submit();
}

void BubbleReaders::submit() {
  std::size_t waiting = 0;
  {
    std::lock_guard lock(mu_);
    chunks_.push_back(std::move(filling_));
    waiting = chunks_.size() - next_;
  }
  ready_.notify_one();
  // One more thread while chunks wait for one, up to the limit.
  if (waiting > 0 && threads_used() < max_threads_) {
    // The new thread keeps a reference to its reader, so readers_ must be a container that leaves
    // its elements in place when more are added.
    Reader& reader = readers_.emplace_back();
    try {
      threads_.emplace_back([this, &reader] { work(reader); });
    } catch (const std::system_error&) {
      readers_.pop_back();  // fewer threads: finish reads what they leave
    }
  }
}

// Called with the lock held and returns with it held, but lets go of it during the work itself.
// Chunks go before tasks; false means that neither was waiting.
bool BubbleReaders::take_one(std::unique_lock<std::mutex>& lock, Reader& reader) {
  if (next_ < chunks_.size()) {
    // The reference outlives the unlock even if submit adds chunks meanwhile, because chunks_
    // holds pointers and the chunk itself does not move.
    Chunk& chunk = *chunks_[next_++];
    lock.unlock();
    read(chunk, reader);
    lock.lock();
    ++chunks_read_;
  } else if (task_next_ < task_count_) {
    const std::size_t i = task_next_++;
    const auto& fn = *task_;
    lock.unlock();
    std::exception_ptr failure;
    try {
      fn(i);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    // The failure with the lowest index is kept, whatever order the threads run in: if task 7
    // fails and then task 3, the caller sees that of task 3. The remaining tasks still run.
    if (failure && i < task_failed_at_) {
      task_failed_at_ = i;
      task_failure_ = failure;
    }
    ++tasks_run_;
  } else {
    return false;
  }
  finished_.notify_all();
  return true;
}

void BubbleReaders::work(Reader& reader) {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [&] { return next_ < chunks_.size() || task_next_ < task_count_ || closed_; });
    if (!take_one(lock, reader)) return;  // closed, and nothing waits
  }
}

void BubbleReaders::read(Chunk& chunk, Reader& reader) {
  // An exception leaving a thread's function would end the process, so it is stored for finish to
  // rethrow. The chunk still counts as read, without which finish would wait forever.
  try {
    chunk.read.resize(chunk.rows.size());
    std::size_t begin = 0;
    for (std::size_t i = 0; i < chunk.rows.size(); ++i) {
      const std::size_t end = chunk.rows[i].second;  // of the value
      chunk.read[i] = read_bubble(std::string_view(chunk.values).substr(begin, end - begin), reader.parser, reader.texts);
      begin = end;
    }
  } catch (...) {
    chunk.failure = std::current_exception();
  }
}

// The caller reads waiting chunks too, so all get read even if no thread could be started. Bubbles
// are moved out of the chunks, which makes this a step to run once, after the last add.
void BubbleReaders::finish(const std::function<std::optional<Bubble>*(std::string_view id)>& place_of) {
  if (filling_) submit();
  {
    std::unique_lock lock(mu_);
    while (take_one(lock, readers_.front())) {
    }
    // The queue is empty by now, but other threads may still be reading chunks they took.
    finished_.wait(lock, [&] { return chunks_read_ == chunks_.size(); });
  }
  // Failures are looked for before anything is placed, so a failed reading leaves every place
  // untouched.
  for (const auto& chunk : chunks_) {
    if (chunk->failure) std::rethrow_exception(chunk->failure);
  }
  for (const auto& chunk : chunks_) {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < chunk->rows.size(); ++i) {
      const std::size_t end = chunk->rows[i].first;
      std::optional<Bubble>* place = place_of(std::string_view(chunk->ids).substr(begin, end - begin));
      begin = end;
      // Rows go in the order they were added, so for a repeated id the last readable one stands;
      // an unreadable row does not erase an earlier one.
      if (place != nullptr && chunk->read[i]) *place = std::move(*chunk->read[i]);
    }
  }
}

// Runs fn once for each index from 0 to n - 1, on this thread and those that submit has started;
// it starts none itself. fn may run on several threads at once, in no fixed order.
void BubbleReaders::for_each(std::size_t n, const std::function<void(std::size_t)>& fn) {
  std::unique_lock lock(mu_);
  task_ = &fn;
  task_count_ = n;
  task_next_ = 0;
  tasks_run_ = 0;
  // n lies above every index, so the first failure is sure to be recorded.
  task_failed_at_ = n;
  task_failure_ = nullptr;
  ready_.notify_all();
  while (take_one(lock, readers_.front())) {
  }
  // Returning sooner would leave other threads calling through a reference to `fn` that may be
  // gone.
  finished_.wait(lock, [&] { return tasks_run_ == task_count_; });
  task_ = nullptr;
  task_count_ = task_next_ = tasks_run_ = 0;
  const std::exception_ptr failure = std::exchange(task_failure_, nullptr);
  // Unlocked before the rethrow so that the caller handles the failure without holding the mutex.
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace torvel::coding_agents::agents::cursor
