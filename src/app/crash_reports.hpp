#pragma once
// The crash-report choice (environment, settings file, menu, combined at start) and the switch
// that starts and stops the crash-report client: the crash handlers in every mode, and in the
// desktop application the sending of the records that earlier runs left.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace torvel::app {

// TORVEL_CRASH_REPORTS trimmed and lower-cased is "0", "no", "off" or "false".
bool crash_reports_disabled_by_env();
bool crash_reports_value_disables(std::string_view value);

// The settings file's raw text turns reports off only when it is a JSON object whose
// `crash_reports` is the boolean false; unreadable or non-JSON text leaves them on.
bool settings_text_disables_crash_reports(const std::optional<std::string>& text);

// The start-up decision: endpoint configured, not disabled by the environment, not by the file.
bool crash_reports_start_decision(std::string_view endpoint, bool disabled_by_env,
                                  const std::optional<std::string>& settings_text);

// The menu item's check state at start: off by the environment, or `crash_reports` false in the
// settings record (a file that does not load as a whole leaves it on).
bool crash_reports_enabled(const std::optional<std::filesystem::path>& config_path);

// Where a client takes its settings from; set_crash_reports fills it from the build and the system.
struct CrashReportTarget {
  std::string endpoint;
  std::string identifier;
  std::string version;
  std::optional<std::filesystem::path> local_app_data;  // the records live under it
  std::optional<std::string> profile_dir;               // replaced by "~" in what is sent
  std::optional<std::string> user_name;                 // replaced by "[user]" in what is sent
};

// Starts or stops the crash-report client of the process; safe from any thread, any number of
// times. Starting needs an endpoint that parses and a local application-data folder. Stopping
// waits at most 2 s for a sending pass, stops recording and removes the records.
void set_crash_reports(bool enabled, std::string_view identifier);
void switch_crash_reports(bool enabled, const CrashReportTarget& target);
bool crash_reports_active();

// The desktop application sends: from now on, a running client (now or once started) sends the
// records of earlier runs on a thread of its own. Stopping waits at most 2 s for it.
void start_crash_report_sending();
void stop_crash_report_sending();

// `<local app data>/{identifier}/crash-reports`.
std::filesystem::path crash_records_dir(const std::filesystem::path& local_app_data, std::string_view identifier);

// "ee" for the enterprise identifiers, "oss" otherwise.
std::string_view crash_report_edition(std::string_view identifier);

}  // namespace torvel::app
