/*
 * Exposes the linked-in endpoint text as a view, without copying it.
 */
#include "ui_assets/crash_endpoint.hpp"

namespace torvel::ui_assets {

std::string_view crash_report_endpoint() { return torvel_crash_report_endpoint; }

}  // namespace torvel::ui_assets
