#pragma once
// The crash-report choice: environment, settings file and menu, combined at start.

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

// Starts or stops crash reporting for the process. The client itself is not part of this build,
// so the switch records the choice; safe from any thread.
void set_crash_reports(bool enabled, std::string_view identifier);
bool crash_reports_active();

// "ee" for the enterprise identifiers, "oss" otherwise.
std::string_view crash_report_edition(std::string_view identifier);

}  // namespace torvel::app
