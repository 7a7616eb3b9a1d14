/*
 * Shows and performs the installation of the app's own copy of the command-line tool. Both
 * handlers settle what they need from the server state first, then hand file and process work to
 * the blocking pool, where the answer is sent. The GET page compares the app's copy with the
 * installed file; the POST copies to a temporary file, renames it over the target and then updates
 * the PATH. Failures of the installation become text on a page with the one-line installer as the
 * other way.
 */
#include "server/pages/cli_pages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "ui_assets/app_settings.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "local/local_stack.hpp"
#include "platform/user_path.hpp"
#include "server/blocking_pool.hpp"
#include "server/page.hpp"
#include "server/pages/style.hpp"
#include "uninstall/same_content.hpp"

namespace torvel::server {

namespace {

// The limit holds for one run. cli_install_state can run two programs, so a page may take up to
// about 20 seconds.
constexpr std::chrono::seconds kVersionTimeLimit{10};
constexpr std::string_view kTitle = "Command-line tool";
constexpr std::string_view kPathNote =
    "<p class=\"hint\">Open a new terminal to use it: the folder is on your user <code>PATH</code>.</p>";

// A string_view cannot be joined to a string literal with +, so the class constants are turned
// into strings first.
std::string cls(std::string_view c) { return std::string(c); }

// The system's reason of an error, without the action it happened in.
std::string reason(const std::exception& e) {
  auto err = base::Error::from_exception(e);
  // Only the last message of the chain is kept, since install_cli_tool puts the failed action and
  // the folder in front of it.
  return err.chain().back().message;
}

std::string one_liner_section() {
  return "<p class=\"hint\">Or install it with one command in a terminal:</p><pre class=\"log\">" +
         html_escape(cli_install_one_liner()) + "</pre>";
}

Response page(const std::string& body) { return html_response(render_page(kTitle, "", body)); }

// Copies `source` to a new file `temp` with mode 0755 and flushes it.
void copy_executable(const Path& source, const Path& temp) {
  // Read whole before the new file is created, so an unreadable source leaves no temporary file
  // behind.
  const std::string bytes = base::read_file(source);
  // O_EXCL makes the call fail if anything has the name already, even a dangling link. Until the
  // mode is widened below, only the owner can open the file.
  base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) throw base::Error::os(errno);
  // The mode given to open is reduced by the umask, and 077 would turn 0755 into 0700. fchmod sets
  // it exactly.
  if (::fchmod(fd.get(), 0755) != 0) throw base::Error::os(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so done moves on by what was written and the loop
    // sends the rest. An interrupted call is repeated.
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw base::Error::os(errno);
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the caller renames the file, so that a crash does not leave the tool's name on
  // incomplete content.
  if (::fsync(fd.get()) != 0) throw base::Error::os(errno);
}

}  // namespace

std::optional<Path> cli_install_dir(const platform::KnownFolders& folders) { return folders.user_bin(); }

std::string cli_install_one_liner() {
  return "curl -fsSL " + std::string(ui_assets::settings::kCliInstallScriptUrl) + " | sh";
}

std::optional<std::string> installed_cli_version(const Path& program) {
  try {
    base::RunOptions options;
    options.time_limit = kVersionTimeLimit;
    auto result = base::run_process(base::Command{.program = program, .args = {"--version"}}, options);
    if (result.timed_out || !result.status.success()) return std::nullopt;
    return base::non_blank(base::utf8_lossy(result.stdout_text));
  } catch (const std::exception&) {
    // A program that cannot be started counts as having no version, like one that fails or times
    // out.
    return std::nullopt;
  }
}

CliInstallState cli_install_state(const Path& resource_copy, const Path& target) {
  CliInstallState state;
  state.resource_version = installed_cli_version(resource_copy);
  bool is_file = false;
  try {
    // Links are followed, so a link to a regular file counts as one. Anything else at the target
    // is not run.
    is_file = base::entry_kind_followed(target) == base::EntryKind::kFile;
  } catch (const std::exception&) {
  }
  if (is_file) state.installed_version = installed_cli_version(target);
  // Compares bytes, not versions: another build that prints the same version is not identical.
  state.identical = uninstall::files_have_same_content(resource_copy, target);
  return state;
}

std::variant<CliInstalled, std::string> install_cli_tool(const Path& source, const Path& folder, const Path& home) {
  try {
    base::make_directories(folder);
  } catch (const std::exception& e) {
    return "couldn’t create " + folder.string() + ": " + reason(e);
  }
  const Path target = folder / kCliFileName;
  // In the same folder as the target, because rename replaces a file in one step only within a
  // file system. Here the name is .torvel.installing.
  const Path temp = folder / ("." + std::string(kCliFileName) + ".installing");
  try {
    // A copy left by an earlier failed install; a link there is removed, never followed.
    base::remove_file_if_exists(temp);
    copy_executable(source, temp);
  } catch (const std::exception& e) {
    return "couldn’t copy the CLI to " + folder.string() + ": " + reason(e);
  }
  // Other processes see either the old tool or the complete new one. If the target is a link, the
  // link itself is replaced and the file it points to stays as it was.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved at once, since unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return "couldn’t replace " + target.string() + ": " + std::strerror(err);
  }
  try {
    // Last, so the PATH is not touched unless the tool is in place. If this step fails the error
    // is reported, but the new tool stays installed.
    platform::add_to_user_path(home, folder);
  } catch (const std::exception& e) {
    return "couldn’t update your PATH: " + reason(e);
  }
  return CliInstalled{target, installed_cli_version(target), std::string(kPathNote)};
}

void cli_page(const ServerState& state, Request&&, Reply reply) {
  if (!state.cli_tool) return reply(redirect(303, "/__torvel/connect"));
  const auto source = state.cli_tool->resource_path;
  const auto folder = cli_install_dir();
  if (!source || !folder) {
    return reply(page("<h1>Command-line tool</h1><p>This build of the app doesn’t include the <code>torvel</code> "
                      "command-line tool.</p>" +
                      one_liner_section() + "<div class=\"row\"><a class=\"" + cls(PRIMARY_BUTTON_CLASS) +
                      "\" href=\"/\">Back to Torvel</a></div>"));
  }
  // Running the tool would hold up the other connections of this lane, so it is done in the pool.
  // The task owns copies of the paths and the reply, and does not refer to the server state.
  run_blocking([source = *source, target = *folder / kCliFileName, reply = std::move(reply)] {
    CliInstallState s;
    bool present = false;
    try {
      s = cli_install_state(source, target);
      present = base::path_exists(target);
    } catch (const std::exception&) {
      s = {};
    }
    const std::string version = s.resource_version.value_or("torvel");
    std::string now;
    std::string button = "Install";
    // The order matters. Identical bytes win even if the tool prints no version; then comes a
    // different tool that works; the rest is split by whether anything exists at the target, so a
    // folder of that name ends in the last case.
    if (s.identical) {
      // The text holds markup and goes into the page unescaped, so versions are escaped here.
      now = "<b>Installed</b> (" + html_escape(version) + "), from this app.";
      button = "Reinstall";
    } else if (s.installed_version) {
      now = "<b>" + html_escape(*s.installed_version) +
            "</b> is installed there now (from the one-line installer or an earlier app). Installing replaces it "
            "with this app’s.";
    } else if (!present) {
      now = "Not installed.";
    } else {
      now = "Something that isn’t a working <code>torvel</code> is there now. Installing replaces it.";
    }
    reply(page(
        "<h1>Command-line tool</h1>\n<p>Installs the <code>torvel</code> command, to build, deploy and manage agents "
        "from a terminal. It’s the same tool the one-line installer gets, and it goes to the same place.</p>\n"
        "<dl><dt>Version</dt><dd>" +
        html_escape(version) + "</dd><dt>Installs to</dt><dd><code>" + html_escape(target.string()) +
        "</code></dd><dt>Now</dt><dd>" + now + "</dd></dl>\n<form method=\"post\" action=\"/__torvel/cli\"><div "
        "class=\"row\"><button class=\"" + cls(PRIMARY_BUTTON_CLASS) + "\" type=\"submit\">" + button +
        "</button><a class=\"" + cls(GHOST_BUTTON_CLASS) + "\" href=\"/\">Back to Torvel</a></div></form>\n" +
        one_liner_section()));
  });
}

void cli_install_submit(const ServerState& state, Request&& request, Reply reply) {
  // Checked before anything else, so a form posted from a foreign origin installs nothing.
  if (!is_same_origin(state, request.headers)) return reply(foreign_origin_response());
  const auto source = state.cli_tool ? state.cli_tool->resource_path : std::nullopt;
  const auto folder = cli_install_dir();
  const auto home = platform::system_known_folders().profile();
  if (!source || !folder || !home) return reply(redirect(303, "/__torvel/cli"));
  std::optional<std::uint16_t> port;
  // Read here because the task does not keep the state. Without a local stack the page leaves out
  // the section on connecting to it.
  if (state.local_stack) port = state.local_stack->port();
  run_blocking([source = *source, folder = *folder, home = *home, port, reply = std::move(reply)] {
    std::variant<CliInstalled, std::string> result;
    try {
      result = install_cli_tool(source, folder, home);
    } catch (const std::exception& e) {
      // Exceptions that install_cli_tool does not turn into text itself end up on the same error
      // page, so the request still gets its one answer.
      result = std::string(e.what());
    }
    if (auto* error = std::get_if<std::string>(&result)) {
      return reply(page("<h1>The command-line tool wasn’t installed</h1><p class=\"" + cls(ERROR_ALERT_CLASS) +
                        "\" role=\"alert\">" + html_escape(*error) + "</p>" + one_liner_section() +
                        "<div class=\"row\"><a class=\"" + cls(PRIMARY_BUTTON_CLASS) +
                        "\" href=\"/__torvel/cli\">Try again</a></div>"));
    }
    const auto& done = std::get<CliInstalled>(result);
    std::string local;
    if (port) {
      local = "<h2>Use it with Torvel on this computer</h2><pre class=\"log\">torvel connect http://127.0.0.1:" +
              std::to_string(*port) + " --name this-computer\ntorvel auth login</pre>";
    }
    // The note is inserted as it is because it is markup; the version and the path are escaped. If
    // the new tool reports no version, the sentence begins with its plain name.
    reply(page("<h1>Command-line tool installed</h1>\n<p class=\"" + cls(SUCCESS_ALERT_CLASS) + "\" role=\"status\">" +
               html_escape(done.version.value_or("torvel")) + " is installed at <code>" +
               html_escape(done.target.string()) + "</code>.</p>\n" + done.note + "\n" + local +
               "\n<p class=\"hint\">Open a new terminal and run <code>torvel --help</code>.</p>\n<div class=\"row\"><a "
               "class=\"" + cls(PRIMARY_BUTTON_CLASS) + "\" href=\"/\">Back to Torvel</a></div>"));
  });
}

}  // namespace torvel::server
