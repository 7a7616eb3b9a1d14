// Temp files that captures killed before their commit leave beside the records: the upload pass
// sweeps the stale ones and never one a running writer may still finish.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "coding_agents/queue/stale_temps.hpp"
#include "upload_fixture.hpp"

namespace torvel::coding_agents {
namespace {

using namespace std::chrono_literals;

// The pid of a process that has ended and been reaped.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(RecordTempName, NamesTheWriterOnlyInTheRecordTempForm) {
  struct Case {
    const char* name;
    std::optional<pid_t> writer;
  };
  const Case cases[] = {
      {".0b9e2d1c-1111-4aaa-8bbb-000000000001.json.4242.0.tmp", 4242},
      {".a.b.json.17.18446744073709551615.tmp", 17},
      {".x.json.2147483647.3.tmp", 2147483647},
      {"..json.12.0.tmp", std::nullopt},              // no stem
      {".x.json.2147483648.0.tmp", std::nullopt},     // not a pid
      {".x.json.0.0.tmp", std::nullopt},              // pid 0 would name the whole group
      {".x.json.-5.0.tmp", std::nullopt},
      {".x.json.12..tmp", std::nullopt},
      {".x.json.12.0.tmp.json", std::nullopt},
      {"x.json.12.0.tmp", std::nullopt},              // not hidden
      {"..paused_until.12.0.tmp", std::nullopt},      // another file's temp
      {".record.12.0.tmp", std::nullopt},
      {".x.JSON.12.0.tmp", std::nullopt},
      {".x.json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(record_temp_writer(c.name), c.writer) << c.name;
}

TEST_F(UploadTest, APassSweepsStaleRecordTempsAndLeavesTheRest) {
  save_server();
  const std::filesystem::path queued = enqueue("t1");
  const std::filesystem::path qdir = queued.parent_path();
  const std::filesystem::path rdir = state_dir / "rejected" / qdir.filename();
  base::make_directories(rdir);
  const pid_t ended = ended_pid();
  const pid_t running = ::getpid();
  const base::Timestamp now = time.wall_now();

  struct Case {
    std::filesystem::path path;
    std::chrono::seconds age;
    bool swept;
  };
  auto temp = [](const std::filesystem::path& dir, std::string_view id, pid_t pid) {
    return dir / ("." + std::string(id) + ".json." + std::to_string(pid) + ".0.tmp");
  };
  const std::vector<Case> cases = {
      {temp(qdir, "ended-old", ended), 2min, true},
      {temp(rdir, "ended-old-rejected", ended), 2min, true},
      {temp(qdir, "ended-just-now", ended), 10s, false},    // a writer in another pid namespace
      {temp(qdir, "running", running), 50min, false},      // its writer may still commit it
      {temp(qdir, "running-pid-reused", running), 2h, true},
      {qdir / ("..paused_until." + std::to_string(ended) + ".0.tmp"), 2h, false},
      {qdir / "notes.tmp", 2h, false},
  };
  for (const Case& c : cases) {
    base::write_file(c.path, "{\"partial\":");
    const base::Timestamp at = base::add(now, -c.age);
    const struct timespec times[2] = {{at.seconds, 0}, {at.seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, c.path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  // A link in the temp form is not a file the writer made.
  const std::filesystem::path link = temp(qdir, "link", ended);
  std::filesystem::create_symlink(queued, link);

  EXPECT_EQ(pass().delivered, 1u);
  for (const Case& c : cases) EXPECT_EQ(base::path_exists(c.path), !c.swept) << c.path.filename();
  EXPECT_TRUE(base::is_link(link));
  EXPECT_EQ(server.accepted_event_ids().size(), 1u);
}

}  // namespace
}  // namespace torvel::coding_agents
