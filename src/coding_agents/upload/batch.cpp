/*
 * Sends a batch of queued events in one POST and turns the answer into changes to the queue files.
 * A batch is laid out as JSON by `batch_body`, posted by `send_event_batch`, and the answer comes
 * back as a `BatchOutcome`; up to there no file is touched. The caller then passes a Delivered
 * outcome to `apply_batch_results` or a Failed one to `apply_batch_failure`, which remove, rewrite
 * or quarantine each record. The files are the state that lasts between calls, so attempts, next
 * attempt time and last error are written back into them.
 */
#include "coding_agents/upload/batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <future>
#include <system_error>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "coding_agents/events/event.hpp"
#include "coding_agents/queue/queue.hpp"

namespace torvel::coding_agents {

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kMaxErrorBody = 10 * kMiB;
// Caps both forms of Retry-After, the count of seconds and the date, so a server cannot ask for a
// pause over an hour.
constexpr auto kMaxPause = std::chrono::seconds(3600);
constexpr auto kUnauthorizedDelay = std::chrono::seconds(60);
// Measured from a record's `created_at`, not from its first failed attempt.
constexpr std::int64_t kRetryWindowSeconds = 30 * 24 * 3600;

const std::array<std::pair<std::string_view, EventResultStatus>, 3> kStatuses{{
    {"accepted", EventResultStatus::Accepted},
    {"duplicate", EventResultStatus::Duplicate},
    {"rejected", EventResultStatus::Rejected},
}};

BatchOutcome failed(FailureKind kind, std::string message, bool no_answer = false) {
  BatchOutcome o;
  o.kind = BatchOutcome::Kind::Failed;
  o.failure = kind;
  o.message = std::move(message);
  o.no_answer = no_answer;
  return o;
}

BatchOutcome too_large(std::string message) {
  BatchOutcome o;
  o.kind = BatchOutcome::Kind::TooLarge;
  o.message = std::move(message);
  return o;
}

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Empty text does not count as digits, which is why a lone "+" in `parse_retry_after` falls
// through to the date parser and is refused there.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The length limits also keep `n` from overflowing: the callers here allow at most four digits.
// With limits 2 and 2, "7" is refused and "07" gives 7.
std::optional<int> small_number(std::string_view s, std::size_t min_len, std::size_t max_len) {
  if (s.size() < min_len || s.size() > max_len || !all_digits(s)) return std::nullopt;
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// Date and time in the RFC 2822 form ("Wed, 21 Oct 2015 07:28:00 GMT", "21 Oct 2015 07:28 +0200").
std::optional<base::Timestamp> parse_rfc2822(std::string_view s) {
  // An optional day name and comma.
  std::size_t letters = 0;
  while (letters < s.size() && std::isalpha(static_cast<unsigned char>(s[letters]))) ++letters;
  // A day name must be a known one and be followed by a comma, but it is not compared with the
  // date. Text that starts with a digit skips this block.
  if (letters > 0) {
    std::string_view rest = trim_ascii(s.substr(letters));
    if (rest.empty() || rest.front() != ',') return std::nullopt;
    static constexpr std::array<std::string_view, 7> kDays{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    if (std::find(kDays.begin(), kDays.end(), base::ascii_lower(s.substr(0, letters))) == kDays.end()) {
      return std::nullopt;
    }
    s = rest.substr(1);
  }
  std::vector<std::string_view> tokens;
  for (;;) {
    s = trim_ascii(s);
    if (s.empty()) break;
    auto end = s.find_first_of(" \t");
    tokens.push_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s = s.substr(end);
  }
  // Exactly day, month, year, clock and zone must remain, so a date without a zone is refused
  // rather than taken as UTC.
  if (tokens.size() != 5) return std::nullopt;

  auto day = small_number(tokens[0], 1, 2);
  static constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  auto month_it = std::find(kMonths.begin(), kMonths.end(), base::ascii_lower(tokens[1]));
  auto year = small_number(tokens[2], 2, 4);
  if (!day || month_it == kMonths.end() || !year) return std::nullopt;
  // Short years follow the RFC 2822 rule: "49" becomes 2049, "50" becomes 1950, and the
  // three-digit "115" becomes 2015.
  if (tokens[2].size() == 2) *year += *year < 50 ? 2000 : 1900;
  if (tokens[2].size() == 3) *year += 1900;

  std::string_view clock = tokens[3];
  auto c1 = clock.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  auto c2 = clock.find(':', c1 + 1);
  auto hour = small_number(clock.substr(0, c1), 2, 2);
  auto minute = small_number(clock.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1), 2, 2);
  // Seconds may be left out and then count as 0; when a second colon is there, two digits must
  // follow it.
  std::optional<int> second = 0;
  if (c2 != std::string_view::npos) second = small_number(clock.substr(c2 + 1), 2, 2);
  if (!hour || !minute || !second) return std::nullopt;

  std::string zone = base::ascii_lower(tokens[4]);
  int offset_minutes = 0;
  if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 5 && all_digits(std::string_view(zone).substr(1))) {
    int hh = (zone[1] - '0') * 10 + (zone[2] - '0');
    int mm = (zone[3] - '0') * 10 + (zone[4] - '0');
    if (mm > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-0530" gives -(5 * 60 + 30) = -330.
    offset_minutes = (zone[0] == '-' ? -1 : 1) * (hh * 60 + mm);
  } else {
    static constexpr std::array<std::pair<std::string_view, int>, 10> kZones{{
        {"gmt", 0}, {"ut", 0}, {"edt", -4}, {"est", -5}, {"cdt", -5},
        {"cst", -6}, {"mdt", -6}, {"mst", -7}, {"pdt", -7}, {"pst", -8},
    }};
    auto z = std::find_if(kZones.begin(), kZones.end(), [&](const auto& e) { return e.first == zone; });
    if (z == kZones.end()) return std::nullopt;
    offset_minutes = z->second * 60;
  }
  if (*second > 60) return std::nullopt;
  // A leap second is converted as second 59 and the missing second added afterwards: 23:59:60
  // becomes 23:59:59 plus one second, which is midnight of the next day.
  int leap = *second == 60 ? 1 : 0;
  auto t = base::from_civil(base::CivilTime{*year, static_cast<int>(month_it - kMonths.begin()) + 1, *day,
                                            *hour, *minute, *second - leap, 0});
  if (!t) return std::nullopt;
  // The offset is subtracted because the written clock runs ahead of UTC by that much: 07:28 +0200
  // is 05:28 UTC, and a negative offset moves the time later.
  return base::add(*t, std::chrono::seconds(leap) - std::chrono::minutes(offset_minutes));
}

}  // namespace

// The `type_identity` argument carries no data. It tells the `read_json` overloads apart, which a
// return type alone cannot do.
CodingAgentEventResult read_json(base::JsonView v, std::type_identity<CodingAgentEventResult>) {
  base::ObjectReader r(v, "struct CodingAgentEventResult", {.allow_array = true});
  CodingAgentEventResult out;
  out.event_id = r.req<std::string>("event_id");
  out.status = r.req("status", [](base::JsonView f) { return base::read_variant(f, kStatuses); });
  out.error = r.opt<std::string>("error");
  r.finish();
  return out;
}

CodingAgentEventBatchResponse read_json(base::JsonView v, std::type_identity<CodingAgentEventBatchResponse>) {
  base::ObjectReader r(v, "struct CodingAgentEventBatchResponse", {.allow_array = true});
  CodingAgentEventBatchResponse out;
  out.results = r.req<std::vector<CodingAgentEventResult>>("results");
  r.finish();
  return out;
}

void add_pass_summary(SyncPassSummary& total, const SyncPassSummary& part) {
  total.delivered += part.delivered;
  total.rejected += part.rejected;
  if (part.last_error) total.last_error = part.last_error;
}

CodingAgentEventBatchResponse parse_batch_response(std::string_view body) {
  base::JsonDocument doc = base::parse_json_document(body);
  base::JsonView view(doc);
  if (doc.value.is_object()) {
    // A "data" member takes precedence over anything beside it; an object without one is read as
    // the response itself. The view refers to `doc`, so the result is read out before `doc` goes
    // away.
    auto data = doc.value.find("data");
    if (data != doc.value.end()) view = view.child(*data);
  }
  return base::read_as<CodingAgentEventBatchResponse>(view);
}

std::optional<std::chrono::nanoseconds> parse_retry_after(std::string_view value, base::Timestamp now) {
  // Refuses control characters and bytes outside ASCII. Where `char` is signed, bytes from 0x80 up
  // are negative and are caught by the first comparison, otherwise by the second.
  for (char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  value = trim_ascii(value);
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (all_digits(digits)) {
    std::uint64_t seconds = 0;
    for (char c : digits) {
      seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
      // Returning inside the loop keeps a very long number from overflowing: "7200" runs through
      // 7, 72 and 720 and stops at 7200 with the one-hour cap, however many digits might follow.
      if (seconds > 3600) return kMaxPause;
    }
    return std::chrono::seconds(seconds);
  }
  auto when = parse_rfc2822(value);
  if (!when) return std::nullopt;
  // A date already past gives a zero delay, not a negative one, and a date more than an hour ahead
  // gives one hour.
  return std::clamp<std::chrono::nanoseconds>(base::difference(now, *when), std::chrono::nanoseconds(0), kMaxPause);
}

std::string answer_error_text(const base::HttpResponse& answer) {
  if (answer.body_over_limit || answer.body.size() > kMaxErrorBody || !base::is_valid_utf8(answer.body)) return "";
  try {
    base::Json doc = base::parse_json(answer.body);
    if (doc.is_object()) {
      // "message" is tried before "error", and a value that is empty or not a string is passed
      // over. When neither fits, the whole trimmed JSON text is returned.
      for (const char* key : {"message", "error"}) {
        auto it = doc.find(key);
        if (it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
          return it->get<std::string>();
        }
      }
    }
  } catch (const std::exception&) {
    // Not JSON: the text itself tells.
  }
  return std::string(base::trim(answer.body));
}

namespace {

// The events of `part` as they stand in the body's array, each after its separator.
std::string lay_out_events(std::span<const DueRecord> part, bool first_in_body) {
  std::size_t bytes = 0;
  for (const DueRecord& d : part) bytes += d.event_len;
  std::string out;
  out.reserve(bytes + bytes / 2 + 16);
  std::string made;
  for (std::size_t i = 0; i < part.size(); ++i) {
    const DueRecord& d = part[i];
    // `made` is filled only for a record without kept JSON, and the layout call below uses the
    // same test to choose its source.
    if (d.event_json.empty()) made = serialize_event(d.record.event);
    // Only the first event of the whole body goes without a comma. Every later part starts with
    // one, so `batch_body` can join the parts with nothing in between.
    out += i == 0 && first_in_body ? "\n    " : ",\n    ";
    base::append_pretty_json(out, d.event_json.empty() ? made : d.event_json, 2);
  }
  return out;
}

}  // namespace

std::string batch_body(std::span<const DueRecord> batch) {
  // The events' own compact text laid out in place: building a value of each event first took
  // most of an upload pass's time. A full batch is laid out in parts on a few threads: the
  // next batch is laid out while one is in flight, and alone it took longer than the sending.
  constexpr std::size_t kEventsPerPart = 25;
  constexpr std::size_t kMaxParts = 4;
  // One part per full 25 events, from 1 to 4: 10 events give 1 part, 60 give 2, and 200 give 4.
  // The lower bound also covers an empty batch.
  const std::size_t parts = std::clamp<std::size_t>(batch.size() / kEventsPerPart, 1, kMaxParts);
  const auto part = [&](std::size_t k) {
    // Neighbouring parts share a boundary, so no event is skipped or doubled whatever the
    // remainder: 55 events in 2 parts split into 0..27 and 27..55.
    const std::size_t from = batch.size() * k / parts, to = batch.size() * (k + 1) / parts;
    return lay_out_events(batch.subspan(from, to - from), k == 0);
  };
  // The helpers read `batch` and `parts` by reference. A future from `std::async` waits for its
  // thread when destroyed, so even if an exception leaves this function no helper outlives what it
  // reads.
  std::vector<std::future<std::string>> helpers;
  for (std::size_t k = 1; k < parts; ++k) {
    try {
      helpers.push_back(std::async(std::launch::async, part, k));
    } catch (const std::system_error&) {
      // A deferred part runs on this thread when `get()` is called below, so the body comes out
      // the same, only later.
      helpers.push_back(std::async(std::launch::deferred, part, k));  // no thread to be had
    }
  }
  std::string out = "{\n  \"events\": [";
  // Part 0 is laid out on the calling thread while the helpers work. Their results are then
  // collected in order of `k`, which keeps the events in batch order whichever thread finishes
  // first.
  std::string first = part(0);
  std::vector<std::string> rest;
  std::size_t size = out.size() + first.size() + 8;
  for (auto& h : helpers) size += rest.emplace_back(h.get()).size();
  out.reserve(size);
  out += first;
  for (const std::string& r : rest) out += r;
  out += batch.empty() ? "]\n}" : "\n  ]\n}";
  return out;
}

// Adds up the stored `event_len` values without building any text: three events of 100 bytes give
// 13 + 300 + 2 commas = 315.
std::size_t compact_batch_len(std::span<const DueRecord> batch) {
  // {"events":[e1,e2,...]}
  std::size_t len = std::string_view(R"({"events":[]})").size();
  for (const DueRecord& d : batch) len += d.event_len;
  // The guard matters for an empty batch, where `size() - 1` would wrap around.
  if (batch.size() > 1) len += batch.size() - 1;
  return len;
}

BatchOutcome send_event_batch(const ControlPlaneClient& client, const std::string& url,
                              std::span<const DueRecord> batch, const base::Clock& clock) {
  return send_event_batch(client, url, batch, batch_body(batch), clock);
}

BatchOutcome send_event_batch(const ControlPlaneClient& client, const std::string& url,
                              std::span<const DueRecord> batch, std::string body, const base::Clock& clock) {
  base::HttpRequest request = authorized_post(client, url);
  request.header("Content-Type", "application/json; charset=utf-8");
  request.body = std::move(body);

  base::HttpResponse answer;
  try {
    answer = client.send(request);
  } catch (const base::Error& e) {
    base::Error unreachable = control_plane_unreachable(e);
    std::size_t len = compact_batch_len(batch);
    // A connection dropped during a large send is taken as a sign that the body was too big, but
    // only for two or more events whose compact length exceeds 1 MiB. Anything else counts as a
    // delivery failure without an answer.
    if (batch.size() >= 2 && len > kMiB && is_transient_network_error(unreachable)) {
      return too_large(fmt::format("connection dropped sending {:.1f} MiB: {}", static_cast<double>(len) / kMiB,
                                   unreachable.format_chain()));
    }
    return failed(FailureKind::Retryable, "delivery failed: " + unreachable.format_chain(), true);
  }

  // Any status below 400 must carry a readable batch answer, redirects included. Otherwise the
  // error is thrown, and no record has been changed.
  if (answer.status < 400) {
    CodingAgentEventBatchResponse response;
    try {
      if (answer.body_over_limit) throw base::Error("the answer is larger than the client takes");
      response = parse_batch_response(answer.body);
    } catch (const base::Error& e) {
      throw e.wrap("invalid coding-agent batch response from " + url);
    }
    // `apply_batch_results` pairs results with records by index alone, so one missing, extra or
    // misplaced id makes the whole batch retryable instead of removing the wrong file.
    bool ordered = response.results.size() == batch.size();
    for (std::size_t i = 0; ordered && i < batch.size(); ++i) {
      ordered = response.results[i].event_id == batch[i].record.event.event_id;
    }
    if (!ordered) return failed(FailureKind::Retryable, "server response did not contain one ordered result per event");
    BatchOutcome o;
    o.kind = BatchOutcome::Kind::Delivered;
    o.results = std::move(response.results);
    return o;
  }

  std::string text = answer_error_text(answer);
  if (answer.status == 413) return too_large("HTTP 413: " + text);
  // Only a usable Retry-After leads to Paused. Without one, both statuses fall through to the
  // classification below and become retryable failures.
  if (answer.status == 429 || answer.status == 503) {
    if (auto retry_after = answer.header("Retry-After")) {
      if (auto delay = parse_retry_after(*retry_after, clock.now())) {
        BatchOutcome o;
        o.kind = BatchOutcome::Kind::Paused;
        o.delay = *delay;
        return o;
      }
    }
  }
  // Permanent is the default, so a status such as 400 or 404 gets the records rejected when the
  // failure is applied.
  FailureKind kind = FailureKind::Permanent;
  if (answer.status == 401 || answer.status == 403) kind = FailureKind::Unauthorized;
  if (answer.status == 408 || answer.status == 429 || (answer.status >= 500 && answer.status <= 599)) {
    kind = FailureKind::Retryable;
  }
  return failed(kind, fmt::format("HTTP {}: {}", answer.status, text));
}

SyncPassSummary apply_batch_results(std::span<const DueRecord> batch,
                                    const std::vector<CodingAgentEventResult>& results,
                                    const base::Clock& clock, RecordRemover* remover) {
  SyncPassSummary summary;
  for (std::size_t i = 0; i < batch.size() && i < results.size(); ++i) {
    const CodingAgentEventResult& r = results[i];
    if (r.status == EventResultStatus::Rejected) {
      std::string reason = "permanently rejected: " + r.error.value_or("server rejected event");
      reject_queue_record(batch[i].path, batch[i].record, reason, clock.now());
      ++summary.rejected;
    } else {
      // A file already gone is a failure too: something other than this pass touched the queue.
      if (remover) {
        remover->remove(batch[i].path);
      } else {
        base::remove_file(batch[i].path);
      }
      // Duplicates count as delivered too: their files are dropped just like those of accepted
      // events.
      ++summary.delivered;
    }
  }
  return summary;
}

std::chrono::seconds retry_backoff(std::uint32_t attempts) {
  std::uint32_t exponent = attempts == 0 ? 0 : attempts - 1;
  // Comes before the shift, which would be undefined for large counts. Attempts 1 to 6 give 60,
  // 120, 240, 480, 960 and 1920 seconds; the seventh would give 3840 and gets 3600.
  if (exponent >= 6) return std::chrono::seconds(3600);
  return std::min(std::chrono::seconds(60LL << exponent), std::chrono::seconds(3600));
}

SyncPassSummary apply_batch_failure(std::span<const DueRecord> batch, FailureKind kind,
                                    const std::string& message, const base::Clock& clock) {
  SyncPassSummary summary;
  for (const DueRecord& d : batch) {
    base::Timestamp now = clock.now();
    QueueRecord updated = d.record;
    switch (kind) {
      case FailureKind::Retryable: {
        auto age = base::difference(d.record.created_at, now);
        if (age > std::chrono::seconds(kRetryWindowSeconds)) {
          reject_queue_record(d.path, d.record, "expired after 30 days undelivered: " + message, now);
          ++summary.rejected;
          // Continues the loop over the records, past the write below. The file has just been
          // moved away, and writing to `d.path` would put the record back into the queue.
          continue;
        }
        // Counted before the backoff is computed, so a first failure waits for `retry_backoff(1)`,
        // 60 seconds. The check keeps the counter from wrapping back to 0.
        if (updated.attempts < UINT32_MAX) ++updated.attempts;
        updated.next_attempt_at = base::add(now, retry_backoff(updated.attempts));
        break;
      }
      // Neither the attempts nor the age are looked at here, so a refused token does not lengthen
      // later backoffs or expire a record.
      case FailureKind::Unauthorized:
        updated.next_attempt_at = base::add(now, kUnauthorizedDelay);
        break;
      case FailureKind::Permanent:
        reject_queue_record(d.path, d.record, "permanently rejected: " + message, now);
        ++summary.rejected;
        continue;
    }
    updated.delivery_state = DeliveryState::Deferred;
    updated.last_error = message;
    updated.updated_at = now;
    write_queue_record(d.path, updated);
    // Only an authorization failure is reported in the summary; a retryable one shows up just in
    // the record's own `last_error`.
    if (kind == FailureKind::Unauthorized) summary.last_error = message;
  }
  return summary;
}

void write_queue_record(const Path& path, const QueueRecord& record) {
  check_queue_destination(record);
  write_atomically(path, serialize_queue_record(record));
}

void reject_queue_record(const Path& path, const QueueRecord& record, const std::string& reason,
                         base::Timestamp now) {
  QueueRecord rejected = record;
  rejected.delivery_state = DeliveryState::Rejected;
  rejected.last_error = reason;
  rejected.updated_at = now;
  // Written before the move so that the file arrives with its reason. If the move fails, the file
  // stays at `path`, already marked as rejected.
  write_queue_record(path, rejected);
  quarantine_record(path, rejected.destination);
}

Path quarantine_record(const Path& path, const QueueDestination& destination) {
  std::optional<Path> base_dir;
  // Climbs to the nearest path component named "queue" and takes its parent as the base:
  // `s/queue/a/1.json` goes to `s/rejected/`, then the destination's directory, then `1.json`. The
  // climb ends at an empty path, or at a root, which is its own parent.
  for (Path p = path; !p.empty(); p = p.parent_path()) {
    if (p.filename() == "queue") {
      base_dir = p.parent_path();
      break;
    }
    if (p == p.parent_path()) break;
  }
  if (!base_dir) {
    Path parent = path.parent_path();
    // With no "queue" above it, the file goes under a `rejected` directory beside it; a bare file
    // name has an empty parent, hence ".".
    base_dir = parent.empty() ? Path(".") : parent;
  }
  if (path.filename().empty()) throw base::Error("queue record has no filename");
  Path target = *base_dir / "rejected" / queue_dir_name(destination) / path.filename();
  base::make_directories(target.parent_path());
  std::error_code ec;
  // A rename does not copy, so it fails when the target lies on another file system. On POSIX it
  // replaces a file of the same name already there.
  std::filesystem::rename(path, target, ec);
  if (ec) throw base::Error::from_errno("failed to quarantine " + path.string(), ec.value());
  return target;
}

}  // namespace torvel::coding_agents
