#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <optional>

#include "app/command_line.hpp"
#include "app/crash_reports.hpp"
#include "app/migration.hpp"
#include "app/modes/modes.hpp"
#include "app/settings.hpp"
#include "base/files.hpp"
#include "coding_agents/events/agent_kind.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "platform/known_folders.hpp"
#include "ui_assets/app_context.hpp"

namespace torvel::app {

namespace {

constexpr std::size_t kContextStackSize = 0x800000;

struct ContextJob {
  std::optional<ui_assets::GeneratedContext> context;
  std::string error;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = ui_assets::generated_context();
  } catch (const std::exception& e) {
    job->error = base::format_exception(e);
  }
  return nullptr;
}

// The context is built on a thread with a large stack; the main thread waits for it.
// Returns the exit status to stop with, or nothing to go on.
std::optional<int> make_context(ContextJob& job) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return 101;
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::string line = "torvel: the application context failed during its creation: " + job.error + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 101;
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> app_data_base_dirs() {
  const auto& folders = platform::system_known_folders();
  std::vector<std::filesystem::path> bases;
  if (auto roaming = folders.roaming_app_data()) bases.push_back(*roaming);
  if (auto local = folders.local_app_data()) bases.push_back(*local);
  return bases;
}

// The raw text of desktop.json for the crash-report decision; nothing when it cannot be read.
std::optional<std::string> raw_settings_text(std::string_view identifier) {
  auto path = desktop_config_path(identifier);
  if (!path) return std::nullopt;
  try {
    return base::read_file_if_exists(*path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int dispatch(const CommandLineMode& mode, const ui_assets::GeneratedContext& context) {
  using Kind = CommandLineMode::Kind;
  switch (mode.kind) {
    case Kind::Report: {
      // Told without a throw: the first exception of a process costs a failing hook more than the
      // rest of its run.
      const auto kind = coding_agents::find_agent_kind(mode.agent);
      if (!kind) return modes::fail(coding_agents::unknown_agent_error(mode.agent));
      try {
        return modes::report_mode(*kind);
      } catch (const std::exception& e) {
        return modes::fail(e);
      }
    }
    case Kind::Token: {
      // The state directory is set before the agent name is even looked at.
      coding_agents::set_state_dir_override(mode.state_dir);
      try {
        const coding_agents::AgentKind kind = coding_agents::parse_agent_kind(mode.agent);
        return modes::token_mode(&kind, nullptr);
      } catch (const base::Error& e) {
        return modes::token_mode(nullptr, &e);
      }
    }
    case Kind::Import: return modes::import_mode();
    case Kind::Sync: return modes::sync_mode();
    case Kind::Desktop: return modes::desktop_mode(mode.setup, context);
  }
  return 1;
}

}  // namespace

int run(int argc, char** argv) {
  ContextJob job;
  if (auto status = make_context(job)) return *status;
  const std::string& identifier = job.context->config.identifier;

  migrate_legacy_data(identifier, app_data_base_dirs(),
                      [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });

  const bool crash_reports = crash_reports_start_decision(job.context->config.crash_report_endpoint,
                                                          crash_reports_disabled_by_env(), raw_settings_text(identifier));
  set_crash_reports(crash_reports, identifier);

  return dispatch(parse_command_line(command_line_args(argc, argv)), *job.context);
}

}  // namespace torvel::app
