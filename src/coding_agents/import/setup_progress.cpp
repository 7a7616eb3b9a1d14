/*
 * Builds the JSON progress document of a set-up run and sends it with a PUT to a URL ending in the
 * device id. The run fills a `SetupProgress`, takes queue counts over from the queue summary, and
 * hands the whole to `report_setup_progress`, which throttles, serializes and sends it. The
 * `ProgressReporter` carries the state between calls: when and for which phase the last report was
 * made, and whether a warning is already out. The device name is found separately, from a program
 * on PATH or from the environment.
 */
#include "coding_agents/import/setup_progress.hpp"

#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "coding_agents/capture/server_link.hpp"
#include "coding_agents/capture/state_dir.hpp"

namespace torvel::coding_agents {
namespace {

constexpr std::string_view kFallbackDeviceName = "This computer";
constexpr auto kSamePhaseInterval = std::chrono::seconds(1);

// The first absolute entry holding an executable file `hostname` decides. If that one can't be
// started or prints invalid UTF-8, the result is nullopt and later entries aren't tried.
std::optional<std::string> hostname_from_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    // For "/usr/bin:/bin" the colon is at 8, so the first entry is "/usr/bin" and dropping 9
    // characters leaves "/bin". There `find` gives npos, `substr` takes all that is left, and the
    // loop ends only after that last entry was tried.
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // Only absolute entries: a relative one would run whatever lies in the current folder.
    if (!entry.empty() && entry.front() == '/') {
      const base::Path candidate = base::Path(std::string(entry)) / "hostname";
      // X_OK also holds for a folder that may be searched, so the kind is checked as well.
      if (::access(candidate.c_str(), X_OK) == 0 && base::entry_kind_followed(candidate) == base::EntryKind::kFile) {
        try {
          base::RunOptions options;
          options.time_limit = std::chrono::seconds(10);
          base::RunResult run = base::run_process(base::Command{candidate, {}}, options);
          if (!base::is_valid_utf8(run.stdout_text)) return std::nullopt;
          return std::move(run.stdout_text);
        } catch (const base::Error&) {
          return std::nullopt;  // could not be started
        }
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// A variable set to nothing gives an empty string, not nullopt. `device_name` takes that as an
// answer and asks no further source.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void write_count(base::JsonWriter& w, std::string_view key, std::uint64_t n) { w.field(key, saturate_u32(n)); }

// The key is written even without a text, as null, so the document keeps the same keys throughout
// a run.
void write_optional_text(base::JsonWriter& w, std::string_view key, const std::optional<std::string>& text) {
  w.key(key);
  if (text) w.value(*text);
  else w.null();
}

}  // namespace

std::string_view setup_phase_text(SetupPhase phase) {
  switch (phase) {
    case SetupPhase::Discovering: return "discovering";
    case SetupPhase::Connecting: return "connecting";
    case SetupPhase::Importing: return "importing";
    case SetupPhase::Sending: return "sending";
    case SetupPhase::Done: return "done";
    case SetupPhase::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators. Leaving out `default` lets compilers warn
  // when a new phase has no case.
  return "failed";
}

std::string_view agent_run_status_text(AgentRunStatus status) {
  switch (status) {
    case AgentRunStatus::Waiting: return "waiting";
    case AgentRunStatus::Running: return "running";
    case AgentRunStatus::Done: return "done";
    case AgentRunStatus::Failed: return "failed";
    case AgentRunStatus::Skipped: return "skipped";
  }
  return "skipped";
}

std::string_view window_status_text(WindowStatus status) {
  switch (status) {
    case WindowStatus::Waiting: return "waiting";
    case WindowStatus::Running: return "running";
    case WindowStatus::Done: return "done";
  }
  return "done";
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
  return std::string(base::cut_to_scalars(text, max_chars));
}

// 4294967295 passes unchanged and 4294967296 becomes 4294967295; a plain cast would wrap the
// latter to 0.
std::uint32_t saturate_u32(std::uint64_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(n);
}

// The writer appends as it goes, so the order of these calls is the key order, and each begin
// needs its end. Texts are cut here even if the caller did so before, because a device name given
// through `SetupServices` arrives uncut.
std::string serialize_setup_progress(const SetupProgress& p) {
  std::string out;
  base::JsonWriter w(out, base::JsonWriter::Style::kPretty);
  w.begin_object();
  w.field("device_name", first_chars(p.device_name, kDeviceNameChars));
  w.field("client", "desktop");
  w.field("phase", setup_phase_text(p.phase));
  w.key("windows").begin_array();
  for (const auto& win : p.windows) {
    w.begin_object();
    w.field("label", first_chars(win.label, kWindowLabelChars));
    w.field("status", window_status_text(win.status));
    write_count(w, "sessions", win.sessions);
    write_count(w, "turns", win.turns);
    w.end_object();
  }
  w.end_array();
  w.key("agents").begin_array();
  for (const auto& a : p.agents) {
    w.begin_object();
    w.field("id", agent_id(a.kind));
    w.field("name", agent_display_name(a.kind));
    w.field("detected", a.detected);
    w.field("connected", a.connected);
    w.key("import").begin_object();
    const AgentImportProgress& i = a.import;
    w.field("status", agent_run_status_text(i.status));
    write_count(w, "done", i.done);
    write_count(w, "total", i.total);
    write_count(w, "sessions", i.sessions);
    write_count(w, "turns", i.turns);
    write_count(w, "failed", i.failed);
    write_optional_text(w, "error",
                        i.error ? std::optional<std::string>(first_chars(*i.error, kProgressErrorChars)) : std::nullopt);
    write_count(w, "pending", i.pending);
    write_count(w, "rejected", i.rejected);
    w.key("rejected_reasons").begin_array();
    for (const auto& r : i.rejected_reasons) {
      w.begin_object();
      w.field("reason", r.reason);
      write_count(w, "count", r.count);
      w.end_object();
    }
    w.end_array();
    w.end_object();
    w.end_object();
  }
  w.end_array();
  write_optional_text(w, "error",
                      p.error ? std::optional<std::string>(first_chars(*p.error, kProgressErrorChars)) : std::nullopt);
  w.end_object();
  return out;
}

// Cleared before the lookup, so an agent that has dropped out of the summary shows zeros instead
// of its previous counts, and repeated calls don't pile up reasons.
void apply_queue_counts(AgentImportProgress& entry, const QueueSummary& summary, AgentKind kind) {
  entry.pending = 0;
  entry.rejected = 0;
  entry.rejected_reasons.clear();
  const auto found = summary.agents.find(std::string(agent_id(kind)));
  if (found == summary.agents.end()) return;
  entry.pending = found->second.queued;
  entry.rejected = found->second.rejected;
  for (const auto& [reason, count] : found->second.rejected_reasons) entry.rejected_reasons.push_back({reason, count});
}

// Only nullopt moves on to the next source. A `hostname` output of "box\n" gives "box"; an output
// of just "\n" still counts as chosen, so the variables aren't asked and the fallback name is
// returned.
std::string device_name(const DeviceNameSources& sources) {
  std::optional<std::string> chosen = sources.hostname_output ? sources.hostname_output() : std::nullopt;
  if (!chosen) chosen = sources.env("COMPUTERNAME");
  if (!chosen) chosen = sources.env("HOSTNAME");
  // A view into `chosen`, which must stay alive and unchanged until the return copies it.
  const std::string_view trimmed = chosen ? base::trim(*chosen) : std::string_view();
  if (trimmed.empty()) return std::string(kFallbackDeviceName);
  return first_chars(trimmed, kDeviceNameChars);
}

std::string device_name() { return device_name(DeviceNameSources{hostname_from_path, env_text}); }

ProgressReporter new_progress_reporter(std::string_view server_url, std::string_view token) {
  ProgressReporter reporter;
  reporter.device_id = load_or_create_device_id(coding_agents_state_dir());
  reporter.client = new_control_plane_client(server_url, std::string(token));
  return reporter;
}

void report_setup_progress(ProgressReporter& reporter, const SetupProgress& progress, bool final) {
  const auto now = reporter.clock->now();
  // With one phase reported at 0 s, 0.4 s and 1.1 s, the first and third go out. The second is
  // dropped, not kept for later: its counts reach the server only with a later report. A change of
  // phase goes at once.
  if (!final && reporter.last_report_at && progress.phase == reporter.last_phase &&
      now - *reporter.last_report_at < kSamePhaseInterval) {
    return;
  }
  // Stamped before the attempt, so a failed report also starts the interval and isn't repeated at
  // once.
  reporter.last_report_at = now;
  reporter.last_phase = progress.phase;
  if (!reporter.client) return;

  const ControlPlaneClient& client = *reporter.client;
  const std::string url = client.api_url("/me/coding-agents/sync") + "/" + reporter.device_id;
  try {
    base::HttpRequest request = authorized_request(client, "PUT", url);
    request.header("Content-Type", "application/json; charset=utf-8");
    request.body = serialize_setup_progress(progress);
    const base::HttpResponse answer = client.send(request);
    // Thrown inside the `try`, so a refusal by the server takes the same path as a failed
    // connection.
    if (auto error = error_for_status(answer, url)) throw *error;
    (void)base::parse_json(answer.body);  // an answer that is not JSON is a failed report
    // Lets the next failure after a success warn again.
    reporter.warned = false;
  } catch (const std::exception& e) {
    // The error ends here: a report that fails doesn't stop the set-up run that made it.
    if (reporter.warned) return;
    reporter.warned = true;
    const std::string line = "warning: couldn't report coding-agent setup progress: " + base::format_exception(e) + "\n";
    std::fwrite(line.data(), 1, line.size(), reporter.warnings);
    std::fflush(reporter.warnings);
  }
}

}  // namespace torvel::coding_agents
