#pragma once
// The progress document of a set-up and import run, and its reports to the server: a PUT to
// `/me/coding-agents/sync/{device id}`, throttled per phase, warning once until a report passes.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "coding_agents/events/agent_kind.hpp"
#include "coding_agents/queue/queue.hpp"
#include "coding_agents/upload/control_plane.hpp"

namespace torvel::coding_agents {

enum class SetupPhase { Discovering, Connecting, Importing, Sending, Done, Failed };
enum class AgentRunStatus { Waiting, Running, Done, Failed, Skipped };
enum class WindowStatus { Waiting, Running, Done };

std::string_view setup_phase_text(SetupPhase phase);
std::string_view agent_run_status_text(AgentRunStatus status);
std::string_view window_status_text(WindowStatus status);

// Counts are kept wide and written saturated at 4294967295.
struct WindowProgress {
  std::string label;
  WindowStatus status = WindowStatus::Waiting;
  std::uint64_t sessions = 0;
  std::uint64_t turns = 0;
  bool operator==(const WindowProgress&) const = default;
};

struct RejectedReasonCount {
  std::string reason;
  std::uint64_t count = 0;
  bool operator==(const RejectedReasonCount&) const = default;
};

struct AgentImportProgress {
  AgentRunStatus status = AgentRunStatus::Waiting;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t sessions = 0;
  std::uint64_t turns = 0;
  std::uint64_t failed = 0;
  std::optional<std::string> error;
  std::uint64_t pending = 0;
  std::uint64_t rejected = 0;
  std::vector<RejectedReasonCount> rejected_reasons;
  bool operator==(const AgentImportProgress&) const = default;
};

struct AgentProgress {
  AgentKind kind = AgentKind::Claude;
  bool detected = false;
  bool connected = false;
  AgentImportProgress import;
  bool operator==(const AgentProgress&) const = default;
};

struct SetupProgress {
  std::string device_name;
  SetupPhase phase = SetupPhase::Discovering;
  std::vector<WindowProgress> windows;
  std::vector<AgentProgress> agents;
  std::optional<std::string> error;
  // Shown only on the coding-agents page.
  std::uint32_t windows_captured = 0;
  std::uint32_t delivered_events = 0;
  bool operator==(const SetupProgress&) const = default;
};

inline constexpr std::size_t kDeviceNameChars = 128;
inline constexpr std::size_t kWindowLabelChars = 64;
inline constexpr std::size_t kProgressErrorChars = 500;

// The first `max_chars` characters of a text.
std::string first_chars(std::string_view text, std::size_t max_chars);
std::uint32_t saturate_u32(std::uint64_t n);

// The document as sent: pretty JSON, two-space indentation, keys in their fixed order.
std::string serialize_setup_progress(const SetupProgress& progress);

// Copies the queue summary's counts of the agent into its entry (zero when it has none).
void apply_queue_counts(AgentImportProgress& entry, const QueueSummary& summary, AgentKind kind);

// The name of this computer: the `hostname` program's output, else $COMPUTERNAME, else $HOSTNAME,
// trimmed; "This computer" when the first source that gave something gives only blanks, or when
// none does. At most 128 characters.
struct DeviceNameSources {
  std::function<std::optional<std::string>()> hostname_output;  // absent: not run or not UTF-8
  std::function<std::optional<std::string>(const char*)> env;
};
std::string device_name(const DeviceNameSources& sources);
std::string device_name();

struct ProgressReporter {
  std::string device_id;
  std::optional<ControlPlaneClient> client;  // absent: reports are stamped but never sent
  std::optional<std::chrono::steady_clock::time_point> last_report_at;
  SetupPhase last_phase = SetupPhase::Discovering;
  bool warned = false;
  const base::SteadyClock* clock = &base::steady_clock();
  std::FILE* warnings = stderr;
};

// A reporter for the server with this computer's device id and a 10 s time-out.
ProgressReporter new_progress_reporter(std::string_view server_url, std::string_view token);

// Sends the document unless it repeats the last reported phase within one second (a final
// report always goes). A failed report prints "warning: couldn't report coding-agent setup
// progress: {error}" once until a report succeeds.
void report_setup_progress(ProgressReporter& reporter, const SetupProgress& progress, bool final);

}  // namespace torvel::coding_agents
