// A hook's records on a FUSE home: the FUSE server must see each file flushed before it is
// named, since a FUSE file system may do nothing for a whole-file-system flush.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/process_tree.hpp"
#include "coding_agents/queue/queue.hpp"
#include "support/coding_agent_events.hpp"
#include "support/report_run.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace fuse_home {

const std::string kSession = "7d1c6b2e-5a43-4f0e-9c1d-2b8e6f4a9c10";

std::optional<fs::path> find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin", "/usr/sbin"}) {
    if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return fs::path(dir) / name;
  }
  return std::nullopt;
}

bool mounted_at(const fs::path& dir) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point == dir.string()) return true;
  }
  return false;
}

// `source` mirrored at `point` by bindfs, single-threaded, its debug trace of every FUSE request
// going to `log`. Started before any `AdoptedProcesses`, through a shell that leaves it behind,
// so that waiting for a test's children does not wait for it; it ends when unmounted.
class BindfsMount {
 public:
  BindfsMount(const fs::path& source, const fs::path& point, const fs::path& log) : point_(point) {
    const auto bindfs = find_program("bindfs");
    if (!bindfs) {
      why_not_ = "bindfs is not installed";
      return;
    }
    if (!fs::exists("/dev/fuse")) {
      why_not_ = "no /dev/fuse";
      return;
    }
    torvel::base::Command cmd{"/bin/sh", {"-c", "\"$0\" -d -s \"$1\" \"$2\" 2>\"$3\" </dev/null >/dev/null &",
                                          bindfs->string(), source.string(), point.string(), log.string()}};
    torvel::base::run_process(cmd);
    // The mount shows up once bindfs has set it up; a bindfs that could not mount has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!mounted_at(point)) {
      if (std::chrono::steady_clock::now() > deadline) {
        why_not_ = "bindfs did not mount: " + torvel::base::read_file_if_exists(log).value_or("");
        return;
      }
      std::this_thread::yield();
    }
  }
  ~BindfsMount() {
    if (why_not_.empty()) ::umount2(point_.c_str(), MNT_DETACH);
  }
  const std::string& why_not() const { return why_not_; }

 private:
  fs::path point_;
  std::string why_not_;
};

// What the FUSE server's trace says of each path that was renamed: whether the data written to it
// had been flushed (a FSYNC through a handle of that path after its last write) before.
struct RenameCheck {
  std::vector<std::string> unflushed;  // renamed from these with unflushed writes
  std::vector<std::string> targets;    // every rename's target
  int fsyncs = 0;
};

RenameCheck check_renames(const std::string& trace) {
  RenameCheck out;
  const std::regex opened(R"(^\s*(?:create|open)\[(\d+)\] flags: 0x[0-9a-f]+ (/.*?)(?: \d+ umask=.*)?$)");
  const std::regex wrote(R"(^\s*write\[(\d+)\] \d+ bytes to)");
  const std::regex flushed(R"(^fsync\[(\d+)\] datasync: \d)");
  const std::regex renamed(R"(^rename (/\S+) (/\S+)$)");
  std::map<std::string, std::string> path_of;  // file handle -> path
  std::map<std::string, bool> dirty;           // path -> written since its last flush
  std::istringstream lines(trace);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, opened)) {
      path_of[m[1]] = m[2];
    } else if (std::regex_search(line, m, wrote)) {
      dirty[path_of[m[1]]] = true;
    } else if (std::regex_search(line, m, flushed)) {
      ++out.fsyncs;
      dirty[path_of[m[1]]] = false;
    } else if (std::regex_match(line, m, renamed)) {
      if (dirty[m[1]]) out.unflushed.push_back(m[1]);
      dirty[m[2]] = dirty[m[1]];
      dirty.erase(m[1]);
      out.targets.push_back(m[2]);
    }
  }
  return out;
}

TEST(FuseHome, HookFlushesEachRecordBeforeNamingIt) {
  torvel::test::TempHome home;
  torvel::test::TempDir backing;
  torvel::test::TempDir point;
  torvel::test::TempDir work;
  const fs::path trace = work / "bindfs.log";
  BindfsMount mount(backing.path(), point.path(), trace);
  if (!mount.why_not().empty()) GTEST_SKIP() << "no FUSE mount here: " << mount.why_not();

  const fs::path state = point / "state";
  torvel::test::ScopedEnv state_env("TORVEL_DESKTOP_STATE_DIR", state.string());
  const fs::path fixtures = fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/claude";
  const fs::path transcript = work / (kSession + ".jsonl");
  fs::copy_file(fixtures / "session.jsonl", transcript);
  torvel::test::install_agent(torvel::coding_agents::AgentKind::Claude);
  {
    torvel::test::AdoptedProcesses adopted;  // the `agents sync` the report starts
    const std::string payload = R"({"session_id":")" + kSession + R"(","transcript_path":")" + transcript.string() +
                                R"(","cwd":"/home/dev/shop","hook_event_name":"Stop","stop_hook_active":false})";
    const torvel::test::ReportRun run = torvel::test::run_report("claude", work / "payload.json", payload);
    ASSERT_EQ(run.code, 0) << run.err << run.out;
    EXPECT_TRUE(adopted.wait());
  }

  const fs::path queue = state / "queue" / torvel::coding_agents::queue_dir_name(torvel::test::destination());
  std::set<std::string> records;
  for (const auto& e : fs::directory_iterator(queue)) {
    if (e.path().extension() == ".json") records.insert("/state/queue/" + queue.filename().string() + "/" + e.path().filename().string());
  }
  ASSERT_EQ(records.size(), 2u);

  const RenameCheck check = check_renames(torvel::base::read_file(trace));
  EXPECT_EQ(check.unflushed, std::vector<std::string>{}) << "renamed over with unflushed data";
  for (const std::string& record : records) {
    EXPECT_NE(std::find(check.targets.begin(), check.targets.end(), record), check.targets.end())
        << record << " was not named by a rename the trace shows";
  }
  EXPECT_GE(check.fsyncs, 2);
}

}  // namespace fuse_home
