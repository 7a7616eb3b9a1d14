// The build setting's endpoint. Weak, and alone in its file, so that an executable that defines
// its own is linked without this one.
#include "ui_assets/app_settings.hpp"
#include "ui_assets/crash_endpoint.hpp"

extern "C" __attribute__((weak)) const char* const torvel_crash_report_endpoint =
    torvel::ui_assets::settings::kCrashReportEndpoint;
