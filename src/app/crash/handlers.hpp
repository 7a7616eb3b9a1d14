#pragma once
// The crash handlers: SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT (on an alternate stack) and
// std::terminate. At a crash they write one record (signal, thread, fault address, return
// addresses, the problem breadcrumbs and a copy of /proc/self/maps) into the records folder,
// made 0700 at that moment, as a new 0600 file, then let the signal kill the process.
// Only async-signal-safe calls run at a crash; installing starts no thread and loads nothing.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace torvel::app::crash {

inline constexpr std::size_t kMaxBreadcrumbs = 100;
inline constexpr std::size_t kMaxFrames = 128;
// A finished record's file name ends so; a record being written has a leading "." and ".tmp".
inline constexpr std::string_view kRecordSuffix = ".crash";

// Installs the handlers once per process and names the folder for records (each call renames it).
void install_crash_handlers(const std::filesystem::path& records_dir);
// Whether a crash writes a record; the handlers stay installed either way.
void set_crash_recording(bool on);
bool crash_recording();

// Keeps the text as one of the latest breadcrumbs a record carries (line breaks become spaces,
// long texts are cut).
void add_crash_breadcrumb(std::chrono::system_clock::time_point when, std::string_view text);

}  // namespace torvel::app::crash
