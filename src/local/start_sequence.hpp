#pragma once
// Bringing the local stack up: Docker, the stack's files, the bundled images, the settings file
// with fresh secrets, a free port, compose up, the health wait and, on the first start, the admin
// account set to the user's password with a one-time sign-in for the window.

#include <optional>
#include <string>

#include "local/local_actions.hpp"
#include "local/local_stack.hpp"
#include "local/stack_files.hpp"

namespace torvel::local {

inline constexpr std::string_view kMissingEnvWithData =
    "The server’s settings file is missing, but the data of an earlier start is still in Docker, and only that "
    "file held its database password. Reset Torvel on this computer to start over with new data.";

// Runs the start to its end: Ready when the server answers (and the account is set up).
ActionEnd start_local_stack(LocalStack& stack);

// Shows the account step and waits (polling every 300 ms) until the account form stored an
// account; its username. Throws ActionStopped when the stack shuts down.
std::string wait_for_admin_account(LocalStack& stack);
std::optional<PendingAdminAccount> read_local_credentials(const LocalStack& stack);

// The random source of the generated secrets; tests replace it.
void set_env_random_source(RandomSource random);

}  // namespace torvel::local
