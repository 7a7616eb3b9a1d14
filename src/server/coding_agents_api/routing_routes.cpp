/*
 * Answers three routes that routing_route looks up by name. Listing reads each routable agent's
 * status on the blocking pool. Connecting and disconnecting first pass the shared checks in admit
 * on the caller's thread, then queue their work for a single routing thread, so two changes never
 * overlap. Queued work holds copies of the server state and the reply, since the handler has
 * returned by then, and it answers through that reply on success and on failure.
 */
#include "server/coding_agents_api/routing_routes.hpp"

#include <map>
#include <mutex>
#include <thread>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "coding_agents/integration/agent_file_lock.hpp"
#include "coding_agents/routing/connect_flow.hpp"
#include "server/blocking_pool.hpp"
#include "server/coding_agents_api/signin.hpp"
#include "server/server_state.hpp"

namespace torvel::server {

namespace ca = coding_agents;

namespace {

constexpr std::string_view kNotSetUp = "Coding agents aren't set up by this app.";
constexpr std::string_view kSignInFirst = "Sign in to a Torvel server in this window first.";
// Both the list and the lookup by id go through this array, so an agent added here appears in the
// list and becomes accepted by the two posts.
constexpr ca::AgentKind kRoutable[] = {ca::AgentKind::Claude, ca::AgentKind::Codex, ca::AgentKind::OpenCode};

// For answers that reflect the current routing: no-store keeps a cache from replaying a status
// that a later connect or disconnect has changed.
Response json_no_store(unsigned status, std::string body) {
  return Response{status, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, std::move(body)};
}

// One thread for all connects and disconnects, taking them in the order they came.
void run_routing(std::function<void()> task) {
  // Never destroyed: work may still be queued while the process exits.
  static auto* queue = new base::Channel<std::function<void()>>();
  static std::once_flag started;
  // The first call starts the consumer thread, and call_once keeps simultaneous first calls from
  // starting two, which would break the one-at-a-time order. Tasks must catch their own
  // exceptions, because one that leaves the thread function ends the process.
  std::call_once(started, [] {
    std::thread([] {
      while (auto next = queue->recv()) (*next)();
    }).detach();
  });
  queue->send(std::move(task));
}

// The body of both posts. Only connecting uses `config`; disconnecting goes by `agent` alone.
struct RoutingRequest {
  std::string agent;
  std::optional<std::string> config;
};

// Parameters and letter case are ignored: "Application/JSON; charset=utf-8" is reduced to
// "application/json". Types with a JSON suffix, such as application/problem+json, pass too; a
// request without the header does not.
bool is_json_type(const Request& request) {
  const std::string* type = find_header(request.headers, "content-type");
  if (type == nullptr) return false;
  // Without a semicolon, find returns npos and substr takes the whole value.
  const std::string essence = ascii_lower(base::trim(std::string_view(*type).substr(0, type->find(';'))));
  if (essence == "application/json") return true;
  return essence.starts_with("application/") && essence.ends_with("+json");
}

// Gives the request or the refusal to send, with a status for each stage: 415 for the content
// type, 400 for text that is not JSON, 422 for JSON of the wrong shape, such as one without
// `agent`.
std::variant<RoutingRequest, Response> read_routing_request(const Request& request) {
  if (!is_json_type(request))
    return text_response(415, "Expected request with `Content-Type: application/json`");
  base::JsonDocument doc;
  try {
    doc = base::parse_json_document(request.body);
  } catch (const base::Error& e) {
    return text_response(400, "Failed to parse the request body as JSON: " + e.format_chain());
  }
  try {
    base::ObjectReader r(base::JsonView(doc), "struct RoutingRequest");
    RoutingRequest out;
    out.agent = r.req<std::string>("agent");
    out.config = r.opt<std::string>("config");
    return out;
  } catch (const base::Error& e) {
    return text_response(422, "Failed to deserialize the JSON body into the target type: " + e.format_chain());
  }
}

// None also for an id that names an agent outside kRoutable; the posts turn that into
// bad_agent_answer.
std::optional<ca::AgentKind> routable_by_id(std::string_view id) {
  for (ca::AgentKind kind : kRoutable)
    if (ca::agent_id(kind) == id) return kind;
  return std::nullopt;
}

std::string message_body(std::string_view message) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object().key("message").value(message).end_object();
  return out;
}

Response bad_agent_answer(const std::string& agent) {
  return json_no_store(400, message_body("'" + agent + "' is not a coding agent whose LLM calls can be routed"));
}

// Records the failure with its phase and agent when a problem log exists, but sends the client
// just the error text. Runs on the routing thread, after the request has been accepted.
Response error_answer(const ServerState& state, std::string_view phase, const std::string& agent,
                      const std::string& error) {
  if (state.problems) {
    record_problem(*state.problems,
                   "Coding agents: " + std::string(phase) + " " + agent + " for LLM routing: " + error);
  }
  return json_no_store(422, message_body(error));
}

// An absent value is written as null, so the key is present either way.
void write_optional(base::JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  value ? w.value(*value) : w.null();
}

// Writes one complete object, so the caller must be at an array element or just after a key. Keys
// go out in alphabetical order.
void write_row(base::JsonWriter& w, const ca::RoutingStatusRow& row) {
  w.begin_object();
  write_optional(w, "agent_id", row.agent_id);
  write_optional(w, "agent_name", row.agent_name);
  w.key("changed").value(row.changed);
  w.key("connected_by");
  row.connected_by ? w.value(ca::routing_location_text(*row.connected_by)) : w.null();
  w.key("detected").value(row.detected);
  w.key("id").value(ca::agent_id(row.kind));
  w.key("mcp").value(row.mcp);
  w.key("name").value(ca::agent_display_name(row.kind));
  write_optional(w, "server_url", row.server_url);
  w.end_object();
}

void write_notes(base::JsonWriter& w, const ca::Notes& notes) {
  w.key("notes").begin_array();
  for (const auto& note : notes) w.value(note);
  w.end_array();
}

// The steps both posts share before their work: the body, the Origin, the coding-agents state.
// Answers the refusal itself and returns none.
std::optional<RoutingRequest> admit(const ServerState& state, const Request& request, const Reply& reply) {
  // The body is judged first, so a malformed request gets its 4xx answer even when its origin is
  // foreign or no coding-agents state exists.
  auto read = read_routing_request(request);
  if (auto* refused = std::get_if<Response>(&read)) {
    reply(std::move(*refused));
    return std::nullopt;
  }
  if (!is_same_origin(state, request.headers)) {
    reply(foreign_origin_response());
    return std::nullopt;
  }
  // Callers rely on this check: after a successful admit they may dereference
  // `state.coding_agents`.
  if (!state.coding_agents) {
    reply(text_response(404, std::string(kNotSetUp)));
    return std::nullopt;
  }
  return std::get<RoutingRequest>(std::move(read));
}

void coding_agents_routing(const ServerState& state, Request&&, Reply reply) {
  if (!state.coding_agents) return reply(text_response(404, std::string(kNotSetUp)));
  run_blocking([reply = std::move(reply)] {
    std::string rows = "[]";
    try {
      // Rows are built in a separate string and moved over only when complete. If the second
      // agent's status throws, `rows` is still "[]" and the answer stays valid JSON.
      std::string listed;
      base::JsonWriter w(listed);
      w.begin_array();
      for (ca::AgentKind kind : kRoutable) write_row(w, ca::routing_status(kind));
      w.end_array();
      rows = std::move(listed);
    } catch (const std::exception&) {
      // An empty list rather than an error.
    }
    reply(json_no_store(200, "{\"harnesses\":" + rows + "}"));
  });
}

void routing_connect_handler(const ServerState& state, Request&& request, Reply reply) {
  auto admitted = admit(state, request, reply);
  if (!admitted) return;
  // Taken when the request arrives, not when its turn comes, so a sign-in change while it waits in
  // the queue does not affect this connect.
  const auto signin = state.coding_agents->signin();
  if (!signin) return reply(text_response(409, std::string(kSignInFirst)));
  const auto kind = routable_by_id(admitted->agent);
  if (!kind) return reply(bad_agent_answer(admitted->agent));
  // `kind` was looked up from `admitted` before this capture moves the request out; `admitted`
  // must not be read afterwards.
  run_routing([state, reply = std::move(reply), request = std::move(*admitted), signin = *signin, kind = *kind] {
    try {
      // The sign-in is saved under the lock too: an uninstall under way refuses it unwritten.
      const auto lock = ca::lock_routing_to_connect(kind);
      // Saved before routing_connect runs; if saving throws, the agent's routing is left untouched
      // and the client gets the error.
      save_routing_signin(state, signin);
      const ca::RoutingConnectAnswer answer = ca::routing_connect(kind, request.config);
      std::string body;
      base::JsonWriter w(body);
      w.begin_object();
      w.key("harness");
      write_row(w, answer.harness);
      write_optional(w, "model", answer.model);
      write_notes(w, answer.notes);
      write_optional(w, "provider", answer.provider);
      w.end_object();
      reply(json_no_store(200, std::move(body)));
    } catch (const std::exception& e) {
      reply(error_answer(state, "connecting", request.agent, base::format_exception(e)));
    }
  });
}

// Unlike connecting, this needs no sign-in, so an agent can still be disconnected after signing
// out.
void routing_disconnect_handler(const ServerState& state, Request&& request, Reply reply) {
  auto admitted = admit(state, request, reply);
  if (!admitted) return;
  const auto kind = routable_by_id(admitted->agent);
  if (!kind) return reply(bad_agent_answer(admitted->agent));
  run_routing([state, reply = std::move(reply), agent = admitted->agent, kind = *kind] {
    try {
      ca::Notes notes;
      // The restart note is added only when routing_disconnect returns something; an empty result
      // leaves just the notes it wrote itself.
      if (!ca::routing_disconnect(kind, notes).empty())
        notes.push_back("Restart " + std::string(ca::agent_display_name(kind)) + " so it picks up the change.");
      // Read after the disconnect, so the row shows the resulting state.
      const ca::RoutingStatusRow row = ca::routing_status(kind);
      std::string body;
      base::JsonWriter w(body);
      w.begin_object();
      w.key("harness");
      write_row(w, row);
      write_notes(w, notes);
      w.end_object();
      reply(json_no_store(200, std::move(body)));
    } catch (const std::exception& e) {
      reply(error_answer(state, "disconnecting", agent, base::format_exception(e)));
    }
  });
}

}  // namespace

// The pointer refers into a static map that is not changed after its first use, so callers may
// keep it without owning it.
const Handler* routing_route(std::string_view name) {
  static const std::map<std::string_view, Handler> routes = {
      {"coding_agents_routing", coding_agents_routing},
      {"routing_connect_handler", routing_connect_handler},
      {"routing_disconnect_handler", routing_disconnect_handler},
  };
  auto it = routes.find(name);
  return it == routes.end() ? nullptr : &it->second;
}

}  // namespace torvel::server
