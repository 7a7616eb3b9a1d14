#pragma once
// A crash record as the handlers write it: "torvel-crash 1", then one "name value" line per
// fact (signal, code, address, thread, time, pc, terminate, type, message, frame and breadcrumb
// lines), then "maps" and the process's memory map to the end of the file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace torvel::app::crash {

struct CrashBreadcrumb {
  std::int64_t seconds = 0;
  std::string text;
};

struct CrashRecord {
  int signal = 0;
  int code = 0;
  std::optional<std::uint64_t> address;   // the fault address, for faults the kernel raised
  std::uint64_t thread = 0;
  base::Timestamp time;
  bool terminate = false;                 // an uncaught exception or std::terminate
  std::optional<std::string> type;        // the exception's mangled type name
  std::optional<std::string> message;
  std::vector<std::uint64_t> frames;      // innermost first
  std::vector<CrashBreadcrumb> breadcrumbs;  // oldest first
  std::string maps;
};

// Throws base::Error naming what is wrong ("not a crash record", "bad line 3", ...).
CrashRecord parse_crash_record(std::string_view text);

// The finished records of the folder, oldest first by name; none when it does not exist.
std::vector<std::filesystem::path> list_crash_records(const std::filesystem::path& dir);
// Removes every record of the folder, finished or not.
void remove_crash_records(const std::filesystem::path& dir);

// "SIGSEGV" and "Segmentation fault" for the handled signals; "SIG{n}" and "Signal {n}" otherwise.
std::string signal_name(int signal);
std::string signal_description(int signal);

}  // namespace torvel::app::crash
