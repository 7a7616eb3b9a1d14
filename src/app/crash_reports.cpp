#include "app/crash_reports.hpp"

#include <cstdlib>
#include <mutex>

#include "base/json.hpp"
#include "base/text.hpp"
#include "ui_assets/app_settings.hpp"

namespace torvel::app {

namespace {
std::mutex g_slot_mutex;
bool g_active = false;
std::string g_identifier;
}  // namespace

bool crash_reports_value_disables(std::string_view value) {
  if (!base::is_valid_utf8(value)) return false;
  const std::string v = base::ascii_lower(base::trim(value));
  return v == "0" || v == "no" || v == "off" || v == "false";
}

bool crash_reports_disabled_by_env() {
  const char* v = std::getenv("TORVEL_CRASH_REPORTS");
  return v != nullptr && crash_reports_value_disables(v);
}

bool settings_text_disables_crash_reports(const std::optional<std::string>& text) {
  if (!text) return false;
  try {
    const auto doc = base::parse_json(*text);
    if (!doc.is_object()) return false;
    const auto it = doc.find("crash_reports");
    return it != doc.end() && it->is_boolean() && !it->get<bool>();
  } catch (const std::exception&) {
    return false;
  }
}

bool crash_reports_start_decision(std::string_view endpoint, bool disabled_by_env,
                                  const std::optional<std::string>& settings_text) {
  return !base::trim(endpoint).empty() && !disabled_by_env &&
         !settings_text_disables_crash_reports(settings_text);
}

void set_crash_reports(bool enabled, std::string_view identifier) {
  std::lock_guard lock(g_slot_mutex);
  // Without an endpoint in the build there is nothing to report to, whatever the choice.
  g_active = enabled && !base::trim(ui_assets::settings::kCrashReportEndpoint).empty();
  g_identifier = identifier;
}

bool crash_reports_active() {
  std::lock_guard lock(g_slot_mutex);
  return g_active;
}

std::string_view crash_report_edition(std::string_view identifier) {
  return identifier == "com.torvel.enterprise" || identifier == "com.torvel.desktop.ee" ? "ee" : "oss";
}

}  // namespace torvel::app
