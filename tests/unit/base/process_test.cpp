/*
 * Runs real child processes, mostly small /bin/sh scripts, and checks what run_process and
 * spawn_detached report and leave behind. Output comes back either collected in the result or line
 * by line through handlers, and a handler can also end the run by requesting a stop or throwing.
 * Several tests finish by checking that the test process has no child left, running or unreaped.
 * That check covers every child of the process, so one left over from an earlier test fails it
 * too.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::base;
using torvel::test::ScopedEnv;
using torvel::test::TempDir;

namespace {

Command sh(const std::string& script) { return Command{"/bin/sh", {"-c", script}}; }

// No child of this process is left, running or as a zombie.
bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Descriptors opened without O_CLOEXEC, which no child may inherit.
struct LeakyDescriptors {
  int file = ::open("/dev/null", O_RDONLY);
  int pipe_fds[2] = {-1, -1};
  // The descriptors have to be open at the moment the child starts, so the object must live in a
  // scope around the call that starts it.
  LeakyDescriptors() { EXPECT_EQ(::pipe(pipe_fds), 0); }
  ~LeakyDescriptors() {
    for (int fd : {file, pipe_fds[0], pipe_fds[1]}) ::close(fd);
  }
};

// The probe helper, reporting into `report`, with `value` in its environment, run in `dir`.
Command probe_command(const fs::path& report, const fs::path& dir, const std::string& value,
                      std::vector<std::string> args) {
  Command probe{TORVEL_BINARY_DIR "/tests/fd_probe", std::move(args)};
  // These entries are set as a list of their own, whereas set_env, used further down, adds to the
  // environment of this process.
  probe.env = std::vector<std::string>{"TORVEL_PROBE_OUT=" + report.string(), "PROBE_VALUE=" + value};
  probe.cwd = dir;
  return probe;
}

}  // namespace

TEST(RunProcess, OutputAndExitStatus) {
  struct Case {
    const char* script;
    std::string out, err;
    int code, signal;
  };
  // A child ended by a signal has the code -1 and the signal's number; one that exits has its code
  // and the signal 0.
  const Case cases[] = {
      {"echo out; echo err >&2", "out\n", "err\n", 0, 0},
      {"printf abc; exit 3", "abc", "", 3, 0},
      {"cat; echo end", "end\n", "", 0, 0},  // stdin is /dev/null: cat ends at once
      {"kill -TERM $$", "", "", -1, SIGTERM},
  };
  for (const auto& c : cases) {
    RunResult r = run_process(sh(c.script));
    EXPECT_EQ(r.stdout_text, c.out) << c.script;
    EXPECT_EQ(r.stderr_text, c.err) << c.script;
    EXPECT_EQ(r.status.code, c.code) << c.script;
    EXPECT_EQ(r.status.signal, c.signal) << c.script;
    EXPECT_EQ(r.status.success(), c.code == 0 && c.signal == 0);
    EXPECT_FALSE(r.timed_out);
  }
  EXPECT_TRUE(no_children_left());
}

TEST(RunProcess, LargeOutputOnBothPipes) {
  // Whichever pipe the child fills first, the other must not stall it.
  for (const char* script : {"head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2",
                             "head -c 2000000 /dev/zero >&2; head -c 3000000 /dev/zero"}) {
    // Both amounts are far more than a pipe holds. Reading one stream to its end before the other
    // would hang on one of the two scripts, with the child blocked on the full pipe.
    RunResult r = run_process(sh(script));
    EXPECT_EQ(r.stdout_text.size(), 3000000u) << script;
    EXPECT_EQ(r.stderr_text.size(), 2000000u) << script;
    EXPECT_TRUE(r.status.success());
  }
}

TEST(RunProcess, EnvironmentFolderAndDescriptors) {
  TempDir tmp;
  const fs::path report = tmp / "report";
  RunResult r;
  {
    LeakyDescriptors leaky;
    // The argument with a space and the empty one must arrive as they are, since no shell splits
    // them on the way.
    r = run_process(probe_command(report, tmp.path(), "given", {"a b", ""}));
  }
  ASSERT_TRUE(r.status.success()) << r.stderr_text;
  // The whole report is compared, so an additional line would fail the test as well. The session
  // id equals that of this process: run_process does not start a new session.
  EXPECT_EQ(read_file(report), "arg " TORVEL_BINARY_DIR "/tests/fd_probe\narg a b\narg \nfd0 null\nfd1 other\nfd2 other\nsid " +
                                   std::to_string(::getsid(0)) + "\ncwd " + tmp.path().string() + "\nenv given\n");

  // set_env starts from this process's environment.
  ScopedEnv inherited("TORVEL_TEST_INHERITED", "kept");
  Command c = sh("echo \"$TORVEL_TEST_INHERITED $PROBE_VALUE\"");
  // The second call replaces the first value, so the child sees "two".
  c.set_env("PROBE_VALUE", "one").set_env("PROBE_VALUE", "two");
  EXPECT_EQ(run_process(c).stdout_text, "kept two\n");
}

TEST(RunProcess, LinesWithoutTerminators) {
  std::vector<std::string> out, err;
  RunOptions opts;
  // The comma expression stores the line and then returns true, which asks for further lines. The
  // line is copied because the view is not kept beyond the call.
  opts.on_stdout_line = [&](std::string_view l) { return out.emplace_back(l), true; };
  opts.on_stderr_line = [&](std::string_view l) { return err.emplace_back(l), true; };
  RunResult r = run_process(sh("printf 'a\\r\\nb\\n\\nc\\r'; printf 'e1\\ne2' >&2"), opts);
  // A carriage return is dropped only as part of "\r\n". The last piece has no newline, so it is
  // delivered as "c\r" when the stream ends, and the empty line between is delivered too.
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "", "c\r"}));
  EXPECT_EQ(err, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(r.stdout_text, "");

  // A stream without a handler is still collected whole.
  RunOptions only_err;
  only_err.on_stderr_line = [&](std::string_view l) { return err.emplace_back(l), true; };
  EXPECT_EQ(run_process(sh("echo x; echo y >&2"), only_err).stdout_text, "x\n");
  EXPECT_EQ(err.back(), "y");
}

TEST(RunProcess, StoppedDeliveryStillDrainsThePipe) {
  // After a line that is not UTF-8 the reader stops taking lines, yet the child can still write
  // megabytes and exit normally.
  std::vector<std::string> lines;
  int calls = 0;
  RunOptions opts;
  opts.on_stdout_line = [&](std::string_view l) {
    ++calls;
    // Returning false ends delivery for good. The handler is called for "ok" and for the line with
    // the byte 0xFF, which makes two calls, and "after" does not reach it.
    if (!is_valid_utf8(l)) return false;
    lines.emplace_back(l);
    return true;
  };
  RunResult r = run_process(
      sh("printf 'ok\\n\\377bad\\nafter\\n'; head -c 3000000 /dev/zero | tr '\\0' 'x'; echo; exit 4"), opts);
  EXPECT_EQ(lines, std::vector<std::string>{"ok"});
  EXPECT_EQ(calls, 2);
  // The script's own exit code shows that it wrote everything and ended by itself. Without further
  // reading it would block on the full pipe.
  EXPECT_EQ(r.status.code, 4);
}

TEST(RunProcess, TimeLimitAndStopKillAndReap) {
  RunOptions limited;
  limited.time_limit = std::chrono::milliseconds(200);
  // exec makes sleep take the place of the shell, so the process killed is the sleeping one and no
  // grandchild is left behind.
  RunResult r = run_process(sh("exec sleep 30"), limited);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.signal, SIGKILL);
  EXPECT_TRUE(no_children_left());

  std::stop_source source;
  RunOptions stoppable;
  stoppable.stop = source.get_token();
  stoppable.on_stdout_line = [&](std::string_view l) {
    // Stopping from inside the handler means the child has certainly started, so the test needs no
    // delay to hit a running process.
    if (l == "ready") source.request_stop();
    return true;
  };
  r = run_process(sh("echo ready; exec sleep 30"), stoppable);
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status.signal, SIGKILL);
  EXPECT_TRUE(no_children_left());

  // A handler that throws abandons the run: the child is killed and reaped.
  RunOptions throwing;
  // The return type is spelled out because the body has no return statement and would otherwise be
  // deduced as void.
  throwing.on_stdout_line = [](std::string_view) -> bool { throw Error("handler failed"); };
  EXPECT_THROW(run_process(sh("echo x; exec sleep 30"), throwing), Error);
  EXPECT_TRUE(no_children_left());
}

// Running (not gone and not a zombie waiting for its reaper).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The state letter follows the command name, which stands in parentheses and may contain some
  // itself, hence the search from the end. In "12 (sleep) S 1" the letter is two places after the
  // last ")". For a process that is gone the text is empty and the result is false.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(RunProcess, AStopEndsTheChildsOwnHelpersWithItsProcessGroup) {
  for (bool group : {true, false}) {
    std::stop_source source;
    pid_t helper = 0;
    RunOptions options;
    options.own_process_group = group;
    options.stop = source.get_token();
    options.on_stdout_line = [&](std::string_view l) {
      helper = std::stoi(std::string(l));
      source.request_stop();
      return true;
    };
    // The shell prints the helper's process id and then waits, so it is still alive when the stop
    // arrives. Without its own group the helper survives with the output pipe open, and the run
    // must return all the same.
    RunResult r = run_process(sh("sleep 30 & echo $!; wait"), options);
    EXPECT_TRUE(r.stopped);
    // This must come before the kill below: with a process id of 0, kill would signal the test's
    // own process group.
    ASSERT_GT(helper, 0);
    if (group) {
      // The helper is a grandchild, so this process cannot wait for it and gives the signal a
      // moment to take effect.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(running(helper)) << "the helper went with its group";
    } else {
      EXPECT_TRUE(running(helper)) << "only the child itself is killed";
      ::kill(helper, SIGKILL);
    }
  }
}

TEST(RunProcess, StartFailures) {
  TempDir tmp;
  struct Case {
    Command command;
    std::string chain;
  };
  Command missing_cwd = sh("true");
  missing_cwd.cwd = tmp / "missing";
  // A directory is refused with "Permission denied" as it cannot be executed. With a missing
  // working folder the message still names the program, although the system error is about the
  // folder.
  const Case cases[] = {
      {Command{"/nonexistent/prog"}, "failed to start /nonexistent/prog: No such file or directory (os error 2)"},
      {Command{"sh", {"-c", "true"}}, "failed to start sh: not an absolute path"},
      {Command{tmp.path()}, "failed to start " + tmp.path().string() + ": Permission denied (os error 13)"},
      {missing_cwd, "failed to start /bin/sh: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // Both ways of starting must report the same text, so a failure inside the new process has to
    // reach the caller in the detached case too.
    for (bool detached : {false, true}) {
      try {
        if (detached) {
          spawn_detached(c.command);
        } else {
          run_process(c.command);
        }
        ADD_FAILURE() << c.chain;
      } catch (const Error& e) {
        EXPECT_EQ(e.format_chain(), c.chain);
      }
    }
  }
  EXPECT_TRUE(no_children_left());
}

TEST(SpawnDetached, NullStreamsNoInheritedDescriptorsNewSessionNoZombie) {
  TempDir tmp;
  const fs::path report = tmp / "report";
  {
    LeakyDescriptors leaky;
    spawn_detached(probe_command(report, tmp.path(), "detached", {"one", "two words"}));
  }
  // Checked right after the call, before the probe is known to have finished: the detached process
  // is no child of this one, so nobody here has to reap it.
  EXPECT_TRUE(no_children_left());

  std::optional<std::string> text;
  // There is no exit to wait for, so the report file is polled, for 1000 rounds of 10 ms or about
  // ten seconds at most.
  for (int i = 0; i < 1000 && !(text = read_file_if_exists(report)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(text) << "the probe never reported";
  const std::string expected_start =
      "arg " TORVEL_BINARY_DIR "/tests/fd_probe\narg one\narg two words\nfd0 null\nfd1 null\nfd2 null\nsid ";
  ASSERT_EQ(text->substr(0, expected_start.size()), expected_start) << *text;
  EXPECT_EQ(text->find("open "), std::string::npos) << *text;
  // The session id differs from run to run, so it is cut out between the end of the fixed start
  // and the next newline. It must not be the id of this process, unlike with run_process above.
  const std::string sid = text->substr(expected_start.size(), text->find('\n', expected_start.size()) - expected_start.size());
  EXPECT_NE(sid, std::to_string(::getsid(0)));
  EXPECT_NE(text->find("cwd " + tmp.path().string() + "\nenv detached\n"), std::string::npos) << *text;
}
