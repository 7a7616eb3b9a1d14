/*
 * Turns the text of one crash record into a CrashRecord, finds or deletes record files in a
 * folder, and puts signal numbers into words. The parser reads a fixed header, then lines of a
 * name and a value, then the memory map, which takes up the rest of the text. It is strict: an
 * unknown name or a malformed value throws base::Error, so a caller gets a whole record or none.
 * The folder functions choose files by name alone and never open them.
 */
#include "app/crash/record.hpp"

#include <signal.h>

#include <algorithm>
#include <charconv>

#include "app/crash/handlers.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace torvel::app::crash {
namespace {

// Succeeds only when the whole text is one number that fits T; trailing characters, an empty text
// or an overflow give nothing. Base 16 demands the "0x" prefix, which from_chars would not skip
// itself: "0x1f" gives 31, while "1f" and a bare "0x" are refused.
template <class T>
std::optional<T> number(std::string_view text, int base = 10) {
  if (base == 16) {
    if (!text.starts_with("0x")) return std::nullopt;
    text.remove_prefix(2);
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

CrashRecord parse_crash_record(std::string_view text) {
  constexpr std::string_view kHeader = "torvel-crash 1\n";
  if (!text.starts_with(kHeader)) throw base::Error("not a crash record");
  text.remove_prefix(kHeader.size());
  CrashRecord record;
  bool has_signal = false, has_thread = false, has_time = false, has_maps = false;
  std::size_t line_no = 1;
  while (!text.empty()) {
    ++line_no;
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // "maps" and "terminate" stand alone without a value, so they must be matched before the check
    // for a space, which would refuse them.
    if (line == "maps") {
      // The map is kept verbatim and ends the parsing, so a field written after it would become
      // part of the map.
      record.maps = std::string(text);
      has_maps = true;
      break;
    }
    if (line == "terminate") {
      record.terminate = true;
      continue;
    }
    const std::size_t space = line.find(' ');
    const std::string_view name = line.substr(0, space);
    const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    bool ok = space != std::string_view::npos;
    // A line without a space matches no field and falls through to the throw below.
    if (!ok) {
    } else if (name == "signal") {
      auto n = number<int>(value);
      ok = has_signal = n && *n > 0;
      if (ok) record.signal = *n;
    } else if (name == "code") {
      auto n = number<int>(value);
      if ((ok = n.has_value())) record.code = *n;
    } else if (name == "address" || name == "pc" || name == "frame") {
      auto n = number<std::uint64_t>(value, 16);
      if ((ok = n.has_value())) {
        if (name == "address") record.address = *n;
        else record.frames.push_back(*n);  // the pc is the innermost frame as well
      }
    } else if (name == "thread") {
      auto n = number<std::uint64_t>(value);
      if ((ok = has_thread = n.has_value())) record.thread = *n;
    } else if (name == "time") {
      // Needs both parts: "time 12 500" is 12 seconds and 500 nanoseconds, while "time 12" is
      // refused.
      const std::size_t sep = value.find(' ');
      auto secs = number<std::int64_t>(value.substr(0, sep));
      auto nanos = sep == std::string_view::npos ? std::nullopt : number<std::uint32_t>(value.substr(sep + 1));
      auto t = secs && nanos ? base::Timestamp::make(*secs, *nanos) : std::nullopt;
      if ((ok = has_time = t.has_value())) record.time = *t;
    } else if (name == "type") {
      record.type = base::utf8_lossy(value);
    } else if (name == "message") {
      record.message = base::utf8_lossy(value);
    } else if (name == "breadcrumb") {
      // Only the first space separates, so the breadcrumb's text keeps its own spaces.
      const std::size_t sep = value.find(' ');
      auto secs = number<std::int64_t>(value.substr(0, sep));
      if ((ok = secs && sep != std::string_view::npos))
        record.breadcrumbs.push_back({*secs, base::utf8_lossy(value.substr(sep + 1))});
    } else {
      ok = false;
    }
    if (!ok) throw base::Error("bad line " + std::to_string(line_no));
  }
  if (!has_signal || !has_thread || !has_time) throw base::Error("incomplete crash record");
  if (!has_maps) throw base::Error("crash record without its memory map");
  // A "pc" line and the first "frame" name the same address when the unwinder found the fault.
  if (record.frames.size() > 1 && record.frames[0] == record.frames[1]) record.frames.erase(record.frames.begin());
  return record;
}

// Leaves out names with a leading dot, which belong to records still being written. The result is
// in path order; it is empty when there is no listing.
std::vector<std::filesystem::path> list_crash_records(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  auto entries = base::list_directory_if_exists(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.kind != base::EntryKind::kFile || e.name.starts_with(".") || !e.name.ends_with(kRecordSuffix)) continue;
    out.push_back(dir / e.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Unlike the listing, this also takes unfinished ".tmp" files. Each removal has its own try, so
// one that fails does not keep the rest from being deleted.
void remove_crash_records(const std::filesystem::path& dir) {
  auto entries = base::list_directory_if_exists(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.kind != base::EntryKind::kFile) continue;
    if (e.name.ends_with(kRecordSuffix) || (e.name.starts_with(".") && e.name.ends_with(".tmp"))) {
      try {
        base::remove_file_if_exists(dir / e.name);
      } catch (const std::exception&) {
      }
    }
  }
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    // Other signals keep their number, so 15 gives "SIG15".
    default: return "SIG" + std::to_string(signal);
  }
}

std::string signal_description(int signal) {
  switch (signal) {
    case SIGSEGV: return "Segmentation fault";
    case SIGBUS: return "Bus error";
    case SIGILL: return "Illegal instruction";
    case SIGFPE: return "Floating-point exception";
    case SIGABRT: return "Aborted";
    default: return "Signal " + std::to_string(signal);
  }
}

}  // namespace torvel::app::crash
