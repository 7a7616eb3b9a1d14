#pragma once
// The bubbles of an editor chat ("bubbleId:{chat}:{bubble}") as its turns read them, and the
// reading of stored values they share with the chat's header.

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "coding_agents/agents/json_lines.hpp"
#include "coding_agents/events/event.hpp"

namespace torvel::coding_agents::agents::cursor {

// A member of an object; null for a missing member or a value that is not an object.
const JsonValue* member(const JsonValue& v, std::string_view key);
const JsonValue* at_path(const JsonValue& v, std::string_view a, std::string_view b);
// A whole number that fits in 64 signed bits.
std::optional<std::int64_t> json_i64(const JsonValue& v);
// Unix milliseconds as a time; nothing for anything else.
std::optional<Timestamp> millis_time(const JsonValue* v);

// Texts copied out of parsed bubbles, kept until the chat is loaded: one buffer grows in large
// blocks instead of one allocation per text.
class TextStore {
 public:
  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    char* at = static_cast<char*>(memory_.allocate(text.size(), 1));
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
  }
  std::optional<std::string_view> keep(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return keep(*text);
  }

 private:
  std::pmr::monotonic_buffer_resource memory_{1 << 16};
};

// A tool's stored arguments or output: a text (which may hold JSON) or another value. Once the
// bubble is read, only `value`: a text holding JSON is that value, any other text a JSON text.
struct StoredContent {
  std::optional<std::string_view> text;
  std::optional<JsonValue> value;
  bool present() const { return text || value; }
};

// A bubble's tool call (toolFormerData). Outside `Bubble`: a nested class with member
// initialisers cannot be default-constructed inside its enclosing class under every compiler.
struct BubbleTool {
  std::optional<std::string_view> id;  // toolCallId
  std::optional<std::string_view> name;
  ToolCallStatus status = ToolCallStatus::Unknown;
  StoredContent arguments;  // rawArgs, else params
  StoredContent output;     // result
};

// What a turn reads of one bubble. Texts point into the load's TextStore. Only user bubbles
// (type 1: their text, time, id and model) and answers (type 2: their text, time, counters and
// tool) are read past their type.
struct Bubble {
  std::optional<std::int64_t> type;
  std::optional<std::string_view> bubble_id;  // each text only when the member is one
  std::optional<std::string_view> text;
  std::optional<Timestamp> time;
  std::optional<std::string_view> model;  // modelInfo.modelName
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  using Tool = BubbleTool;
  std::optional<Tool> tool;  // toolFormerData, when an object
  bool read() const { return type == 1 || type == 2; }
};

// A bubble's stored value (text or blob holding JSON), through the fast parser when it takes the
// value, else through the general reader; nothing when neither takes it. Its tool's contents are
// made into the values the turns hold.
std::optional<Bubble> read_bubble(std::string_view value, json_lines::DocumentParser& parser, TextStore& texts);

// The bubbles a header list names, each read at most once however often the list names it. The
// ids are sorted once (they mostly are already); rows come in key order, so each row's id is
// mostly just where the one before it was found, and any other is found by a binary search.
// The ids must outlive it.
class NamedBubbles {
 public:
  explicit NamedBubbles(const std::vector<std::string_view>& ids);

  // The place of the named bubble `id`; null when the list does not name it.
  std::optional<Bubble>* find(std::string_view id);

  // The bubbles found, in the list's order.
  std::vector<const Bubble*> in_order() const;

  // The same, each marked when the list names it only once: its contents may then be moved.
  struct Listed {
    Bubble* bubble;
    bool once;
  };
  std::vector<Listed> listed();

 private:
  std::vector<std::string_view> sorted_;        // the ids, each once, in ascending byte order
  std::vector<std::uint32_t> slot_of_;          // per position in the list: its id's place in sorted_
  std::vector<std::optional<Bubble>> bubbles_;  // per place in sorted_
  std::size_t next_ = 0;                        // where the next row's id most likely is
};

// How a chat's bubbles are read. A chat whose header takes at least `parallel_from` bytes (its
// list names about a thousand bubbles) has its header read on a thread of its own and its rows
// copied in chunks of `chunk_rows` and read by up to `threads` threads (the calling one among
// them), while the calling thread fetches further rows; its turns are then made on the same
// threads, in parts of at least `turns_per_part`. A smaller chat is read on the calling thread
// alone, row by row.
struct BubbleReading {
  std::size_t threads = default_threads();
  std::size_t parallel_from = 64 << 10;
  std::size_t chunk_rows = 512;
  std::size_t turns_per_part = 256;
  std::size_t threads_used = 0;  // set by the load

  static std::size_t default_threads();
};

// Rows' bubbles read by a few threads while the calling thread adds further rows. Each chunk of
// rows is read whole by one thread into bubbles kept per row; `finish` gives them to their places
// in row order, so the last row read for a place wins, as when rows are read one by one. Threads
// start only as chunks fill, serve `for_each` after `finish`, and are joined on every path.
// Rows are read before their places are known: those of no place are read for nothing.
class BubbleReaders {
 public:
  BubbleReaders(std::size_t threads, std::size_t chunk_rows);
  BubbleReaders(const BubbleReaders&) = delete;
  BubbleReaders& operator=(const BubbleReaders&) = delete;
  ~BubbleReaders();

  // The row of bubble `id`; both are copied.
  void add(std::string_view id, std::string_view value);
  // Reads what is left on this thread too and waits for the other threads, then gives each
  // bubble read to its place (`place_of` its id; null for none), in row order. Rethrows the
  // failure of the first row (in row order) whose reading failed.
  void finish(const std::function<std::optional<Bubble>*(std::string_view id)>& place_of);
  // Calls `fn` for every index below `n`, on the threads started and this one. Every index is
  // tried; rethrows the failure of the lowest index that failed.
  void for_each(std::size_t n, const std::function<void(std::size_t)>& fn);
  std::size_t threads_used() const { return 1 + threads_.size(); }

 private:
  struct Chunk {
    std::string ids;     // the rows' ids, one after another
    std::string values;  // the rows' values, one after another
    std::vector<std::pair<std::size_t, std::size_t>> rows;  // the end of its id, of its value
    std::vector<std::optional<Bubble>> read;
    std::exception_ptr failure;
  };
  // A reading thread's own parser and texts; the texts live as long as the readers.
  struct Reader {
    json_lines::DocumentParser parser;
    TextStore texts;
  };
  void submit();
  void work(Reader& reader);
  // Does one waiting chunk or index, the lock released meanwhile; false when none waits.
  bool take_one(std::unique_lock<std::mutex>& lock, Reader& reader);
  static void read(Chunk& chunk, Reader& reader);
  void stop();

  const std::size_t max_threads_;
  const std::size_t chunk_rows_;
  std::unique_ptr<Chunk> filling_;
  // Guarded by mu_:
  std::vector<std::unique_ptr<Chunk>> chunks_;  // submitted, in row order
  std::size_t next_ = 0;                        // the first chunk no thread has taken
  std::size_t chunks_read_ = 0;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t task_count_ = 0;
  std::size_t task_next_ = 0;
  std::size_t tasks_run_ = 0;
  std::size_t task_failed_at_ = 0;
  std::exception_ptr task_failure_;
  bool closed_ = false;
  std::mutex mu_;
  std::condition_variable ready_;     // work waits, or closed
  std::condition_variable finished_;  // a chunk or index done
  std::deque<Reader> readers_;        // the calling thread's first
  std::vector<std::thread> threads_;
};

}  // namespace torvel::coding_agents::agents::cursor
