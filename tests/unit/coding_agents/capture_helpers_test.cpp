/*
 * Pins the small rules that capture code shares: trimming text, judging a tool call's outcome,
 * naming a provider, turning stored tool call records into event entries, and merging hook
 * payloads into a pending turn. The first tests call pure functions with tables of input. The last
 * one keeps a single turn and payload and changes them step by step, so its order matters.
 */
#include "coding_agents/capture/capture_helpers.hpp"

#include <gtest/gtest.h>

#include "support/coding_agent_events.hpp"

namespace torvel::coding_agents {
namespace {

using test::ts;

// Blank means Unicode white space as well, such as the no-break and ideographic spaces. Text that
// is not valid UTF-8 is returned whole, with even its leading space kept.
TEST(CaptureHelpers, NonBlankText) {
  EXPECT_EQ(non_blank_text(std::optional<std::string>(" \nabc\t ")), "abc");
  EXPECT_EQ(non_blank_text(std::optional<std::string>("   ")), std::nullopt);
  EXPECT_EQ(non_blank_text(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(non_blank_text(std::optional<std::string>("\u00a0\u3000")), std::nullopt);
  EXPECT_EQ(non_blank_text(std::optional<std::string>(" \xe2\x05")), " \xe2\x05");
}

// A separate error makes the call failed even when the result reports success. Within the result,
// a true `denied` outranks exit code 0, and exit code 0 outranks an error text, which is then kept
// beside the success. Values of the wrong type are not converted: "true", "2" and 2.5 all leave
// the status unknown.
TEST(CaptureHelpers, ClassifyToolStatus) {
  struct Case {
    const char* result;  // nullptr: absent
    const char* error;   // nullptr: absent
    ToolCallStatus status;
    std::optional<std::string> text;
  };
  // Status words match without regard to case. A key that is present but null hides its
  // alternative: a null `exit_code` keeps `exitCode` 3 from being read, and a null `error_message`
  // does the same to `error`. The code 9223372036854775808 is one past the largest signed 64-bit
  // value and is not accepted.
  const Case cases[] = {
      {R"({"status":"Completed"})", nullptr, ToolCallStatus::Succeeded, std::nullopt},
      {R"({"status":"PERMISSION_DENIED"})", nullptr, ToolCallStatus::Denied, std::nullopt},
      {R"({"status":"timed_out"})", nullptr, ToolCallStatus::Unknown, std::nullopt},
      {R"({"status":"cancelled by timeout"})", nullptr, ToolCallStatus::TimedOut, std::nullopt},
      {R"({"denied":true,"exit_code":0})", nullptr, ToolCallStatus::Denied, std::nullopt},
      {R"({"denied":"true"})", nullptr, ToolCallStatus::Unknown, std::nullopt},
      {R"({"exit_code":2,"error":"boom"})", nullptr, ToolCallStatus::Failed, "boom"},
      {R"({"exit_code":2})", nullptr, ToolCallStatus::Failed, "tool exited with code 2"},
      {R"({"exitCode":-3})", nullptr, ToolCallStatus::Failed, "tool exited with code -3"},
      {R"({"exit_code":0,"error":"warning"})", nullptr, ToolCallStatus::Succeeded, "warning"},
      {R"({"exit_code":"2"})", nullptr, ToolCallStatus::Unknown, std::nullopt},
      {R"({"exit_code":2.5})", nullptr, ToolCallStatus::Unknown, std::nullopt},
      {R"({"exit_code":9223372036854775808})", nullptr, ToolCallStatus::Unknown, std::nullopt},
      {R"({"exit_code":null,"exitCode":3})", nullptr, ToolCallStatus::Unknown, std::nullopt},
      {R"({"error":{"code":5}})", nullptr, ToolCallStatus::Failed, R"({"code":5})"},
      {R"({"error":null,"ok":true})", nullptr, ToolCallStatus::Succeeded, std::nullopt},
      {R"({"error_message":"x","error":"y"})", nullptr, ToolCallStatus::Failed, "x"},
      {R"({"error_message":null,"error":"y"})", nullptr, ToolCallStatus::Unknown, std::nullopt},
      {R"({"status":"failed"})", nullptr, ToolCallStatus::Failed, std::nullopt},
      {R"({"success":true})", R"("bad")", ToolCallStatus::Failed, "bad"},
      {R"({"success":true})", R"({"b":1})", ToolCallStatus::Failed, R"({"b":1})"},
      {R"([1])", nullptr, ToolCallStatus::Unknown, std::nullopt},
      {R"("done")", nullptr, ToolCallStatus::Unknown, std::nullopt},
      {nullptr, nullptr, ToolCallStatus::Unknown, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both start empty for each case, so an absent argument stays distinct from a JSON null.
    std::optional<JsonValue> result, error;
    if (c.result) result = base::Json::parse(c.result);
    if (c.error) error = base::Json::parse(c.error);
    const ToolOutcome got = classify_tool_status(result, error);
    EXPECT_EQ(got.status, c.status) << (c.result ? c.result : "absent");
    EXPECT_EQ(got.error, c.text) << (c.result ? c.result : "absent");
  }
}

// normalize_provider weighs the model name together with the reported provider and settles on
// openai for "gem" with no provider. provider_for_model has the name alone and answers "unknown"
// when it matches nothing.
TEST(CaptureHelpers, Providers) {
  EXPECT_EQ(normalize_provider("claude-sonnet-4", std::string("amazon-bedrock")), "aws-bedrock");
  EXPECT_EQ(normalize_provider("Claude-sonnet-4", std::string("anthropic")), "anthropic");
  EXPECT_EQ(normalize_provider("gpt-5", std::string("azure")), "openai");
  EXPECT_EQ(normalize_provider("gem", std::nullopt), "openai");
  EXPECT_EQ(normalize_provider("Gemini-2", std::nullopt), "google");
  EXPECT_EQ(normalize_provider("x", std::string("OpenAI")), "openai");

  // A leading o is not enough: "o", "o3" and "o-mini" match, "olmo-2" does not. A vendor prefix
  // before the slash is understood too.
  const std::pair<const char*, const char*> cursor[] = {
      {"anthropic/claude-opus", "anthropic"}, {"GPT-4o", "openai"}, {"o3", "openai"},
      {"o", "openai"},   {"o-mini", "openai"}, {"olmo-2", "unknown"}, {"", "unknown"},
      {"google/gemini-2.5-pro", "google"}, {"openai/o3", "openai"},
  };
  for (const auto& [model, provider] : cursor) EXPECT_EQ(provider_for_model(model), provider) << model;
}

TEST(CaptureHelpers, CodexToolCallsToEvent) {
  // Ends half a second before it starts; the duration must come out as 0 and not wrap round in the
  // unsigned result.
  ToolCallRecord late;
  late.id = "a";
  late.name = "shell";
  late.status = ToolCallStatus::Failed;
  late.error = "e";
  late.started_at = ts(0, 900'000'000);
  late.ended_at = ts(0, 400'000'000);
  ToolCallRecord open = late;
  open.id = "b";
  // Without an end there is no duration, which is kept distinct from 0.
  open.ended_at.reset();
  ToolCallRecord timed = late;
  timed.id = "c";
  // From 0.999999999 s to 2.001 s is 1001.000001 ms, reported as 1001. Cutting both times to
  // milliseconds first would give 2001 - 999 = 1002.
  timed.started_at = ts(0, 999'999'999);
  timed.ended_at = ts(2, 1'000'000);

  const auto calls = codex_tool_calls_to_event({late, open, timed});
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].duration_ms, 0u);
  EXPECT_EQ(calls[1].duration_ms, std::nullopt);
  EXPECT_EQ(calls[2].duration_ms, 1001u);
  EXPECT_EQ(calls[0].kind, "tool");
  EXPECT_EQ(calls[0].error, "e");
  EXPECT_EQ(calls[0].association, ToolCallAssociation::Turn);
  EXPECT_EQ(calls[0].timestamp_quality, TimestampQuality::Receipt);
  EXPECT_EQ(calls[0].model_call_id, std::nullopt);
  EXPECT_EQ(calls[0].raw, std::nullopt);

  std::vector<ToolCallRecord> records{late, open};
  // The result points into the vector itself, so it does not survive a reallocation. Ids are
  // compared with regard to case.
  EXPECT_EQ(find_tool_call_record(records, "b"), &records[1]);
  EXPECT_EQ(find_tool_call_record(records, "B"), nullptr);
  EXPECT_EQ(text_or_unknown(std::nullopt), "unknown");
  // Only an absent text is replaced; a present but empty one stays as it is.
  EXPECT_EQ(text_or_unknown(std::string()), "");
  // An existing error text wins over the message made from the exit code.
  EXPECT_EQ(exit_code_error_text(std::string("x"), 4), "x");
}

TEST(CaptureHelpers, UpsertCursorToolCall) {
  cursor::PendingTurn turn;
  cursor::HookPayload p;
  // A blank id cannot identify a call, so no record is made for it.
  p.tool_use_id = " ";
  upsert_tool_call(turn, p, ts());
  EXPECT_TRUE(turn.tool_calls.empty());

  p.tool_use_id = " t1 ";
  // The id is trimmed before it is stored and compared. With no tool name in the payload yet, the
  // record gets the placeholder "unknown", which a later payload may replace.
  upsert_tool_call(turn, p, ts(1));
  ASSERT_EQ(turn.tool_calls.size(), 1u);
  EXPECT_EQ(turn.tool_calls[0].id, "t1");
  EXPECT_EQ(turn.tool_calls[0].name, "unknown");
  EXPECT_EQ(turn.tool_calls[0].status, ToolCallStatus::Running);
  EXPECT_EQ(turn.tool_calls[0].started_at, ts(1));

  // A repeated or late start keeps a final outcome but fills what is missing.
  turn.tool_calls[0].status = ToolCallStatus::Failed;
  turn.tool_calls[0].started_at.reset();
  p.tool_name = "Edit";
  p.tool_input = base::Json::parse(R"({"path":"a"})");
  upsert_tool_call(turn, p, ts(2));
  // The same id finds the existing record, so the repeat does not add a second one.
  ASSERT_EQ(turn.tool_calls.size(), 1u);
  EXPECT_EQ(turn.tool_calls[0].status, ToolCallStatus::Failed);
  EXPECT_EQ(turn.tool_calls[0].started_at, ts(2));
  EXPECT_EQ(turn.tool_calls[0].name, "Edit");
  EXPECT_EQ(turn.tool_calls[0].arguments, p.tool_input);

  // Pending is not a final outcome, so a start moves it to running. The start time is already set
  // and stays at ts(2), although this call passes ts(3).
  turn.tool_calls[0].status = ToolCallStatus::Pending;
  upsert_tool_call(turn, p, ts(3));
  EXPECT_EQ(turn.tool_calls[0].status, ToolCallStatus::Running);
  EXPECT_EQ(turn.tool_calls[0].started_at, ts(2));
}

}  // namespace
}  // namespace torvel::coding_agents
