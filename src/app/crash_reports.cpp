#include "app/crash_reports.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "app/crash/handlers.hpp"
#include "app/crash/record.hpp"
#include "app/crash/sender.hpp"
#include "app/settings.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/known_folders.hpp"
#include "server/problem_log.hpp"
#include "ui_assets/app_settings.hpp"
#include "ui_assets/crash_endpoint.hpp"

namespace torvel::app {

namespace {

// The client's slot: one running client or none.
struct Slot {
  std::mutex mutex;
  bool running = false;
  bool sending = false;  // this process sends records (the desktop application)
  crash::CrashSenderSettings settings;
  std::unique_ptr<crash::CrashSender> sender;
};

Slot& slot() {
  static Slot s;
  return s;
}

void breadcrumb(std::chrono::system_clock::time_point when, std::string_view text) {
  crash::add_crash_breadcrumb(when, text);
}

// Under the slot's lock.
void start_sender(Slot& s) {
  if (s.sender) return;
  crash::fill_os_context(s.settings.context);
  s.sender = std::make_unique<crash::CrashSender>(s.settings);
}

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

bool crash_reports_enabled(const std::optional<std::filesystem::path>& config_path) {
  if (crash_reports_disabled_by_env()) return false;
  return load_desktop_config(config_path).crash_reports != false;
}

std::filesystem::path crash_records_dir(const std::filesystem::path& local_app_data, std::string_view identifier) {
  return local_app_data / std::string(identifier) / "crash-reports";
}

void switch_crash_reports(bool enabled, const CrashReportTarget& target) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (!enabled) {
    if (!s.running) return;
    s.running = false;
    crash::set_crash_recording(false);
    if (s.sender) s.sender->stop();
    s.sender.reset();
    crash::remove_crash_records(s.settings.records_dir);
    return;
  }
  if (s.running) return;
  auto endpoint = crash::parse_crash_endpoint(target.endpoint);
  if (!endpoint || !target.local_app_data) return;

  crash::CrashSenderSettings settings;
  settings.records_dir = crash_records_dir(*target.local_app_data, target.identifier);
  settings.endpoint = std::move(*endpoint);
  settings.context.release = "torvel-desktop@" + target.version;
  settings.context.environment = "production";
  settings.context.edition = std::string(crash_report_edition(target.identifier));
  settings.profile_dir = target.profile_dir;
  settings.user_name = target.user_name;
  s.settings = std::move(settings);

  crash::install_crash_handlers(s.settings.records_dir);
  server::set_problem_listener(&breadcrumb);
  crash::set_crash_recording(true);
  s.running = true;
  if (s.sending) start_sender(s);
}

void set_crash_reports(bool enabled, std::string_view identifier) {
  CrashReportTarget target;
  target.endpoint = std::string(ui_assets::crash_report_endpoint());
  target.identifier = std::string(identifier);
  target.version = ui_assets::settings::kVersion;
  if (enabled) {
    const auto& folders = platform::system_known_folders();
    target.local_app_data = folders.local_app_data();
    if (auto profile = folders.profile(); profile && base::is_valid_utf8(profile->native()))
      target.profile_dir = profile->native();
    if (auto name = platform::account_name(); name && base::is_valid_utf8(*name)) target.user_name = *name;
  }
  switch_crash_reports(enabled, target);
}

bool crash_reports_active() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  return s.running;
}

void start_crash_report_sending() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  s.sending = true;
  if (s.running) start_sender(s);
}

void stop_crash_report_sending() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  s.sending = false;
  if (s.sender) s.sender->stop();
  s.sender.reset();
}

std::string_view crash_report_edition(std::string_view identifier) {
  return identifier == "com.torvel.enterprise" || identifier == "com.torvel.desktop.ee" ? "ee" : "oss";
}

}  // namespace torvel::app
