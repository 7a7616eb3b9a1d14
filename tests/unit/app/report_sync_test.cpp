/*
 * Checks that the sync child is started from the application's own executable, with null standard
 * streams and no other open files. A probe program takes the executable's place and writes what it
 * was given to a report file, which the test waits for.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/modes/modes.hpp"
#include "base/files.hpp"
#include "support/temp_dir.hpp"

TEST(ReportSyncChild, StartsOwnExecutableWithAgentsSyncAndNothingElse) {
  torvel::test::TempDir tmp;
  const auto report = tmp / "report";
  torvel::test::ScopedEnv out("TORVEL_PROBE_OUT", report.string());
  torvel::platform::FakeAppLocation location;
  location.exe = TORVEL_BINARY_DIR "/tests/fd_probe";

  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Numbers 0 to 2 are the standard streams, so the leaked one must lie above them to be told
  // apart.
  ASSERT_GE(leaky, 3);
  torvel::app::modes::start_agents_sync(location);
  ::close(leaky);

  std::optional<std::string> text;
  // The child runs on its own, so the test polls: 1000 tries of 10 ms give up after about ten
  // seconds.
  for (int i = 0; i < 1000 && !(text = torvel::base::read_file_if_exists(report)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(text) << "the child never started";
  const std::string expected = "arg " TORVEL_BINARY_DIR "/tests/fd_probe\narg agents\narg sync\nfd0 null\nfd1 null\nfd2 null\nsid ";
  EXPECT_EQ(text->substr(0, expected.size()), expected) << *text;
  EXPECT_EQ(text->find("open "), std::string::npos) << *text;
}
