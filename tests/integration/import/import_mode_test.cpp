// `agents import` as the built binary runs it: its progress line, its wait for delivery and its
// failures.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "integration/upload/upload_fixture.hpp"

namespace torvel::coding_agents {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;

base::RunResult run_agents_import() {
  base::RunOptions options;
  options.time_limit = std::chrono::seconds(60);
  return base::run_process(base::Command{TORVEL_EXE, {"agents", "import"}}, options);
}

std::string line(int read, int total, int turns, int waiting) {
  return "\r" + std::to_string(read) + " of " + std::to_string(total) + " session(s) read, " + std::to_string(turns) +
         " turn(s) queued, " + std::to_string(waiting) + " waiting to send";
}

TEST_F(UploadTest, ImportWithNothingConnectedPrintsTwoLinesAndSucceeds) {
  const base::RunResult r = run_agents_import();
  EXPECT_EQ(r.status.code, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text, line(0, 0, 0, 0) + line(0, 0, 0, 0));
  EXPECT_EQ(r.stdout_text, "");
}

TEST_F(UploadTest, ImportWaitsForEarlierRecordsAndStopsOnALastError) {
  save_server();
  enqueue("t1");
  enqueue("t2");
  base::RunResult r = run_agents_import();
  EXPECT_EQ(r.status.code, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text.substr(0, line(0, 0, 0, 2).size()), line(0, 0, 0, 2));
  EXPECT_TRUE(r.stderr_text.ends_with(line(0, 0, 0, 0))) << r.stderr_text;
  EXPECT_EQ(server.accepted_event_ids().size(), 2u);

  // The server no longer takes the turns: the mode still ends, the records stay.
  server.set_handler("POST", testing::kEventBatchRoute, [](const auto&) { return FakeAnswer::json(401, "{}"); });
  enqueue("t3");
  r = run_agents_import();
  EXPECT_EQ(r.status.code, 0) << r.stderr_text;
  EXPECT_TRUE(r.stderr_text.ends_with(line(0, 0, 0, 1))) << r.stderr_text;
  EXPECT_EQ(list_record_files(state_dir / "queue").size(), 1u);
}

TEST_F(UploadTest, ImportFailsOnAnUnreadableConfig) {
  fs::create_directories(state_dir / "config.json" / "inside");
  const base::RunResult r = run_agents_import();
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.stderr_text.rfind("torvel: failed to read " + (state_dir / "config.json").string(), 0), 0u)
      << r.stderr_text;
}

}  // namespace
}  // namespace torvel::coding_agents
