/*
 * Serves the uninstall flow as three steps over one path: a GET lists what will go, a first POST
 * asks for confirmation, and a POST carrying "confirmed" does the work. No choice is kept on the
 * server between steps, so the confirmation form carries it forward in hidden fields. The
 * confirmed run happens on a detached thread in a fixed order: stop data writes, run the steps,
 * register folders for deletion after exit, start the system's uninstaller, arm the quit timer,
 * then send the report. Failure to start the uninstaller doesn't stop the flow; it changes the
 * report to ask the user to finish by hand.
 */
#include "server/pages/uninstall_pages.hpp"

#include <thread>

#include "base/process.hpp"
#include "coding_agents/integration/hook_status.hpp"
#include "coding_agents/routing/restore.hpp"
#include "server/blocking_pool.hpp"
#include "server/form.hpp"
#include "server/page.hpp"
#include "server/pages/cli_pages.hpp"
#include "server/pages/style.hpp"
#include "server/pages/uninstall_report.hpp"
#include "uninstall/local_stack_removal.hpp"

namespace torvel::server {

namespace {

constexpr std::string_view kTitle = "Uninstall Torvel";
// The fallback status sentence wherever the uninstaller can't be located or started; it is always
// paired with finish_by_hand = true.
constexpr std::string_view kByHand = "Remove the Torvel app the usual way for your system.";
constexpr std::string_view kUninstallerName = "uninstall";

Response page(std::string_view title, const std::string& body) { return html_response(render_page(title, "", body)); }

// With no names it falls back to a general sentence, which also covers a failed detection. Names
// "A" and "B" give "Disconnect A, B from Torvel". The result is plain text, so the caller must
// escape it.
std::string agents_item(const std::vector<std::string>& names) {
  if (names.empty()) return "Disconnect any coding agents connected to Torvel";
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return "Disconnect " + joined + " from Torvel";
}

std::string overview_body(const std::vector<std::string>& active_agents, bool has_stack) {
  std::string body = "<h1>Uninstall Torvel</h1>\n<p>This removes everything Torvel set up on this computer:</p>\n";
  body += "<ul class=\"steps\"><li>" + html_escape(agents_item(active_agents)) + "</li>";
  if (has_stack) body += "<li>Stop and remove Torvel on this computer, with the agents it runs</li>";
  body +=
      "<li>Remove the <code>torvel</code> command-line tool, if this app installed it</li>"
      "<li>Delete the app’s settings and sign-ins</li><li>Remove the Torvel app, and quit</li></ul>\n"
      "<p class=\"hint\">Hosted Torvel servers you connected to aren’t touched.</p>\n"
      "<form method=\"post\" action=\"/__torvel/uninstall\">\n";
  // A browser sends keep_data only when the box is ticked, so leaving it alone means deletion.
  // Without a local stack the box isn't offered and the field is absent.
  if (has_stack) {
    body +=
        "<label class=\"check\"><input type=\"checkbox\" name=\"keep_data\" value=\"1\"> Keep this computer’s Torvel "
        "data (its users, agents, sessions and files) for a reinstall. Unticked, it is deleted.</label>";
  }
  body += "\n<div class=\"row\"><button class=\"" + std::string(DESTRUCTIVE_BUTTON_CLASS) +
          "\" type=\"submit\">Uninstall</button><a class=\"" + std::string(GHOST_BUTTON_CLASS) +
          "\" href=\"/\">Cancel</a></div>\n</form>";
  return body;
}

// Chooses wording from both flags: a stack without keep_data gets the irreversible-deletion
// warning, a stack with it gets the Docker note, and no stack gets the general sentence whatever
// keep_data says.
std::string confirmation_body(bool has_stack, bool keep_data) {
  std::string_view intro = "Torvel is removed from this computer.";
  std::string_view button = "Uninstall";
  // Repeats the first form's choice in the second one. If it were lost, the confirmed POST would
  // be read as a request to delete the data.
  bool hidden_keep = keep_data;
  if (has_stack && !keep_data) {
    intro =
        "This deletes Torvel on this computer and all of its data: its users, agents, sessions and files. It can’t be "
        "undone.";
    button = "Uninstall and delete my data";
  } else if (has_stack) {
    intro = "Torvel is removed from this computer. Its data stays in Docker for a reinstall.";
    button = "Uninstall, keep my data";
  }
  return "<h1>Uninstall Torvel?</h1>\n<p>" + std::string(intro) +
         "</p>\n<form method=\"post\" action=\"/__torvel/uninstall\">\n" +
         (hidden_keep ? "<input type=\"hidden\" name=\"keep_data\" value=\"1\">" : "") +
         "<input type=\"hidden\" name=\"confirmed\" value=\"1\">\n<div class=\"row\"><button class=\"" +
         std::string(DESTRUCTIVE_BUTTON_CLASS) + "\" type=\"submit\">" + std::string(button) + "</button><a class=\"" +
         std::string(GHOST_BUTTON_CLASS) + "\" href=\"/__torvel/uninstall\">Back</a></div>\n</form>";
}

std::string report_body(const std::vector<uninstall::UninstallStep>& lines, const UninstallerStart& finish) {
  std::string items;
  for (const auto& line : lines) items += format_uninstall_step(line);
  const std::string title = finish.finish_by_hand ? "Torvel is almost uninstalled" : "Torvel is uninstalled";
  const std::string status = (finish.finish_by_hand ? "<b>One step left:</b> " : "") + html_escape(finish.text);
  return "<h1>" + title + "</h1>\n<ul class=\"steps\">" + items + "</ul>\n<p role=\"status\">" + status +
         "</p>\n<p class=\"hint\">Torvel quits in a few seconds.</p>";
}

// Sleeps on a thread of its own, then ends the app; nothing waits for it.
void quit_after_uninstall(std::shared_ptr<UninstallContext> context) {
  // The lambda owns a share of the context, so the sleeper and the quit callback outlive the
  // request that started them.
  std::thread([context = std::move(context)] {
    base::Sleeper& sleeper = context->quit_sleeper ? *context->quit_sleeper : base::real_sleeper();
    sleeper.sleep_for(kQuitAfterUninstall);
    if (context->quit) context->quit();
  }).detach();
}

// Fills the inputs from the server state before the thread starts, so the thread works from its
// own copies and shared pointers and holds no reference to state.
void run_confirmed(const ServerState& state, bool delete_data, Reply reply) {
  const auto context = state.uninstall;
  uninstall::UninstallInputs inputs;
  if (state.cli_tool) inputs.cli_tool = state.cli_tool->resource_path;
  inputs.cli_install_dir = cli_install_dir();
  inputs.data_dirs = context->data_dirs;
  inputs.data_dir_names = context->data_dir_names;
  inputs.routing_restore = desktop_routing_restore();
  inputs.delete_data = delete_data;
  // Docker can take minutes: the steps run on a thread of their own, not on the run time.
  std::thread([inputs = std::move(inputs), stack = state.local_stack, context, reply = std::move(reply)]() mutable {
    // From here on nothing may write the data folders again (window state, web storage).
    if (context->stop_writing_data) context->stop_writing_data();
    // Declared outside the if because inputs.local_stack points into it, and inputs is used again
    // for data_folders after the steps have run.
    std::optional<uninstall::DockerStackRemoval> removal;
    if (stack) inputs.local_stack = &removal.emplace(*stack);
    const auto lines = uninstall::run_uninstall_steps(inputs);
    // Comes after the steps and only registers the folders, because the app is still running and
    // has yet to send its report.
    if (context->delete_after_exit) context->delete_after_exit(uninstall::data_folders(inputs));
    // Starts as the by-hand result, so an exception while looking up the app's location still
    // leaves a valid sentence for the report.
    UninstallerStart finish{true, std::string(kByHand)};
    try {
      finish = run_uninstaller(context->location ? *context->location : platform::system_app_location());
    } catch (const std::exception&) {
    }
    // The countdown starts before the reply is sent, so the report has to reach the browser within
    // kQuitAfterUninstall, 8 seconds.
    quit_after_uninstall(context);
    reply(page(kTitle, report_body(lines, finish)));
  }).detach();
}

}  // namespace

// Turns failures into a by-hand result instead of throwing, both when finding the executable and
// when starting the program. A successful result means only that the process was started; being
// detached, its outcome isn't known here.
UninstallerStart run_uninstaller(const platform::AppLocation& location) {
  std::filesystem::path exe;
  try {
    exe = location.current_exe();
  } catch (const std::exception&) {
    return {true, std::string(kByHand)};
  }
  try {
    // The program is looked up in the executable's own folder, so /opt/app/bin/x leads to
    // /opt/app/bin/uninstall.
    base::spawn_detached(base::Command{.program = exe.parent_path() / kUninstallerName, .args = {"--silent"}});
  } catch (const std::exception&) {
    return {true, std::string(kByHand)};
  }
  return {false, "The uninstaller removes the app as Torvel quits."};
}

uninstall::RoutingRestore desktop_routing_restore() {
  // Only the app's own routing is undone here; the command-line tool's stays its own. The notes
  // are for a person watching a disconnect, not for the uninstall's lines.
  return [](coding_agents::AgentKind kind) {
    coding_agents::Notes notes;
    return coding_agents::routing_restore(kind, coding_agents::RoutingLocation::Desktop, notes);
  };
}

void uninstall_page(const ServerState& state, Request&&, Reply reply) {
  // Without an uninstall context there is nothing to offer. A 303 makes the browser fetch the
  // connect page with GET, which matters for the same check in uninstall_submit.
  if (!state.uninstall) return reply(redirect(303, "/__torvel/connect"));
  const bool has_stack = state.local_stack != nullptr;
  // Agent detection may block, so it runs on the blocking pool. Only has_stack and the reply are
  // captured, which keeps the state reference out of the later work.
  run_blocking([has_stack, reply = std::move(reply)] {
    std::vector<std::string> active;
    try {
      for (const auto& agent : coding_agents::detect_coding_agents())
        if (agent.active) active.push_back(agent.name);
    } catch (const std::exception&) {
      // Drops names gathered before the failure, so the page shows the general sentence and not a
      // partial list.
      active.clear();
    }
    reply(page(kTitle, overview_body(active, has_stack)));
  });
}

// Nothing is acted on until the body has parsed and the request has proved to be same-origin. Both
// fields are optional, since a first POST with the box unticked carries neither; their presence
// counts, not their value.
void uninstall_submit(const ServerState& state, Request&& request, Reply reply) {
  auto read = read_form_body(request, {.required = {}, .optional = {"keep_data", "confirmed"}});
  if (auto* refusal = std::get_if<Response>(&read)) return reply(std::move(*refusal));
  if (!is_same_origin(state, request.headers)) return reply(foreign_origin_response());
  if (!state.uninstall) return reply(redirect(303, "/__torvel/connect"));
  const auto& form = std::get<FormFields>(read);
  const bool keep_data = form.has("keep_data");
  // The first POST stops here and changes nothing; only the confirmation page's form adds
  // "confirmed".
  if (!form.has("confirmed")) return reply(page(kTitle, confirmation_body(state.local_stack != nullptr, keep_data)));
  run_confirmed(state, !keep_data, std::move(reply));
}

}  // namespace torvel::server
