#pragma once
// The pages with which the user chooses where the main window opens Torvel: connect (saved
// servers and a form for a new address), the first-run welcome page, and the switch and remove
// posts. Every change goes out through publish_server_state.

#include <optional>

#include "server/form.hpp"
#include "server/http_message.hpp"
#include "server/server_state.hpp"

namespace torvel::server {

void connect_page(const ServerState& state, Request&& request, Reply reply);
void connect_server(const ServerState& state, Request&& request, Reply reply);
void welcome_page(const ServerState& state, Request&& request, Reply reply);
void welcome_choice(const ServerState& state, Request&& request, Reply reply);
void switch_server(const ServerState& state, Request&& request, Reply reply);
void remove_server(const ServerState& state, Request&& request, Reply reply);

// Reads a form post, then applies the Origin check; on a refusal it replies itself and answers
// nothing.
std::optional<FormFields> accepted_form(const ServerState& state, const Request& request,
                                        const FormFieldNames& wanted, const Reply& reply);

// The text with every trailing "/" removed.
std::string trim_trailing_slash(std::string_view text);
// A server URL as the pages show and compare it: its serialization without trailing "/".
std::string server_url_text(const base::Url& url);

// The menu text that the pages point the user to.
inline constexpr std::string_view kServersMenuHint = "Server → Servers… (Ctrl+Shift+K)";

}  // namespace torvel::server
