/*
 * Runs the Claude transcript reader against real files in temporary directories. A hook payload is
 * parsed first; the transcript path in it is then read line by line into a session of turns, and
 * subagent transcripts with their optional meta files give sessions linked to a parent. The
 * waiting tests share a fixture whose fake time is both clock and sleeper, so polling until a turn
 * completes costs no real time and the sleeps can be counted. The last test passes a callback that
 * tells the reader which turns were captured before, so that their tool values can be left out.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/time.hpp"
#include "coding_agents/agents/claude/claude.hpp"
#include "coding_agents/agents/hook_hub.hpp"
#include "lines.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace claude = torvel::coding_agents::agents::claude;
using namespace claude_test;
using torvel::base::FakeTime;
using torvel::test::TempDir;
using torvel::test::error_text;

namespace {

// The JSON is glued together without escaping, so the path and the session must hold no quotes or
// backslashes. `extra` lands right after the closing quote of the path and therefore has to start
// with its own comma, as in `,"hook_event_name":"Stop"`. Tests that expect ids such as
// "abc:agent-a" rely on the default session.
std::string payload_for(const fs::path& transcript, const std::string& session = "abc",
                        const std::string& extra = "") {
  return R"({"session_id":")" + session + R"(","transcript_path":")" + transcript.string() + "\"" + extra + "}";
}

TEST(ClaudeHook, PayloadDecoding) {
  auto p = claude::parse_claude_hook(
      R"({"session_id":"","transcript_path":"/t.jsonl","hook_event_name":"Stop","cwd":"/x","agent_transcript_path":null})");
  // An empty session id is accepted as it stands; only a missing one or one of the wrong type is
  // an error. A null agent_transcript_path reads as if it were absent.
  EXPECT_EQ(p.session_id, "");
  EXPECT_EQ(p.hook_event_name, "Stop");
  EXPECT_FALSE(p.agent_transcript_path);

  EXPECT_EQ(error_text([] { claude::parse_claude_hook(R"({"session_id":"abc"})"); }),
            R"(Claude hook payload is not expected JSON; got: {"session_id":"abc"}: missing field `transcript_path`)");
  // A repeated field is refused instead of letting the last value win, so "b" does not quietly
  // replace "a".
  EXPECT_NE(error_text([] { claude::parse_claude_hook(R"({"session_id":"a","session_id":"b","transcript_path":"t"})"); })
                .find("duplicate field `session_id`"),
            std::string::npos);
  EXPECT_NE(error_text([] { claude::parse_claude_hook(R"({"session_id":1,"transcript_path":"t"})"); }).find("invalid type"),
            std::string::npos);

  // The message shows the first 200 characters, never a broken one.
  std::string long_text(300, 'x');
  std::string msg = error_text([&] { claude::parse_claude_hook(long_text); });
  // rfind with position 0 can match only at the very start, so this is a prefix test. The 300
  // characters are cut to 200 and the parser's own reason follows after ": ".
  EXPECT_EQ(msg.rfind("Claude hook payload is not expected JSON; got: " + std::string(200, 'x') + ": ", 0), 0u) << msg;
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\xc3\xa9";  // é, two bytes each
  msg = error_text([&] { claude::parse_claude_hook(wide); });
  // The limit counts characters, not bytes: 200 two-byte characters make 400 bytes of the 500 in
  // `wide`. A cut after 200 bytes would show just 100 characters and fail the comparison below.
  std::string shown = msg.substr(std::string("Claude hook payload is not expected JSON; got: ").size(), 400);
  EXPECT_EQ(shown, wide.substr(0, 400));
}

// A custom title beats an "ai-title" line in either order, and titles are trimmed. In the first
// case the later blank custom title cancels "A", so the result falls back to "B". A custom title
// that is not a string is passed over and "A" stays. A title line of another session does not
// count, and a malformed timestamp does not cost a title line its title.
TEST(ClaudeHook, TitleFromTheSessionsOwnLines) {
  TempDir dir;
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> title;
  } cases[] = {
      {{R"({"type":"custom-title","customTitle":"A","sessionId":"abc"})", R"({"type":"ai-title","aiTitle":"B","sessionId":"abc"})",
        R"({"type":"custom-title","customTitle":"  ","sessionId":"abc"})"},
       "B"},
      {{R"({"type":"ai-title","aiTitle":"B","sessionId":"abc"})", R"({"type":"custom-title","customTitle":" A ","sessionId":"abc"})"}, "A"},
      {{R"({"type":"custom-title","customTitle":"A","sessionId":"abc"})", R"({"type":"custom-title","customTitle":7,"sessionId":"abc"})"},
       "A"},
      {{R"({"type":"custom-title","customTitle":"Other","sessionId":"zzz"})"}, std::nullopt},
      {{R"({"type":"ai-title","aiTitle":"B","sessionId":"abc","timestamp":"not a time"})"}, "B"},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const auto& l : c.lines) text += l + "\n";
    torvel::base::write_file(dir / "t.jsonl", text);
    auto s = claude::read_claude_transcript(claude::parse_claude_hook(payload_for(dir / "t.jsonl")));
    EXPECT_EQ(s.title, c.title) << text;
    EXPECT_EQ(s.session_id, "abc");
    // A session read from the main transcript has no parent; only the subagent reader fills that
    // in.
    EXPECT_FALSE(s.parent);
  }
}

// Transcripts come from hook payloads: anything but a regular file within the limits fails
// its read at once, without blocking and without reading it.
TEST(ClaudeHook, TranscriptReadFailures) {
  TempDir dir;
  auto read = [&](const fs::path& p) { claude::read_claude_transcript(claude::parse_claude_hook(payload_for(p))); };
  fs::create_directory(dir / "folder.jsonl");
  // Opening a FIFO for reading normally blocks until a writer comes, and none comes here. A reader
  // that opened it that way before looking at the file type would hang the test instead of failing
  // it.
  ASSERT_EQ(::mkfifo((dir / "fifo.jsonl").c_str(), 0600), 0);
  // The link is followed to a character device that delivers zeros without end, so the check has
  // to look at the target's type and not at the link or at a reported size.
  fs::create_symlink("/dev/zero", dir / "zero.jsonl");
  struct Case {
    std::string name;
    std::string reason;
  } cases[] = {
      {"missing.jsonl", "No such file or directory (os error 2)"},
      {"folder.jsonl", "not a regular file"},
      {"fifo.jsonl", "not a regular file"},
      {"zero.jsonl", "not a regular file"},
      {"huge.jsonl", "larger than 2147483648 bytes"},
      {"long-line.jsonl", "line 2 is longer than 268435456 bytes"},
  };
  // Sparse files: none of their zeros take space on disk.
  torvel::base::write_file(dir / "huge.jsonl", "");
  // 2 << 30 is 2147483648, the limit named in the message, so the file is one byte too large.
  fs::resize_file(dir / "huge.jsonl", (std::uintmax_t{2} << 30) + 1);
  torvel::base::write_file(dir / "long-line.jsonl", lines({user("u1", "", 1, "hi")}));
  fs::resize_file(dir / "long-line.jsonl", fs::file_size(dir / "long-line.jsonl") + (std::uintmax_t{256} << 20) + 1);
  for (const Case& c : cases) {
    EXPECT_EQ(error_text([&] { read(dir / c.name); }), "failed to read transcript " + (dir / c.name).string() + ": " + c.reason);
  }
}

// A line that is not UTF-8 is unreadable like one that is not JSON: only that line is lost.
TEST(ClaudeHook, LinesThatAreNotUtf8AreSkipped) {
  TempDir dir;
  const std::string first = lines({user("u1", "", 1, "h\xc3\xa9llo"), assistant("a1", "u1", 2, Answer{})});
  const std::string second = lines({user("u2", "a1", 3, "again"), assistant("a2", "u2", 4, Answer{.message_id = "m2"})});
  std::string broken = lines({user("u2", "a1", 3, "ag@in")});
  // The '@' only marks the place to break, so it must be the first one in the line. The byte 0xff
  // cannot occur anywhere in UTF-8.
  broken[broken.find('@')] = '\xff';
  // In the second case the broken line carries the same uuid as the good "again" line after it,
  // and the prompt must still appear once. In the third case the prompt line of the first turn is
  // lost while its answer stays; that answer alone makes no turn, so only "again" is left.
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> prompts;
  } cases[] = {
      {"a broken line between turns", first + "\xff\n" + second, {"h\xc3\xa9llo", "again"}},
      {"a broken byte inside a prompt line", first + broken + second, {"h\xc3\xa9llo", "again"}},
      {"a broken first line", "\xff" + first + second, {"again"}},
      {"a broken byte before the end", first + "\xc3x", {"h\xc3\xa9llo"}},
      // A character cut off at the very end is the agent still writing.
      {"an unfinished character at the end", first + R"({"type":"user","message":{"content":"caf)" + "\xc3", {"h\xc3\xa9llo"}},
  };
  for (const Case& c : cases) {
    torvel::base::write_file(dir / "t.jsonl", c.text);
    auto s = claude::read_claude_transcript(claude::parse_claude_hook(payload_for(dir / "t.jsonl")));
    std::vector<std::string> prompts;
    for (const auto& t : s.turns) {
      prompts.push_back(t.prompt);
      // The answers next to a broken line have to survive too, or their turns would show as
      // unfinished.
      EXPECT_TRUE(t.completed()) << c.name;
    }
    EXPECT_EQ(prompts, c.prompts) << c.name;
  }
}

// A file of several megabytes with lines of any length, "\r\n" line ends here and there, and a
// last line that ends at the very end without a line feed is read whole.
TEST(ClaudeHook, TranscriptsOfAnySizeAreReadWhole) {
  TempDir dir;
  std::string text;
  const int turns = 3000;
  const int long_turn = 1234;
  // One line of some 700,000 bytes among lines of about a thousand makes the reader join a line
  // over several reads if its buffer is smaller than that.
  const std::string long_prompt = "prompt " + std::to_string(long_turn) + " " + std::string(700'000, 'p');
  auto prompt = [&](int i) { return i == long_turn ? long_prompt : "prompt " + std::to_string(i); };
  for (int i = 0; i < turns; ++i) {
    const std::string u = "u" + std::to_string(i), a = "a" + std::to_string(i);
    Answer answer;
    answer.message_id = "m" + std::to_string(i);
    answer.content = ordered_json::array({text_block("answer " + std::to_string(i) + std::string(1000, '.'))});
    // Each prompt hangs under the answer before it, so all turns form a single chain; the first
    // prompt gets an empty parent. One lost line would break the chain or the turn count.
    std::string turn = lines({user(u, i == 0 ? "" : "a" + std::to_string(i - 1), i % 3600, prompt(i)),
                              assistant(a, u, i % 3600, answer)});
    if (i % 5 == 0) {
      // The insert pushes the line feed from `at` to at + 1, so the search goes on at at + 2.
      // Starting any earlier would find the same line feed again and loop without end.
      for (std::size_t at = turn.find('\n'); at != std::string::npos; at = turn.find('\n', at + 2)) turn.insert(at, "\r");
    }
    text += turn;
  }
  // Drops the last line feed, so the final answer ends with the file. It is complete JSON and must
  // still finish its turn.
  text.pop_back();
  // Guards the test itself: with shorter answers or fewer turns the text might fit into a single
  // read and prove little.
  ASSERT_GT(text.size(), std::size_t{3} << 20);

  auto check = [&](const fs::path& path, const std::string& what) {
    auto s = claude::read_claude_transcript(claude::parse_claude_hook(payload_for(path)));
    // The count is asserted first because a failed ASSERT leaves the lambda before a missing turn
    // could be indexed.
    ASSERT_EQ(s.turns.size(), static_cast<std::size_t>(turns)) << what;
    // The samples cover the kinds of line: 0 and 1500 are multiples of five and have "\r\n" ends,
    // 1 has plain line feeds, 1234 is the long prompt and 2999 ends without a line feed.
    for (int i : {0, 1, long_turn, turns / 2, turns - 1}) {
      EXPECT_EQ(s.turns[i].prompt, prompt(i)) << what;
      EXPECT_EQ(s.turns[i].response, "answer " + std::to_string(i) + std::string(1000, '.')) << what;
      EXPECT_TRUE(s.turns[i].completed()) << what;
    }
  };

  torvel::base::write_file(dir / "file.jsonl", text);
  check(dir / "file.jsonl", "file");
}

TEST(ClaudeHook, SubagentIdentity) {
  TempDir dir;
  fs::path sub = dir / "abc" / "subagents";
  fs::create_directories(sub);
  std::string text = lines({user("u1", "", 1, "go"), assistant("a1", "u1", 2, Answer{})});
  torvel::base::write_file(sub / "agent-1.jsonl", text);

  auto s = claude::read_claude_subagent_transcript("abc", sub / "agent-1.jsonl");
  // The id is the session given by the caller, a colon and the file name without its extension.
  // With no meta file the session itself is the parent, and the remaining details stay empty.
  EXPECT_EQ(s.session_id, "abc:agent-1");
  ASSERT_TRUE(s.parent);
  EXPECT_EQ(s.parent->source_id, "abc");
  EXPECT_FALSE(s.parent->tool_call_id);
  EXPECT_FALSE(s.parent->agent_type);
  EXPECT_FALSE(s.title);
  ASSERT_EQ(s.turns.size(), 1u);
  EXPECT_TRUE(s.turns[0].completed());

  torvel::base::write_file(sub / "agent-1.meta.json",
                           R"({"parentAgentId":"2","toolUseId":"T","agentType":"E","description":"  Explore the code \n"})");
  s = claude::read_claude_subagent_transcript("abc", sub / "agent-1.jsonl");
  // The parent id is built the same way as the subagent's own: parentAgentId "2" becomes
  // "abc:agent-2", so a subagent started by another one links to that one and not to the session.
  // The description becomes the title once trimmed.
  EXPECT_EQ(s.parent->source_id, "abc:agent-2");
  EXPECT_EQ(s.parent->tool_call_id, "T");
  EXPECT_EQ(s.parent->agent_type, "E");
  EXPECT_EQ(s.title, "Explore the code");

  // agent-1 names itself as its parent. The link is dropped, as it would otherwise make a session
  // its own ancestor.
  torvel::base::write_file(sub / "agent-1.meta.json", R"({"parentAgentId":"1"})");
  EXPECT_FALSE(claude::read_claude_subagent_transcript("abc", sub / "agent-1.jsonl").parent);

  // A missing meta file is fine, but one that is there with a field of the wrong type fails the
  // whole read, and the message starts with the path of the meta file, not of the transcript.
  torvel::base::write_file(sub / "agent-1.meta.json", R"({"description":3})");
  std::string msg = error_text([&] { claude::read_claude_subagent_transcript("abc", sub / "agent-1.jsonl"); });
  EXPECT_EQ(msg.rfind((sub / "agent-1.meta.json").string() + " is not the expected JSON: ", 0), 0u) << msg;

  fs::remove(sub / "agent-1.meta.json");
  // A directory in place of the meta file must count as a failed read, not as a missing file.
  fs::create_directory(sub / "agent-1.meta.json");
  msg = error_text([&] { claude::read_claude_subagent_transcript("abc", sub / "agent-1.jsonl"); });
  EXPECT_EQ(msg.rfind("failed to read " + (sub / "agent-1.meta.json").string(), 0), 0u) << msg;

  EXPECT_EQ(error_text([&] { claude::read_claude_subagent_transcript("abc", "/"); }), "subagent transcript / has no name");
}

TEST(ClaudeHook, ListingSubagentTranscripts) {
  TempDir dir;
  // Only names of the form agent-*.jsonl in exact case are wanted. "agent-2" is written before
  // "agent-1" because the result must be sorted, whatever order the directory gives.
  for (const char* name : {"agent-2.jsonl", "agent-1.jsonl", "agent-2.JSONL", "notes.jsonl", "agent-1.meta.json"}) {
    torvel::base::write_file(dir / name, "");
  }
  fs::create_directory(dir / "agent-3.jsonl");
  // A link to a regular file is listed like the file itself, while the directory agent-3.jsonl is
  // not, in spite of its name.
  fs::create_symlink(dir / "agent-1.jsonl", dir / "agent-4.jsonl");
  auto found = claude::list_claude_subagent_transcripts(dir.path());
  std::vector<fs::path> want = {dir / "agent-1.jsonl", dir / "agent-2.jsonl", dir / "agent-4.jsonl"};
  EXPECT_EQ(found, want);
  // A session without subagents has no such directory, so a missing path, or one that is no
  // directory, gives an empty list and not an error.
  EXPECT_TRUE(claude::list_claude_subagent_transcripts(dir / "missing").empty());
  EXPECT_TRUE(claude::list_claude_subagent_transcripts(dir / "notes.jsonl").empty());
}

// Members are built in the order they are declared: `timing` points into `time` and `transcript`
// is made from `dir`, so those two must stay above. Each test gets a fixture of its own, so the
// list of sleeps starts out empty.
struct WaitFixture : ::testing::Test {
  TempDir dir;
  FakeTime time;
  claude::WaitTiming timing{&time.steady(), &time.sleeper()};
  fs::path transcript = dir / "abc.jsonl";
};

TEST_F(WaitFixture, EmptyTranscriptIsReadUntilTheWaitEnds) {
  torvel::base::write_file(transcript, "");
  auto s = claude::wait_for_claude_turn(payload_for(transcript), time.steady_now() + std::chrono::seconds(9), timing);
  EXPECT_TRUE(s.turns.empty());
  // The deadline of 9 seconds would allow 90 sleeps of 100 ms. The wait stops after 30, so it has
  // a limit of 3 seconds of its own, and the earlier of the two ends it.
  EXPECT_EQ(time.sleeps().size(), 30u);
  for (auto d : time.sleeps()) EXPECT_EQ(d, std::chrono::milliseconds(100));
}

TEST_F(WaitFixture, ResponseWithoutCallIsNotComplete) {
  Answer no_usage;
  // Without usage the answer stands for no model call, so the turn keeps its response but does not
  // count as completed and the wait goes on. One second at 100 ms a step gives the 10 sleeps
  // below.
  no_usage.usage.reset();
  torvel::base::write_file(transcript, lines({user("u1", "", 1, "hi"), assistant("a1", "u1", 2, no_usage)}));
  auto s = claude::wait_for_claude_turn(payload_for(transcript), time.steady_now() + std::chrono::seconds(1), timing);
  ASSERT_EQ(s.turns.size(), 1u);
  EXPECT_FALSE(s.turns[0].completed());
  EXPECT_EQ(time.sleeps().size(), 10u);  // bounded by the caller's deadline
}

TEST_F(WaitFixture, PastDeadlineReadsOnceAndCompleteTurnReturnsAtOnce) {
  torvel::base::write_file(transcript, lines({user("u1", "", 1, "hi")}));
  // A deadline in the past still allows one read, and the unfinished turn is returned instead of
  // an error.
  auto s = claude::wait_for_claude_turn(payload_for(transcript), time.steady_now() - std::chrono::seconds(1), timing);
  EXPECT_EQ(s.turns.size(), 1u);
  EXPECT_TRUE(time.sleeps().empty());

  torvel::base::write_file(transcript, lines({user("u1", "", 1, "hi"), assistant("a1", "u1", 2, Answer{})}));
  // Goes through the entry point that picks the reader by agent kind. The list of sleeps spans
  // both calls, so it stays empty only if neither slept.
  s = torvel::coding_agents::agents::capture_hook_payload(torvel::coding_agents::AgentKind::Claude, payload_for(transcript),
                                                          time.steady_now() + std::chrono::seconds(9), timing);
  EXPECT_TRUE(s.turns.at(0).completed());
  EXPECT_TRUE(time.sleeps().empty());
}

TEST_F(WaitFixture, TurnCompletedWhileWaiting) {
  // The sleeper finishes the answer after the third read, as the agent would.
  struct WritingSleeper : torvel::base::Sleeper {
    FakeTime* time;
    fs::path path;
    int calls = 0;
    void sleep_for(std::chrono::nanoseconds d) override {
      // The sleep is passed on to the fake sleeper because that is what moves the fake clock.
      // Without it the deadline would not come closer, and a turn that stayed unfinished would be
      // polled for ever.
      time->sleeper().sleep_for(d);
      if (++calls == 3) {
        std::string text = torvel::base::read_file(path);
        // The text read back ends with a line feed, so the answer starts a line of its own. Read
        // four finds it, which is why exactly three sleeps are expected.
        torvel::base::write_file(path, text + assistant("a1", "u1", 2, Answer{}).dump() + "\n");
      }
    }
  } sleeper;
  sleeper.time = &time;
  sleeper.path = transcript;
  torvel::base::write_file(transcript, lines({user("u1", "", 1, "hi")}));
  claude::WaitTiming writing{&time.steady(), &sleeper};
  auto s = claude::wait_for_claude_turn(payload_for(transcript), time.steady_now() + std::chrono::seconds(9), writing);
  EXPECT_TRUE(s.turns.at(0).completed());
  EXPECT_EQ(sleeper.calls, 3);
}

// The transcript of `claude -p "say hi"` (Claude Code 2.1.349 against a model server on
// loopback) as its Stop hook found it: a "last-prompt" line names a line written three lines
// later. One turn, complete: the hook does not wait.
TEST_F(WaitFixture, RealStopTranscriptNeedsNoWait) {
  const std::string session = "fe5397fc-a3db-4469-a687-82cf94b12636";
  fs::copy_file(fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/claude/say-hi-at-stop.jsonl", transcript);
  auto s = claude::wait_for_claude_turn(payload_for(transcript, session, R"(,"hook_event_name":"Stop")"),
                                        time.steady_now() + std::chrono::seconds(9), timing);
  ASSERT_EQ(s.turns.size(), 1u);
  EXPECT_EQ(s.turns[0].prompt, "say hi");
  EXPECT_EQ(s.turns[0].response, "Hi!");
  EXPECT_TRUE(s.turns[0].completed());
  EXPECT_TRUE(time.sleeps().empty());
}

TEST_F(WaitFixture, HookEventChoosesTheTranscripts) {
  fs::path sub = dir / "abc" / "subagents";
  fs::create_directories(sub);
  std::string done = lines({user("u1", "", 1, "hi"), assistant("a1", "u1", 2, Answer{})});
  torvel::base::write_file(transcript, done);
  // Agent b is written before agent a, so the expected lists below also prove that the results
  // come sorted.
  torvel::base::write_file(sub / "agent-b.jsonl", done);
  torvel::base::write_file(sub / "agent-a.jsonl", done);
  // A meta file that is a FIFO fails its subagent alone, and at once.
  torvel::base::write_file(sub / "agent-c.jsonl", done);
  ASSERT_EQ(::mkfifo((sub / "agent-c.meta.json").c_str(), 0600), 0);

  auto ids = [&](const std::string& payload) {
    std::vector<std::string> out;
    for (const auto& r : claude::read_claude_hook_sessions(payload, claude::parse_claude_hook(payload),
                                                           time.steady_now() + std::chrono::seconds(9), timing)) {
      // Each result holds either a session or an error, so one bad file shows up as one entry in
      // its place and the others are kept.
      out.push_back(r.session ? r.session->session_id : "error: " + r.error->format_chain());
    }
    return out;
  };
  const std::string bad = "error: failed to read " + (sub / "agent-c.meta.json").string() + ": not a regular file";
  // A Stop event gives the main session first and the subagents after it; a payload without an
  // event name is treated alike. SubagentStop leaves the main session out, and with
  // agent_transcript_path it reads that one file, so the broken agent-c does not appear.
  EXPECT_EQ(ids(payload_for(transcript, "abc", R"(,"hook_event_name":"Stop")")),
            (std::vector<std::string>{"abc", "abc:agent-a", "abc:agent-b", bad}));
  EXPECT_EQ(ids(payload_for(transcript)), (std::vector<std::string>{"abc", "abc:agent-a", "abc:agent-b", bad}));
  EXPECT_EQ(ids(payload_for(transcript, "abc", R"(,"hook_event_name":"SubagentStop")")),
            (std::vector<std::string>{"abc:agent-a", "abc:agent-b", bad}));
  EXPECT_EQ(ids(payload_for(transcript, "abc",
                            R"(,"hook_event_name":"SubagentStop","agent_transcript_path":")" + (sub / "agent-b.jsonl").string() + "\"")),
            (std::vector<std::string>{"abc:agent-b"}));
  // A failed main transcript does not stop the subagents.
  fs::remove(transcript);
  auto results = ids(payload_for(transcript));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].rfind("error: failed to read transcript ", 0), 0u);
  EXPECT_EQ(results[1], "abc:agent-a");
  // The finished turns need no wait, and the missing main transcript fails at once instead of
  // being polled for until the deadline.
  EXPECT_TRUE(time.sleeps().empty());
}

TEST(ClaudeHook, CapturedTurnsLeaveOutTheirToolValuesOnly) {
  TempDir dir;
  const fs::path transcript = dir.path() / "abc.jsonl";
  Answer tool1{.message_id = "m1", .request_id = "r1", .stop = "tool_use",
               .content = ordered_json::array({tool_use("T1", "Bash")})};
  Answer tool2{.message_id = "m2", .request_id = "r2", .stop = "tool_use",
               .content = ordered_json::array({tool_use("T2", "Bash")})};
  Answer tool3{.message_id = "m3", .request_id = "r3", .stop = "tool_use",
               .content = ordered_json::array({tool_use("T3", "Bash")})};
  // Positions matter here: these eight lines are records 0 to 7, so the "last-prompt" line added
  // next is record 8. Having no uuid or leafUuid, it gets the id "s1:record:8", with the session
  // named in the line and not the "abc" of the payload.
  std::string text = lines({
      user("u1", "", 1, "first"),
      assistant("a1", "u1", 2, tool1),
      user("r1", "a1", 3, ordered_json::array({tool_result("T1", "one", true)})),
      assistant("a1b", "r1", 4, Answer{.message_id = "m1b", .request_id = "r1b"}),
      user("u2", "a1b", 5, "second"),
      assistant("a2", "u2", 6, tool2),
      // Written under the first turn, but the result of the second turn's call.
      user("r2", "a1b", 7, ordered_json::array({tool_result("T2", "two")})),
      assistant("a2b", "a2", 8, Answer{.message_id = "m2b", .request_id = "r2b"}),
  });
  // A turn without a node of its own: its id changes once its answer ends.
  text += R"({"type":"last-prompt","lastPrompt":"third","sessionId":"s1"})" "\n";
  text += lines({
      assistant("a3", "", 10, tool3),
      user("r3", "a3", 11, ordered_json::array({tool_result("T3", "three")})),
      assistant("a3b", "r3", 12, Answer{.message_id = "m3b", .request_id = "r3b"}),
  });
  torvel::base::write_file(transcript, text);
  const claude::HookPayload payload = claude::parse_claude_hook(payload_for(transcript));

  const auto whole = claude::read_claude_transcript(payload);
  ASSERT_EQ(whole.turns.size(), 3u);
  ASSERT_EQ(whole.turns[0].tool_calls.size(), 1u);
  EXPECT_EQ(whole.turns[0].tool_calls[0].output, torvel::coding_agents::JsonValue("one"));
  EXPECT_EQ(whole.turns[0].tool_calls[0].error, "one");
  // Once its answer has ended, the third turn bears an id made from the assistant entry and no
  // longer "s1:record:8".
  EXPECT_EQ(whole.turns[2].id.rfind("assistant:", 0), 0u);

  std::vector<std::pair<std::string, std::string>> asked;
  const claude::CapturedTurns captured = [&](std::string_view session, std::string_view turn) {
    asked.emplace_back(session, turn);
    // Claims the first turn under its lasting id and the third under its early one. Only the first
    // claim may take effect, since the third turn ends up with another id.
    return turn == "u1" || turn == "s1:record:8";
  };
  auto part = claude::read_claude_transcript(payload, captured);
  // Each turn is asked about once, in order, with the session id of the payload.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"abc", "u1"}, {"abc", "u2"}, {"abc", "s1:record:8"}}));
  ASSERT_EQ(part.turns.size(), 3u);
  // The captured turn is whole but for its tool's input and result; the failure still shows.
  auto& call = part.turns[0].tool_calls.at(0);
  EXPECT_FALSE(call.arguments);
  EXPECT_FALSE(call.output);
  EXPECT_EQ(call.status, torvel::coding_agents::ToolCallStatus::Failed);
  // Putting back the three values that depend on the tool's input and result lets one comparison
  // cover the rest. It also proves that the second turn kept "two", although that result was
  // written under the captured first turn, and that the third turn kept its values.
  call.arguments = whole.turns[0].tool_calls[0].arguments;
  call.output = whole.turns[0].tool_calls[0].output;
  call.error = whole.turns[0].tool_calls[0].error;
  EXPECT_EQ(part.turns, whole.turns);
  EXPECT_EQ(part.title, whole.title);
}

}  // namespace
