/*
 * Takes the stack from nothing running to an answering server, step by step, and ends at the first
 * step that fails. The steps share state through LocalStack: choose_port may change the port that
 * stack_url then reads for the health and account requests, and the pending account supplies the
 * user name for `.env` and later the new password. Failures in the account set-up travel as
 * SetupFailure until account_step turns them into a result. ActionStopped passes through it all,
 * since a shutdown is no failure.
 */
#include "local/start_sequence.hpp"

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/net.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

namespace torvel::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kHealthLimit = 180s;
constexpr std::uint64_t kDefaultSigninAge = 86400;

// Returned by reference so that set_env_random_source can assign over it; a replacement counts
// from the next `.env` generated.
RandomSource& env_random() {
  static RandomSource random = [](std::size_t n) { return base::random_bytes(n); };
  return random;
}

ActionEnd failed(std::string text) { return {LocalStackStatus::with(LocalStackState::kFailed, std::move(text)), true}; }

std::string stack_url(const LocalStack& stack) { return "http://127.0.0.1:" + std::to_string(stack.port()) + "/"; }

// Step 6: a port another program holds moves the stack to one the system hands out.
void choose_port(LocalStack& stack) {
  const std::uint16_t port = stack.port();
  // The port is kept only if nothing answers on it within 500 ms and it can also be bound, which
  // catches a program that holds it without answering.
  if (!base::loopback_port_answers(port, 500ms) && base::loopback_port_bindable(port)) return;
  auto fresh = base::free_loopback_port();
  // With no free port to be had the old one stays, and a clash is left for compose up to report.
  if (!fresh) return;
  stack.push_log("Port " + std::to_string(port) + " is in use on this computer; using " + std::to_string(*fresh) +
                 " instead.");
  stack.set_port(*fresh);
}

// Puts advice before Docker's own text, which all three messages keep. The port phrases are tried
// first, so a text that also mentions the disk gets the port advice.
std::string compose_up_failure(const LocalStack& stack, const std::string& text) {
  const std::string lower = base::ascii_lower(text);
  if (lower.find("port is already allocated") != std::string::npos ||
      lower.find("address already in use") != std::string::npos)
    return "Port " + std::to_string(stack.port()) +
           " on this computer is in use by another program, so the Torvel server can’t take it. Stop that program "
           "and start again.\n\n" +
           text;
  if (lower.find("no space left") != std::string::npos)
    return "Docker is out of disk space. Free some in Docker’s settings, then start again.\n\n" + text;
  return "Docker couldn’t start the stack.\n\n" + text;
}

// Asks `/health` about once a second until a 2xx status. Other statuses and connection errors
// count as not ready yet, because the server may still be starting. The limit is checked after a
// request, so at least one is made and one under way at 180 s can still succeed.
bool wait_until_healthy(LocalStack& stack) {
  base::HttpClient client({std::chrono::seconds(3)});
  const auto deadline = stack.now() + kHealthLimit;
  for (;;) {
    base::HttpRequest request;
    request.url = stack_url(stack) + "health";
    request.cancel = stack.stop_token();
    try {
      const long status = client.send(request).status;
      if (status >= 200 && status <= 299) return true;
    } catch (const base::Error& e) {
      if (e.has(base::kCancelled)) throw ActionStopped{};
    }
    if (stack.now() > deadline) return false;
    stack.sleep_for(1s);
  }
}

// A failure of the account set-up, with the text the start ends with.
struct SetupFailure {
  std::string text;
};

// Returns the answer whatever its status and leaves judging it to the callers. A request without
// an answer becomes a SetupFailure that begins with `what`; a cancelled one becomes ActionStopped,
// so that a shutdown isn't shown as an error.
base::HttpResponse post_json(LocalStack& stack, const base::HttpClient& client, const std::string& route,
                             const base::Json& body, const std::optional<std::string>& bearer, const char* what) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = stack_url(stack) + route;
  request.body = base::to_compact_json(body);
  request.cancel = stack.stop_token();
  request.header("Content-Type", "application/json");
  if (bearer) request.header("Authorization", "Bearer " + *bearer);
  try {
    return client.send(request);
  } catch (const base::Error& e) {
    if (e.has(base::kCancelled)) throw ActionStopped{};
    throw SetupFailure{std::string(what) + " failed: " + e.format_chain()};
  }
}

struct Session {
  std::string token;
  std::uint64_t max_age = kDefaultSigninAge;
};

// 3600 gives 3600; -5, 1.5 or the string "3600" gives the default. The sign is tested before the
// conversion, since -5 would wrap to a huge unsigned number.
std::uint64_t lifetime(const base::Json& expires_in) {
  if (expires_in.is_number_unsigned()) return expires_in.get<std::uint64_t>();
  if (expires_in.is_number_integer() && expires_in.get<std::int64_t>() >= 0) return expires_in.get<std::uint64_t>();
  return kDefaultSigninAge;
}

Session log_in(LocalStack& stack, const base::HttpClient& client, const std::string& username,
               const std::string& password) {
  base::HttpResponse answer =
      post_json(stack, client, "api/auth/login", {{"username", username}, {"password", password}}, std::nullopt,
                "Signing in");
  base::Json body;
  try {
    body = base::parse_json(answer.body);
  } catch (const base::Error& e) {
    throw SetupFailure{"Signing in failed: " + e.format_chain()};
  }
  // A refused sign-in ends here too: the status isn't looked at, only whether a string `token`
  // came back.
  if (!body.is_object() || !body.contains("token") || !body["token"].is_string())
    throw SetupFailure{"the server didn’t return a session"};
  Session s{body["token"].get<std::string>()};
  if (body.contains("expires_in")) s.max_age = lifetime(body["expires_in"]);
  return s;
}

// Trades the password in `.env` for the chosen one: signs in with the old, changes it with that
// session's token, removes the marker and returns a new session. The user name in `.env` wins over
// the form's, because the form may have been filled in again on a later start.
Session set_up_account(LocalStack& stack, const PendingAdminAccount& chosen) {
  const std::string username = read_env_value(stack.stack_dir(), "ADMIN_USERNAME").value_or(chosen.username);
  const auto current = read_env_value(stack.stack_dir(), "ADMIN_PASSWORD");
  if (!current) throw SetupFailure{"the server’s settings have no admin password"};
  // The server answers when it is done: no time limit, only the application's exit.
  base::HttpClient client({std::chrono::nanoseconds::zero()});
  const Session first = log_in(stack, client, username, *current);
  base::HttpResponse changed = post_json(stack, client, "api/auth/change-password",
                                         {{"current_password", *current}, {"new_password", chosen.password}},
                                         first.token, "Setting your password");
  base::Json body = base::Json::object();
  try {
    body = base::parse_json(changed.body);
  } catch (const base::Error&) {
    body = base::Json::object();  // not JSON: an empty answer
  }
  // The marker is still in place here, so the next start comes back to the account step.
  if (changed.status < 200 || changed.status > 299) {
    std::string reason = "the server refused it";
    if (body.is_object() && body.contains("error") && body["error"].is_string()) reason = body["error"].get<std::string>();
    throw SetupFailure{"Your password wasn’t set: " + reason + ". Start again to choose another."};
  }
  std::error_code ignored;
  // Removed only once the server has accepted the password, because without the marker later
  // starts skip the account step.
  fs::remove(stack.stack_dir() / kAccountMarker, ignored);
  stack.push_log("Admin account set up.");
  // A token in this answer saves a second sign-in; without one, the chosen password is used to get
  // it.
  if (body.is_object() && body.contains("data") && body["data"].is_object()) {
    const auto& data = body["data"];
    if (data.contains("token") && data["token"].is_string()) {
      Session s{data["token"].get<std::string>()};
      if (data.contains("expires_in")) s.max_age = lifetime(data["expires_in"]);
      return s;
    }
  }
  return log_in(stack, client, username, chosen.password);
}

// An account stored during step 4 is used at once; a start that found `.env` and the marker but no
// stored account waits for the form. The pending account holds a password, so it is cleared after
// success, after a SetupFailure and before any other exception from the set-up goes on.
ActionEnd account_step(LocalStack& stack) {
  set_local_progress(stack, LocalStep::kSetPassword, "Setting up your account…");
  auto chosen = read_local_credentials(stack);
  if (!chosen) {
    wait_for_admin_account(stack);
    chosen = read_local_credentials(stack);
  }
  ActionEnd result{LocalStackStatus::with(LocalStackState::kReady), false};
  try {
    if (!chosen) throw SetupFailure{"the admin account is gone"};
    Session session = set_up_account(stack, *chosen);
    // The 16 random bytes become 32 hex characters, and now() is stored so that max_age can be
    // counted from this moment.
    stack.set_pending_signin(PendingLocalSignin{base::hex_encode(base::random_bytes(16)), std::move(session.token),
                                                session.max_age, stack.now()});
  } catch (const SetupFailure& f) {
    result = failed(f.text);
  } catch (...) {
    stack.set_pending_account(std::nullopt);
    throw;
  }
  stack.set_pending_account(std::nullopt);
  return result;
}

}  // namespace

void set_env_random_source(RandomSource random) { env_random() = std::move(random); }

std::optional<PendingAdminAccount> read_local_credentials(const LocalStack& stack) { return stack.pending_account(); }

std::string wait_for_admin_account(LocalStack& stack) {
  set_local_progress(stack, LocalStep::kAdminAccount, "Waiting for you to create the admin account…");
  for (;;) {
    // Only the name is returned; the password stays in the stack for account_step to read.
    if (auto account = stack.pending_account()) return account->username;
    stack.sleep_for(300ms);
  }
}

ActionEnd start_local_stack(LocalStack& stack) {
  const fs::path& dir = stack.stack_dir();

  // 1. Docker.
  set_local_progress(stack, LocalStep::kCheckDocker, "Looking for Docker…");
  auto docker = find_stack_docker(stack);
  if (!docker) return {LocalStackStatus::with(LocalStackState::kNoDocker), true};
  DockerCheck check = start_docker_desktop(*docker, stack);
  if (!check.running) return {LocalStackStatus::with(LocalStackState::kDockerNotRunning, check.text), true};

  // 2. The stack's files, written again at every start.
  set_local_progress(stack, LocalStep::kPrepare, "Preparing…");
  try {
    write_stack_files(dir);
  } catch (const std::exception& e) {
    return failed("Couldn’t write the stack’s files to " + dir.string() + ": " + os_error_text(e));
  }
  if (stack.server_image().empty()) return failed("This build of the app doesn’t include the Torvel server image.");

  // 3. The bundled images, loaded once.
  if (const auto& delivered = stack.delivered_images()) {
    // One archive serves the whole list, so the first image Docker lacks triggers one load and
    // ends the loop. With the second of three missing, there are two inspections and one load, and
    // the third isn't inspected.
    for (const auto& image : delivered->bundle.images) {
      if (run_command_output(docker_command(stack, *docker, {"image", "inspect", "--format", "{{.Id}}", image}), stack,
                             true)
              .ok)
        continue;
      set_local_progress(stack, LocalStep::kLoadImages, "Loading Torvel into Docker (first launch only)…");
      CommandOutcome loaded =
          run_command_output(docker_command(stack, *docker, {"load", "-i", delivered->archive.string()}), stack, false);
      if (!loaded.ok) return failed("Loading the bundled images failed: " + loaded.text);
      break;
    }
  }

  // 4. The settings file, made once with fresh secrets.
  if (!path_present(dir / kEnvFile)) {
    // Only `.env` held the database's password: a new one would lock the server out of its data.
    const std::string volume = std::string(kComposeProject) + "_postgres-data";
    // Tested before the form is shown, so that nobody fills it in for a start that cannot go on.
    if (run_command_output(docker_command(stack, *docker, {"volume", "inspect", "--format", "{{.Name}}", volume}),
                           stack, true)
            .ok)
      return failed(std::string(kMissingEnvWithData));
    const std::string username = wait_for_admin_account(stack);
    try {
      // The marker is written before `.env`, so a stop between the two leaves `.env` absent and
      // the next start repeats this step. The other order could leave settings whose account step
      // is never run.
      write_env_files(dir, generate_env_text(username, env_random()));
    } catch (const std::exception& e) {
      return failed("Couldn’t write the server’s settings to " + dir.string() + ": " + os_error_text(e));
    }
  }

  // 5. Already running: its own server holds the port.
  CommandOutcome running = run_compose_for_stack(stack, *docker, {"ps", "--status", "running", "-q", "server"});
  // Blank output means no running container. Without this test the stack's own server would answer
  // on the port, and a repeated start would move the stack to another.
  if (!(running.ok && !base::is_blank(running.text))) choose_port(stack);

  // 7. Compose up.
  set_local_progress(stack, LocalStep::kStartServices, "Starting Torvel…");
  // With delivered images a missing one must fail here and not be fetched from a registry; without
  // them Docker fetches what it lacks.
  const char* pull = stack.delivered_images() ? "never" : "missing";
  CommandOutcome up = run_compose(stack, *docker, {"up", "-d", "--pull", pull}, stack.server_image());
  if (!up.ok) return failed(compose_up_failure(stack, up.text));

  // 8. Health.
  set_local_progress(stack, LocalStep::kWaitForServer, "Waiting for the server…");
  if (!wait_until_healthy(stack))
    return failed("The server didn’t answer within " + std::to_string(kHealthLimit.count()) +
                  " seconds. Its logs say why.");

  // 9. The admin account, on the first start.
  if (!path_present(dir / kAccountMarker)) return {LocalStackStatus::with(LocalStackState::kReady), false};
  return account_step(stack);
}

}  // namespace torvel::local
