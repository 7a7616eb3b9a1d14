/*
 * Makes routing's calls to the server and builds the commands and environment that agents run
 * with. JSON calls go through exchange_json and exchange, which turn a failed send or status into
 * an error; the router probe sends its own request because it has to sort statuses instead of
 * throwing. Changing the LLM config and putting it back share PreviousLlmConfig, which records
 * whether there is anything to restore. The MCP calls report failures as notes, so routing can
 * continue without them.
 */
#include "coding_agents/routing/server_calls.hpp"

#include <cstdlib>

#include "base/json_record.hpp"
#include "base/text.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/integration/detection.hpp"
#include "coding_agents/integration/hook_files.hpp"

namespace torvel::coding_agents {
namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kNoConfig = "no LLM config to route with: create one, or make one your default, on the LLM router page";

// Takes a complete URL; a client without a token sends no Authorization header.
base::HttpRequest api_request(const ControlPlaneClient& client, std::string method, std::string url) {
  base::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  if (client.token) request.header("Authorization", "Bearer " + *client.token);
  return request;
}

// Sends, turns no answer and failing statuses into errors, and returns the body.
std::string exchange(const ControlPlaneClient& client, base::HttpRequest request) {
  base::HttpResponse answer;
  try {
    answer = client.send(request);
  } catch (const base::Error& e) {
    throw control_plane_unreachable(e);
  }
  if (auto failed = error_for_status(answer, request.url)) throw *failed;
  return std::move(answer.body);
}

// A null `body` sends neither content nor a Content-Type, as GET and DELETE do here. The token
// POSTs pass an empty object instead, which is sent as {}.
std::string exchange_json(const ControlPlaneClient& client, std::string method, std::string_view route,
                          const base::Json* body) {
  base::HttpRequest request = api_request(client, std::move(method), client.api_url(route));
  if (body != nullptr) {
    request.header("Content-Type", kJsonType);
    request.body = base::to_compact_json(*body);
  }
  return exchange(client, std::move(request));
}

// Agent id "a1" with tail "/llm-token" gives "/agents/a1/llm-token".
std::string agent_route(std::string_view agent_id, std::string_view tail) {
  std::string route = "/agents/";
  route += agent_id;
  route += tail;
  return route;
}

// The value comes back trimmed.
std::optional<std::string> non_blank_member(const base::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return base::non_blank(base::trim(it->get_ref<const std::string&>()));
}

// The contains test keeps at() from throwing on a missing path. A JSON null that is present is
// still returned, so callers must test for it; the pointer lives only as long as `value`.
const base::Json* pointer(const base::Json& value, const char* at) {
  const base::Json::json_pointer p(at);
  return value.contains(p) ? &value.at(p) : nullptr;
}

// A JSON null reads as none, which is how an agent without its own llm_config_id shows up.
std::optional<std::string> string_at(const base::Json& value, const char* at) {
  const base::Json* v = pointer(value, at);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

base::Timestamp read_timestamp(base::JsonView v) {
  const std::string text = base::read_as<std::string>(v);
  auto t = base::parse_rfc3339(text);
  if (!t) throw base::Error("invalid RFC 3339 date and time '" + text + "'");
  return *t;
}

// Unwraps the "data" member and hands a reader on it to `read_inner`. The parsed document dies on
// return, so `read_inner` must return values that own their text.
template <class F>
auto read_envelope(std::string_view body, const char* inner, F&& read_inner) {
  const base::JsonDocument doc = base::parse_json_document(body);
  base::ObjectReader envelope(base::JsonView(doc), "struct Envelope");
  return envelope.req("data", [&](base::JsonView data) {
    base::ObjectReader r(data, inner);
    return read_inner(r);
  });
}

}  // namespace

// Cuts the whole error chain at its first line feed and drops a carriage return before it:
// "a\r\nb" becomes "a".
std::string error_first_line(const base::Error& error) {
  std::string text = error.format_chain();
  if (auto nl = text.find('\n'); nl != std::string::npos) {
    if (nl > 0 && text[nl - 1] == '\r') --nl;
    text.resize(nl);
  }
  return text;
}

std::optional<std::string> llm_config_provider(const base::Json& config) {
  return non_blank_member(config, "provider");
}

// The first key with a usable value wins, in this order: a blank "model" and a "tier1_model" of
// "x" give "x".
std::optional<std::string> llm_config_model(const base::Json& config) {
  for (const char* key : {"model", "tier2_model", "tier1_model", "tier3_model"}) {
    if (auto v = non_blank_member(config, key)) return v;
  }
  return std::nullopt;
}

base::Json get_server_json(const ControlPlaneClient& client, std::string_view route) {
  return base::parse_json(exchange_json(client, "GET", route, nullptr));
}

// None is sent as an explicit null, which clears the agent's own config, rather than leaving the
// member out.
base::Json set_agent_llm_config(const ControlPlaneClient& client, std::string_view agent_id,
                                const std::optional<std::string>& config_id) {
  const base::Json body{{"llm_config_id", config_id ? base::Json(*config_id) : base::Json(nullptr)}};
  return base::parse_json(exchange_json(client, "PATCH", agent_route(agent_id, "/llm-config"), &body));
}

// Changes the agent's config only when it differs from what is wanted. With current "c1", a
// request for "c1" sends no PATCH and leaves `previous` unchanged; a request for "c2" sends one
// and records "c1" as the id to put back.
LlmChoice choose_llm_config(const ControlPlaneClient& client, std::string_view agent_id,
                            const std::optional<std::string>& requested) {
  const base::Json current_answer = get_server_json(client, agent_route(agent_id, "/llm-config"));
  const std::optional<std::string> current = string_at(current_answer, "/data/llm_config_id");

  std::optional<base::Json> changed_answer;
  if (requested) {
    const base::Json configs = get_server_json(client, "/llm-configs");
    const base::Json* data = configs.is_object() && configs.contains("data") ? &configs["data"] : nullptr;
    if (data == nullptr || !data->is_array()) throw base::Error("unexpected /api/llm-configs response");
    const base::Json* match = nullptr;
    // Id and name are tested on each element in turn, so with duplicates the earliest element in
    // the list wins.
    for (const base::Json& element : *data) {
      if (!element.is_object()) continue;
      auto id = element.find("id");
      auto name = element.find("name");
      if ((id != element.end() && id->is_string() && *id == *requested) ||
          (name != element.end() && name->is_string() && *name == *requested)) {
        match = &element;
        break;
      }
    }
    // With no match the iterator is only a placeholder; the null test below comes first, so it is
    // never compared. An element matched by name but lacking a string id is refused as well.
    auto target = match != nullptr ? match->find("id") : base::Json::const_iterator{};
    if (match == nullptr || target == match->end() || !target->is_string()) {
      throw base::Error("no LLM config named '" + *requested + "' in your library");
    }
    const std::string target_id = target->get<std::string>();
    // An unset `current` differs from every id, so an agent without its own config is changed here
    // too.
    if (current != target_id) changed_answer = set_agent_llm_config(client, agent_id, target_id);
  } else if (current) {
    // Without a request the agent's own id is cleared, and the answer shows which config applies
    // then.
    changed_answer = set_agent_llm_config(client, agent_id, std::nullopt);
  }

  // After a change the PATCH answer holds the config now in force; the first answer would describe
  // the old one.
  const base::Json& used = changed_answer ? *changed_answer : current_answer;
  const base::Json* config = pointer(used, "/data/llm_config");
  if (config == nullptr || config->is_null()) {
    // Put back here because the caller has no LlmChoice yet and its own restore starts only after
    // this function returns.
    if (changed_answer) set_agent_llm_config(client, agent_id, current);
    throw base::Error(kNoConfig);
  }
  LlmChoice choice;
  choice.llm_config = *config;
  // `current` may be none, and putting that back means sending null again.
  if (changed_answer) choice.previous = PreviousLlmConfig{true, current};
  return choice;
}

// Returns the error to throw rather than throwing it. If putting the config back fails too, the
// original error is wrapped, so both causes remain visible.
base::Error restore_agent_llm_config(const ClusterEntry& entry, std::string_view agent_id,
                                     const PreviousLlmConfig& previous, const base::Error& error) {
  if (!previous.changed) return error;
  try {
    set_agent_llm_config(control_plane_client(entry, std::chrono::seconds(10)), agent_id, previous.id);
    return error;
  } catch (const base::Error& put_back) {
    return error.wrap("the connect failed and the previous LLM config could not be put back: " +
                      put_back.format_chain());
  }
}

RoutingCredential fetch_llm_token(const ControlPlaneClient& client, std::string_view agent_id) {
  const base::Json empty = base::Json::object();
  const std::string body = exchange_json(client, "POST", agent_route(agent_id, "/llm-token"), &empty);
  return read_envelope(body, "struct RoutingCredential", [](base::ObjectReader& r) {
    RoutingCredential c;
    c.token = r.req<std::string>("token");
    c.expires_at = r.req("expires_at", read_timestamp);
    return c;
  });
}

// A base::Error becomes a note and none, since LLM routing works without the gateway.
std::optional<McpAccess> fetch_mcp_token(const ClusterEntry& entry, std::string_view agent_id, Notes& notes) {
  try {
    const ControlPlaneClient client = control_plane_client(entry, std::chrono::seconds(10));
    const base::Json empty = base::Json::object();
    const std::string body = exchange_json(client, "POST", agent_route(agent_id, "/mcp-token"), &empty);
    McpAccess access;
    access.token = read_envelope(body, "struct RawToken",
                                 [](base::ObjectReader& r) { return r.req<std::string>("token"); });
    access.gateway_url = client.base_url + "/api/mcp";
    // The URL itself carries the token, so it needs the same care: token "t" ends it in
    // "/api/mcp/s/t".
    access.token_url = access.gateway_url + "/s/" + access.token;
    return access;
  } catch (const base::Error& e) {
    notes.push_back("MCP tools aren't connected: the gateway is unavailable (" + error_first_line(e) +
                    "). LLM routing is.");
    return std::nullopt;
  }
}

// A failure becomes a note so that the undo or rollback calling this can finish.
void revoke_mcp_credential(const ControlPlaneClient& client, std::string_view agent_id, Notes& notes) {
  try {
    exchange_json(client, "DELETE", agent_route(agent_id, "/mcp-token"), nullptr);
  } catch (const base::Error& e) {
    notes.push_back("Couldn't revoke the MCP gateway credential: " + error_first_line(e));
  }
}

// Uses the routing token, not the client's own, so it tests the credential given for routing. A
// 2xx passes; a 4xx other than 404, 408 and 429 is a refusal; everything else leaves the router
// unchecked.
ProbeOutcome probe_llm_router(const ControlPlaneClient& client, std::string_view routing_token, std::string_view model) {
  const std::string url = client.base_url + "/v1/responses";
  base::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.header("Authorization", "Bearer " + std::string(routing_token));
  request.header("Content-Type", kJsonType);
  request.body = base::to_compact_json(base::Json{{"model", std::string(model)},
                                                  {"input", "ping"},
                                                  {"max_output_tokens", 16},
                                                  {"stream", false},
                                                  {"store", false}});
  base::HttpResponse answer;
  try {
    answer = client.send(request);
  } catch (const base::Error& e) {
    return {ProbeResult::Unchecked, error_first_line(control_plane_unreachable(e))};
  }
  // Tested before the status, so even a 200 with an oversized body counts as unchecked.
  if (answer.body_over_limit) {
    return {ProbeResult::Unchecked,
            error_first_line(base::Error("unreadable response body from " + url + ": body too large"))};
  }
  if (answer.status >= 200 && answer.status <= 299) return {ProbeResult::Passed, {}};
  if (answer.status == 404) return {ProbeResult::Unchecked, "this server has no /v1/responses route"};
  // The status is the fallback text: a 503 without a readable /error/message reports "HTTP 503".
  std::string message = "HTTP " + std::to_string(answer.status);
  try {
    if (auto text = string_at(base::parse_json(answer.body), "/error/message")) {
      if (auto trimmed = base::non_blank(base::trim(*text))) message = *trimmed;
    }
  } catch (const base::Error&) {
  }
  // 408 (timeout) and 429 (rate limit) can pass with time, so they don't count against the token
  // or model.
  if (answer.status >= 400 && answer.status <= 499 && answer.status != 408 && answer.status != 429) {
    return {ProbeResult::Refused, message};
  }
  return {ProbeResult::Unchecked, message};
}

// Appends one compact object with no line feed; both values go through the JSON string writer for
// escaping.
void print_routing_credential(const RoutingCredential& credential, std::string& out) {
  out += "{\"token\":";
  base::append_json_string(out, credential.token);
  out += ",\"expires_at\":";
  base::append_json_string(out, base::format_rfc3339_z(credential.expires_at));
  out += '}';
}

// One argument per element, without shell quoting. The state folder is passed along, so the
// command is told which one this process uses.
std::vector<std::string> token_command_args(AgentKind kind) {
  return {"agents", "token", "--agent", std::string(agent_id(kind)), "--state-dir",
          base::utf8_lossy(coding_agents_state_dir().string())};
}

// Quotes each argument on its own, so a path with spaces stays one argument in a shell.
std::string token_command_line(const std::filesystem::path& executable, AgentKind kind) {
  std::string line = shell_single_quote(executable.string());
  for (const std::string& arg : token_command_args(kind)) {
    line += ' ';
    line += shell_single_quote(arg);
  }
  return line;
}

void extend_path_list(std::vector<std::filesystem::path>& list, std::vector<std::filesystem::path>&& more) {
  for (auto& p : more) list.push_back(std::move(p));
  more.clear();
}

// Puts the executable's own folder first, then PATH, then the extra folders: "/opt/a/bin/codex"
// with PATH "/usr/bin:/bin" starts the new value with "/opt/a/bin:/usr/bin:/bin".
base::Command agent_path_env(const std::filesystem::path& executable) {
  base::Command command;
  command.program = executable;
  std::vector<std::filesystem::path> dirs;
  if (executable.has_parent_path()) dirs.push_back(executable.parent_path());
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      const auto colon = rest.find(':');
      // With no colon left, substr takes the whole rest, so the last entry is added before the
      // loop ends.
      dirs.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  extend_path_list(dirs, extra_agent_bin_dirs());
  std::string joined;
  // The early return hands back the command with its program set but no PATH of its own.
  for (const auto& d : dirs) {
    // A folder whose name holds the separator cannot be carried in one value.
    if (d.native().find(':') != std::string::npos) return command;
    if (!joined.empty()) joined += ':';
    joined += d.native();
  }
  command.set_env("PATH", joined);
  return command;
}

// Standard error wins when it has text; standard output is the fallback, and the result is empty
// when both are blank.
std::string command_output_text(const base::RunResult& output) {
  std::string err(base::trim(base::utf8_lossy(output.stderr_text)));
  if (!err.empty()) return err;
  return std::string(base::trim(base::utf8_lossy(output.stdout_text)));
}

}  // namespace torvel::coding_agents
