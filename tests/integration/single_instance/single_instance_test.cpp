/*
 * Tests the rule of one running instance per folder with real processes, since the election and
 * the handover work between processes. Each Probe starts the helper program on a folder and reads
 * its output: `primary` from the elected instance, `handed` from one that passed its launch on,
 * and `launch ...` from the primary for each launch it receives. A test must read `primary` before
 * it starts a second probe if it relies on who comes first. The last tests call the library
 * directly, for the choice of folder and for a folder that cannot be made.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/securebits.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace torvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProbe = fs::path(TORVEL_BINARY_DIR) / "tests" / "single_instance_probe";

// A probe process with its standard output on a pipe.
class Probe {
 public:
  Probe(const fs::path& dir, std::vector<std::string> args, const fs::path& cwd = fs::temp_directory_path()) {
    int fds[2];
    // Close-on-exec drops both pipe ends in the started program. The copy that dup2 puts on
    // descriptor 1 does not inherit the flag, so standard output stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw base::Error::from_errno("pipe", errno);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      // Exit code 3 means the working folder could not be entered and 127 that the program could
      // not be started, so wait() can tell them apart.
      if (::chdir(cwd.c_str()) != 0) ::_exit(3);
      std::vector<std::string> all{kProbe.string(), dir.string()};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      // The pointers refer into the strings of `all`, so `all` must be complete before this loop:
      // a later insertion could move them.
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its own write end, so a read here reports the end of output once the
    // probe is gone.
    out_ = fds[0];
  }
  ~Probe() {
    // wait() and kill_hard() set `pid_` to -1 after reaping, so the destructor cannot signal a
    // process number that the system has since given to another process.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // The next line of output, or "" after `timeout` or at its end.
  std::string line(std::chrono::milliseconds timeout = 10s) {
    // The deadline covers the whole call, so output arriving in small pieces cannot stretch the
    // timeout.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // The buffer is searched before any read, because one read can bring several lines and the
      // rest must serve the next calls.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[512];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Blocks until the probe ends, with no timeout. Death by a signal gives -1, so it never looks
  // like a normal exit.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void kill_hard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process number and test name keep parallel runs apart. The folder is only removed here, so
    // that the probe has to create it and its permissions can be checked.
    dir_ = fs::temp_directory_path() / ("single-instance-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The launch argument `stop` makes the primary end itself. Its exit code 0 shows a clean end,
  // unlike the kill in the destructor.
  void stop(Probe& primary) {
    Probe stopper(dir_, {"stop"});
    EXPECT_EQ(stopper.line(), "handed");
    EXPECT_EQ(stopper.wait(), 0);
    EXPECT_EQ(primary.wait(), 0);
  }

  fs::path dir_;
};

TEST_F(SingleInstance, SecondLaunchHandsItsArgumentsAndFolderToTheFirst) {
  Probe primary(dir_, {});
  ASSERT_EQ(primary.line(), "primary");
  fs::path cwd = dir_ / "work dir";
  fs::create_directories(cwd);
  // A space, an empty argument and a non-ASCII letter would each be damaged by splitting or
  // joining on text. The empty one shows as the two bars in a row in the expected line.
  Probe second(dir_, {"open", "two words", "", "--flag=ü"}, cwd);
  EXPECT_EQ(second.line(), "handed");
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(primary.line(), "launch open|two words||--flag=ü @ " + cwd.string());
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  stop(primary);
}

TEST_F(SingleInstance, ConcurrentLaunchesElectOneInstance) {
  std::vector<std::unique_ptr<Probe>> probes;
  // All six start before any output is read, so they really compete.
  for (int i = 0; i < 6; ++i) probes.push_back(std::make_unique<Probe>(dir_, std::vector<std::string>{"n" + std::to_string(i)}));
  Probe* primary = nullptr;
  int handed = 0;
  for (auto& p : probes) {
    std::string first = p->line();
    if (first == "primary") {
      EXPECT_EQ(primary, nullptr) << "two instances";
      primary = p.get();
    } else {
      EXPECT_EQ(first, "handed");
      ++handed;
    }
  }
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(handed, 5);
  // The order of arrival is open, so only the common start of the lines is checked, not which
  // probe sent them.
  for (int i = 0; i < handed; ++i) EXPECT_EQ(primary->line().rfind("launch n", 0), 0u);
  stop(*primary);
}

TEST_F(SingleInstance, AnInstanceThatDiedLeavesNoObstacle) {
  {
    Probe first(dir_, {});
    ASSERT_EQ(first.line(), "primary");
    first.kill_hard();  // leaves its socket file behind
  }
  // Makes sure the stale socket is really there. Otherwise the next probe would prove nothing.
  ASSERT_TRUE(fs::exists(dir_ / "probe.sock"));
  Probe next(dir_, {});
  EXPECT_EQ(next.line(), "primary");
  stop(next);
}

TEST_F(SingleInstance, ALaunchOfAnotherUserIsNotHeard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Probe primary(dir_, {});
  ASSERT_EQ(primary.line(), "primary");

  pid_t pid = ::fork();
  if (pid == 0) {
    // Another effective user that keeps the right to reach the owner-only socket.
    if (::prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP) != 0 || ::seteuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir_ / "probe.sock").c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    // Builds a launch message by hand: the mark, a 1, then each text after its 32-bit length in
    // the machine's byte order, 4 for `evil` and 1 for `/`. That makes 21 bytes of well-formed
    // message, so the sender's identity is the only reason to ignore it.
    std::string msg("TRV1", 4);
    auto put = [&](std::uint32_t v) { msg.append(reinterpret_cast<const char*>(&v), 4); };
    put(1);
    put(4);
    msg += "evil";
    put(1);
    msg += "/";
    // The instance may hang up before the whole message is written.
    ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    char ack = 0;
    ::_exit(::read(fd, &ack, 1) == 1 ? 5 : 0);  // no answer for a stranger
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // 0 means connected but unanswered. The other codes tell a failed change of user (2), a failed
  // connect (3) and an answer that should not have come (5) apart.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Probe stopper(dir_, {"stop"});
  EXPECT_EQ(stopper.line(), "handed");
  // Lines arrive in order, so a launch accepted from the other user would stand here in place of
  // `stop`.
  EXPECT_EQ(primary.line(), "launch stop @ " + fs::temp_directory_path().string()) << "the stranger's launch was heard";
  EXPECT_EQ(primary.wait(), 0);
}

TEST(SingleInstanceDir, RuntimeFolderOfThisUserElseAppData) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied because the setenv calls below may invalidate the text behind `old`. After them the
  // pointer is only compared with null.
  std::string saved = old != nullptr ? old : "";
  fs::path runtime = fs::temp_directory_path() / ("runtime-" + std::to_string(::getpid()));
  fs::create_directories(runtime);
  fs::path app = "/data/app";

  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_EQ(single_instance_dir(app), runtime);
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  // A relative path, a missing folder and an unset variable all lead to the same fallback inside
  // the app's data folder.
  EXPECT_EQ(single_instance_dir(app), app / "instance");
  ::setenv("XDG_RUNTIME_DIR", (runtime / "missing").c_str(), 1);
  EXPECT_EQ(single_instance_dir(app), app / "instance");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(single_instance_dir(app), app / "instance");

  if (old != nullptr) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  fs::remove_all(runtime);
}

TEST(SingleInstanceDir, AFileWhereTheFolderMustBeFailsClearly) {
  fs::path file = fs::temp_directory_path() / ("instance-file-" + std::to_string(::getpid()));
  { std::ofstream(file) << "x"; }
  try {
    SingleInstanceGuard::acquire(file, "probe", {}, [](LaunchRequest) {});
    ADD_FAILURE() << "expected an error";
  } catch (const base::Error& e) {
    // The message must name the path, so that a user can find the file that is in the way.
    EXPECT_NE(e.format_chain().find(file.string()), std::string::npos) << e.format_chain();
  }
  fs::remove(file);
}

}  // namespace
}  // namespace torvel::platform
