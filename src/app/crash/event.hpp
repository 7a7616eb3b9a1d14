#pragma once
// From a crash record to the event the crash-report service receives, and the envelope that
// carries one event to it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/crash/record.hpp"
#include "base/json.hpp"

namespace torvel::app::crash {

// The endpoint: "https://{key}@{host}[:port][/{path}]/{project}", the key 32 hexadecimal
// digits and the project a number. Plain http is taken for loopback hosts only.
struct CrashEndpoint {
  std::string text;          // as configured, trimmed
  std::string envelope_url;  // "{scheme}://{host}[:port][/{path}]/api/{project}/envelope/"
};
std::optional<CrashEndpoint> parse_crash_endpoint(std::string_view text);

// What every event of this application carries besides the crash itself.
struct CrashEventContext {
  std::string release;      // "torvel-desktop@{version}"
  std::string environment;  // "production"
  std::string edition;      // "oss" or "ee"
  std::string os_name;      // "Linux"
  std::optional<std::string> os_version;  // the distribution's, when it says
  std::string kernel_release;
};
// The running system's name, distribution version and kernel release (never its host name).
void fill_os_context(CrashEventContext& context);

// A module's build id by its path; nothing when it cannot be read.
using BuildIdLookup = std::function<std::optional<std::string>(const std::string& path)>;

// The event: exception (signal or exception type, message), frames as module and address
// (outermost first), the modules' build ids, breadcrumbs, release, environment, edition, OS.
base::OrderedJson crash_event(const CrashRecord& record, const CrashEventContext& context,
                              const BuildIdLookup& build_ids, const std::string& event_id);

// One envelope: its header (event id, endpoint), the item header, the event; one line each.
std::string crash_envelope(const base::OrderedJson& event, const CrashEndpoint& endpoint);

}  // namespace torvel::app::crash
