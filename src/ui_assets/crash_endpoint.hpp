#pragma once
// The crash-report endpoint the executable carries: the build setting, which an executable may
// replace by linking its own `torvel_crash_report_endpoint` (the loopback test build does).

#include <string_view>

extern "C" const char* const torvel_crash_report_endpoint;

namespace torvel::ui_assets {

// Empty when the build names none.
std::string_view crash_report_endpoint();

}  // namespace torvel::ui_assets
