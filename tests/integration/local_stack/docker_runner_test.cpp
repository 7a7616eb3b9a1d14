// The Docker runner against the fake `docker` (and a shell for what the fake cannot do).

#include "local/docker_runner.hpp"

#include <gtest/gtest.h>

#include "local/local_actions.hpp"
#include "support/local_stack_fixture.hpp"

namespace torvel::local {
namespace {

using testing::StackFixture;

// Each rule of the fake is one way a command can end, and the table gives the outcome's text. On
// success that is the output with plain line ends and no final one; on failure it is the end of
// the output, or the exit code when nothing was printed.
TEST(DockerRunner, OutcomesOfFinishedCommands) {
  StackFixture f;
  std::string twenty_three_err, twenty_three_out;
  for (int i = 1; i <= 20; ++i) twenty_three_err += "e" + std::to_string(i) + "\n";
  for (int i = 1; i <= 3; ++i) twenty_three_out += "o" + std::to_string(i) + "\n";
  f.docker.on("crlf").out("a\r\nb\r\n");
  f.docker.on("silent-ok");
  f.docker.on("silent-fail").exit(1);
  // A failure's text keeps the last 8 lines, stderr before stdout: of 20 and 3 lines that leaves
  // e16 to e20 and o1 to o3.
  f.docker.on("many").exit(1).err(twenty_three_err).out(twenty_three_out);
  // Output is taken up to the first line that is not valid UTF-8; "three" is lost along with the
  // bad line, while stderr is unaffected.
  f.docker.on("bad-utf8").out("one\n\xff\xfe two\nthree\n").err("kept\n").exit(2);
  f.docker.on("no-newline").out("last");

  struct Case {
    std::string arg;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"crlf", true, "a\nb"},
      {"silent-ok", true, ""},
      {"silent-fail", false, "Docker exited with exit code: 1"},
      {"many", false, "e16\ne17\ne18\ne19\ne20\no1\no2\no3"},
      {"bad-utf8", false, "kept\none"},
      {"no-newline", true, "last"},
      {"unknown", false, "fake docker: no rule for unknown"},
  };
  for (const auto& c : cases) {
    CommandOutcome out = run_command_output(docker_command(*f.stack, f.docker.program(), {c.arg}), *f.stack, false);
    EXPECT_EQ(out.ok, c.ok) << c.arg;
    EXPECT_EQ(out.text, c.text) << c.arg;
  }
  // Not Docker at all: a signal, and a program that cannot start.
  EXPECT_EQ(run_command_output(base::Command{"/bin/sh", {"-c", "kill -TERM $$"}}, *f.stack, true).text,
            "Docker exited with signal: 15");
  // The program never starts, so there is no exit code and the system's own error is reported.
  EXPECT_EQ(run_command_output(base::Command{f.home / "missing-docker"}, *f.stack, true).text,
            "couldn’t run Docker: No such file or directory (os error 2)");
}

TEST(DockerRunner, TheLogKeepsTheLast300LinesAndQuietRunsStillCountImages) {
  StackFixture f;
  std::string many;
  for (int i = 1; i <= 100000; ++i) many += "line " + std::to_string(i) + "\n";
  f.docker.on("many").out(many);
  f.docker.on("load").out("Loaded image: a:1\nLoaded image: b:2\nLoaded image: c:3\nLoaded image: d:4\n");

  // Images are counted into the current progress, so one with a total of 3 has to exist before
  // "load" runs.
  f.stack->with_progress([](std::optional<LocalProgress>& p) {
    p = LocalProgress{{LocalStep::kLoadImages}, 0, {}, ImageCount{0, 3}};
  });
  EXPECT_TRUE(run_command_output(docker_command(*f.stack, f.docker.program(), {"load"}), *f.stack, true).ok);
  EXPECT_TRUE(f.stack->log_lines().empty()) << "a quiet run stays out of the log";
  EXPECT_EQ(f.stack->progress()->images, (ImageCount{3, 3})) << "four lines, three images";

  CommandOutcome out = run_command_output(docker_command(*f.stack, f.docker.program(), {"many"}), *f.stack, false);
  // One character less than was printed: the final newline is dropped.
  EXPECT_EQ(out.text.size(), many.size() - 1) << "the run's own lines are whole";
  auto log = f.stack->log_lines();
  ASSERT_EQ(log.size(), 300u);
  // 100000 - 300 + 1 = 99701.
  EXPECT_EQ(log.front(), "line 99701");
  EXPECT_EQ(log.back(), "line 100000");
}

TEST(DockerRunner, CommandsGetTheSearchFoldersAsPath) {
  StackFixture f;
  // Matches whatever arguments are passed; only the recorded environment matters here.
  f.docker.on("*");
  run_command_output(docker_command(*f.stack, f.docker.program(), {"x"}), *f.stack, true);
  auto calls = f.docker.calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string h = f.home.path().string();
  // The folders of the fake's PATH come first, then those under the home, in this fixed order.
  EXPECT_EQ(calls[0].path, f.docker.path_value() + ":" + h + "/.docker/bin:" + h + "/.orbstack/bin:" + h + "/.rd/bin");

  EXPECT_EQ(join_search_path({"/a", "/b c"}), "/a:/b c");
  // A colon separates the entries of PATH, so a folder with one in its name cannot be written
  // there, and no list is made at all.
  EXPECT_EQ(join_search_path({"/a", "/b:c"}), std::nullopt) << "then the inherited PATH stays";
}

}  // namespace
}  // namespace torvel::local
