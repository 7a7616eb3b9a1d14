/*
 * Reads OpenCode JSON into messages and parts in two separate steps. The payload reader checks the
 * outer fields and hands over the message elements unread, so a caller can order them first and
 * then pass each one to the reader for its form. Elements holding `info` go through the strict
 * reader, whose field errors are wrapped and thrown. Flat elements go through lenient lookups that
 * treat a wrong kind as absent, and they depend on the caller to supply the latest user id.
 */
#include "coding_agents/agents/opencode/opencode_records.hpp"

#include <initializer_list>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "coding_agents/agents/hook_payload.hpp"

namespace torvel::coding_agents::agents::opencode {
namespace {

using base::JsonView;
using base::ObjectReader;

MessageTime read_time(JsonView v) {
  ObjectReader r(v, "struct MessageTime");
  MessageTime t;
  t.created = r.opt<std::int64_t>("created");
  t.completed = r.opt<std::int64_t>("completed");
  return t;
}

// The nested `cache` object is flattened into the two cache counts; when it is absent both stay 0,
// as does any other count left out.
Tokens read_tokens(JsonView v) {
  ObjectReader r(v, "struct Tokens");
  Tokens t;
  t.input = r.or_default<double>("input");
  t.output = r.or_default<double>("output");
  t.reasoning = r.or_default<double>("reasoning");
  if (auto cache = r.field("cache")) {
    ObjectReader c(*cache, "struct CacheTokens");
    t.cache_read = c.or_default<double>("read");
    t.cache_write = c.or_default<double>("write");
  }
  return t;
}

// One field given under any of its names; two of them at once is a repeated field.
std::optional<std::string> aliased_text(const JsonValue& object, std::initializer_list<const char*> names) {
  const JsonValue* found = nullptr;
  for (const char* name : names) {
    auto it = object.find(name);
    if (it == object.end()) continue;
    // The error names the first alias whichever two were present: `callID` with `call_id` reports
    // `callID`. A null counts as present here, so a null `callID` beside a filled `call_id` is
    // still a repeat.
    if (found != nullptr) throw base::Error(std::string("duplicate field `") + *names.begin() + "`");
    found = &*it;
  }
  if (found == nullptr || found->is_null()) return std::nullopt;
  return base::read_as<std::string>(JsonView(*found));
}

// Only `type` is required. The two ids are looked up in the raw object because each is accepted
// under three spellings.
Part read_part(JsonView v) {
  ObjectReader r(v, "struct Part");
  Part p;
  p.type = r.req<std::string>("type");
  p.text = r.opt<std::string>("text");
  p.ignored = r.or_default<bool>("ignored");
  p.synthetic = r.or_default<bool>("synthetic");
  p.call_id = aliased_text(v.json(), {"callID", "callId", "call_id"});
  p.tool = r.opt<std::string>("tool");
  p.name = r.opt<std::string>("name");
  p.message_id = aliased_text(v.json(), {"messageID", "messageId", "message_id"});
  // A null state is dropped here, so a state that is set always holds a real value.
  if (auto state = r.field("state"); state && !state->json().is_null()) p.state = state->json();
  return p;
}

MessageInfo read_info(JsonView v) {
  ObjectReader r(v, "struct MessageInfo");
  MessageInfo info;
  info.id = r.req<std::string>("id");
  info.role = r.req<std::string>("role");
  info.parent_id = r.opt<std::string>("parentID");
  info.provider_id = r.opt<std::string>("providerID");
  info.model_id = r.opt<std::string>("modelID");
  info.finish = r.opt<std::string>("finish");
  // The kind is tested before the value is taken, so a summary of another kind, such as an object,
  // reads as false instead of failing the message.
  if (auto summary = r.field("summary")) info.summary = summary->json().is_boolean() && summary->json().get<bool>();
  // The content is not looked at: an empty object or even false counts as an error.
  if (auto error = r.field("error")) info.has_error = !error->json().is_null();
  if (auto time = r.field("time")) info.time = read_time(*time);
  if (auto tokens = r.field("tokens")) info.tokens = read_tokens(*tokens);
  return info;
}

// The pointer goes into `object` and lasts only while that value is unchanged. A non-object gives
// the same nullptr as a missing key, while a key holding null gives a pointer to that null.
const JsonValue* member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> member_text(const JsonValue& object, std::string_view key) {
  const JsonValue* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A flat tool item's state, completed from the item itself.
JsonValue flat_tool_state(const JsonValue& item) {
  const JsonValue* state = member(item, "state");
  // This nullptr becomes a JSON null, which the caller tests for before it sets the part's state.
  if (state == nullptr) return nullptr;
  // Copied because the item is read-only and members may be added below. A state that is not an
  // object is passed on as it is.
  JsonValue copy = *state;
  if (state->is_object()) {
    // An `output` already there wins, even when it is null. Otherwise `content` is copied under
    // that name, since `output` is the member from which the session code takes a call's result.
    if (!copy.contains("output")) {
      if (const JsonValue* content = member(*state, "content")) copy["output"] = *content;
    }
    if (!copy.contains("time")) {
      if (const JsonValue* time = member(item, "time")) copy["time"] = *time;
    }
  }
  return copy;
}

}  // namespace

HookPayload read_opencode_payload(std::string_view text) {
  try {
    base::JsonDocument doc = base::parse_json_document(text);
    ObjectReader r(JsonView(doc), "struct HookPayload");
    HookPayload payload;
    payload.session_id = r.req<std::string>("session_id");
    auto messages = r.field("messages");
    // The field is known to be absent at this point, so this call is made only for its error.
    if (!messages) r.req<JsonValue>("messages");  // throws "missing field `messages`"
    if (!messages->json().is_array()) base::throw_invalid_type(messages->json(), "a sequence");
    payload.parent_id = r.opt<std::string>("parent_id");
    if (auto agent = r.field("agent"); agent && !agent->json().is_null()) payload.agent = agent->json();
    payload.tool_call_id = r.opt<std::string>("tool_call_id");
    payload.session_created = r.opt<std::int64_t>("session_created");
    // The document is done with: take the messages out instead of copying them.
    auto& array = doc.value["messages"].get_ref<JsonValue::array_t&>();
    // This must come after every other read of the document, because the array left behind no
    // longer holds the messages.
    payload.messages = std::move(array);
    return payload;
  } catch (const base::Error& e) {
    throw payload_not_expected_json("OpenCode", text, e);
  }
}

Message read_opencode_message(const JsonValue& element) {
  try {
    // A generic value: a repeated key already kept its last value.
    JsonView v(element);
    ObjectReader r(v, "struct Message");
    Message m;
    // `info` must be present, and a failure inside it leaves through the same wrapped error as one
    // in the parts. Absent `parts` give a message with none.
    m.info = r.req("info", read_info);
    if (auto parts = r.field("parts")) {
      if (!parts->json().is_array()) base::throw_invalid_type(parts->json(), "a sequence");
      m.parts.reserve(parts->json().size());
      for (const auto& p : parts->json()) m.parts.push_back(read_part(JsonView(p)));
    }
    return m;
  } catch (const base::Error& e) {
    throw e.wrap("OpenCode V1 session message has an unexpected shape");
  }
}

// Builds the same Message that the strict reader gives, so later steps need not know which form an
// element had.
std::optional<Message> convert_flat_message(const JsonValue& element, const std::optional<std::string>& latest_user_id) {
  const auto type = member_text(element, "type");
  if (!type || (*type != "user" && *type != "assistant")) return std::nullopt;
  Message m;
  // A missing or non-text id becomes an empty string, so the message is kept.
  m.info.id = member_text(element, "id").value_or("");
  m.info.role = *type;
  if (const JsonValue* time = member(element, "time")) {
    // The time reader can throw on a bad field. Catching it here leaves the message undated
    // instead of losing the whole report.
    try {
      m.info.time = read_time(JsonView(*time));
    } catch (const base::Error&) {
      m.info.time = {};
    }
  }
  if (*type == "user") {
    // The flat text becomes a single text part. It is added even when `text` is missing, and a
    // part without text adds nothing to a prompt.
    Part text;
    text.type = "text";
    text.text = member_text(element, "text");
    m.parts.push_back(std::move(text));
    return m;
  }
  // The answer's link comes from message order, not from the element, so the caller must convert
  // messages in creation order and keep this id up to date.
  m.info.parent_id = latest_user_id;
  if (const JsonValue* model = member(element, "model")) {
    m.info.provider_id = member_text(*model, "providerID");
    m.info.model_id = member_text(*model, "id");
  }
  m.info.finish = member_text(element, "finish");
  m.info.has_error = member(element, "error") != nullptr;
  if (const JsonValue* tokens = member(element, "tokens")) {
    // As with the time, unreadable counts fall back to zeros and the answer survives.
    try {
      m.info.tokens = read_tokens(JsonView(*tokens));
    } catch (const base::Error&) {
      m.info.tokens = {};
    }
  }
  const JsonValue* content = member(element, "content");
  if (content == nullptr || !content->is_array()) return m;
  // Text and tool items become parts in their original order; items of other types, or without a
  // text `type`, are skipped.
  for (const auto& item : *content) {
    const auto item_type = member_text(item, "type");
    if (item_type == "text") {
      Part p;
      p.type = "text";
      p.text = member_text(item, "text");
      m.parts.push_back(std::move(p));
    } else if (item_type == "tool") {
      Part p;
      p.type = "tool";
      p.call_id = member_text(item, "id");
      p.tool = member_text(item, "name");
      // A tool item sits inside its answer, so the answer's id is known to be its message. Setting
      // it makes the later call association exact.
      p.message_id = m.info.id;
      JsonValue state = flat_tool_state(item);
      if (!state.is_null()) p.state = std::move(state);
      m.parts.push_back(std::move(p));
    }
  }
  return m;
}

}  // namespace torvel::coding_agents::agents::opencode
