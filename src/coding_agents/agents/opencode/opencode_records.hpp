#pragma once
// The report OpenCode's session-report plugin sends (and the store import rebuilds): the session,
// its messages in the session-message form or the flat form, and their parts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coding_agents/events/event.hpp"

namespace torvel::coding_agents::agents::opencode {

// The whole report. Messages stay generic values until they are ordered.
struct HookPayload {
  std::string session_id;
  std::vector<JsonValue> messages;
  std::optional<std::string> parent_id;
  std::optional<JsonValue> agent;
  std::optional<std::string> tool_call_id;
  // When the session was made (Unix ms). A fork copies its parent's messages with their own
  // creation times: a message created before its session is such a copy, not a turn of it.
  std::optional<std::int64_t> session_created;
};

struct MessageTime {
  std::optional<std::int64_t> created;    // Unix milliseconds
  std::optional<std::int64_t> completed;
};

struct Tokens {
  double input = 0;
  double output = 0;
  double reasoning = 0;
  double cache_read = 0;
  double cache_write = 0;
};

struct MessageInfo {
  std::string id;
  std::string role;
  std::optional<std::string> parent_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::optional<std::string> finish;
  bool summary = false;    // `summary` is the boolean true
  bool has_error = false;  // `error` present and not null
  MessageTime time;
  Tokens tokens;
};

struct Part {
  std::string type;
  std::optional<std::string> text;
  bool ignored = false;
  bool synthetic = false;
  std::optional<std::string> call_id;
  std::optional<std::string> tool;
  std::optional<std::string> name;
  std::optional<std::string> message_id;
  std::optional<JsonValue> state;  // null counts as absent
};

struct Message {
  MessageInfo info;
  std::vector<Part> parts;
};

// Throws "OpenCode hook payload is not expected JSON; got: {first 200 characters}" with the
// reader's error as cause.
HookPayload read_opencode_payload(std::string_view text);

// A message element holding the key `info`. Throws "OpenCode V1 session message has an
// unexpected shape" with the reader's error as cause.
Message read_opencode_message(const JsonValue& element);

// A message element without `info`: a message for the types "user" and "assistant", nothing for
// any other. An assistant answers `latest_user_id`. Never fails.
std::optional<Message> convert_flat_message(const JsonValue& element, const std::optional<std::string>& latest_user_id);

}  // namespace torvel::coding_agents::agents::opencode
