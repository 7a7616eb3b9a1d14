#pragma once
// The admin account form of the local stack's first start: the page, the post with its rules,
// and the hand-over of the chosen account to the waiting start sequence.

#include <optional>
#include <string>
#include <string_view>

#include "local/local_stack.hpp"
#include "server/http_message.hpp"
#include "server/server_state.hpp"

namespace torvel::server {

// No `.env`, or `.env` with `.account-pending`, and no account submitted yet.
bool needs_admin_account(const local::LocalStack& stack);
// `ADMIN_USERNAME` of `.env`; nothing without `.env`.
std::optional<std::string> env_admin_username(const local::LocalStack& stack);
std::string admin_account_page(const local::LocalStack& stack, std::string_view typed_username,
                               const std::optional<std::string>& error);
std::string password_field(std::string_view id, std::string_view label, std::string_view attributes);
// Some character is neither a letter nor a digit.
bool has_symbol(std::string_view text);
// The first rule the username and passwords break, in the form's order; nothing when none.
std::optional<std::string> admin_account_problem(std::string_view username, std::string_view password,
                                                 std::string_view confirm);

void create_local_account(const ServerState& state, Request&& request, Reply reply);

}  // namespace torvel::server
