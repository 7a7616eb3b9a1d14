#include "base/lock.hpp"

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "support/temp_dir.hpp"

using namespace torvel::base;
using namespace std::chrono_literals;
using torvel::test::TempDir;

TEST(FileLock, ExcludesOtherThreads) {
  TempDir tmp;
  const Path path = tmp / ".sync.lock";
  FileLock a = FileLock::open(path);
  FileLock b = FileLock::open(path);
  a.lock();
  EXPECT_FALSE(b.try_lock());

  // Retries every 25 ms and gives up once the limit after the first try has passed.
  FakeTime time;
  EXPECT_FALSE(b.try_lock_for(250ms, FileLock::kRetryInterval, time.steady(), time.sleeper()));
  EXPECT_EQ(time.sleeps(), std::vector<std::chrono::nanoseconds>(10, 25ms));
  FakeTime odd;
  EXPECT_FALSE(b.try_lock_for(60ms, FileLock::kRetryInterval, odd.steady(), odd.sleeper()));
  EXPECT_EQ(odd.sleeps(), (std::vector<std::chrono::nanoseconds>{25ms, 25ms, 10ms}));

  // A blocking lock in another thread waits for the release.
  std::atomic<bool> released{false};
  std::atomic<bool> acquired_before_release{false};
  std::thread waiter([&] {
    FileLock c = FileLock::open(path);
    c.lock();
    if (!released) acquired_before_release = true;
  });
  std::this_thread::sleep_for(50ms);
  released = true;
  a.unlock();
  waiter.join();
  EXPECT_FALSE(acquired_before_release);

  // Released by destruction of the waiter's lock: a retry loop now succeeds.
  EXPECT_TRUE(b.try_lock_for(250ms));
  EXPECT_TRUE(b.locked());
}

TEST(FileLock, HeldByAnotherProcess) {
  TempDir tmp;
  const Path path = tmp / "session.lock";
  write_file(path, "keep");

  // A shell takes the lock with flock(1) on its fd 9, then becomes `sleep`, which keeps holding it.
  std::promise<void> ready;
  std::stop_source stop;
  std::thread holder([&] {
    RunOptions opts;
    opts.stop = stop.get_token();
    opts.on_stdout_line = [&](std::string_view l) {
      if (l == "ready") ready.set_value();
      return true;
    };
    run_process(Command{"/bin/sh", {"-c", "exec 9>>\"$0\"; /usr/bin/flock 9 || exit 1; echo ready; exec sleep 30", path.string()}},
                opts);
  });
  ASSERT_EQ(ready.get_future().wait_for(10s), std::future_status::ready);

  FileLock lock = FileLock::open(path);
  EXPECT_FALSE(lock.try_lock());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(lock.try_lock_for(250ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  stop.request_stop();
  holder.join();
  lock.lock();
  EXPECT_TRUE(lock.locked());
  EXPECT_EQ(read_file(path), "keep");  // opening never truncates
}

TEST(FileLock, OpenFailure) {
  TempDir tmp;
  write_file(tmp / "file", "");
  for (const Path& p : {tmp / "missing" / "x.lock", tmp / "file" / "x.lock"}) {
    try {
      FileLock::open(p);
      FAIL() << p;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "failed to open " + p.string());
      EXPECT_NE(e.os_error(), 0);
    }
  }
}

TEST(ScopedFileLock, TakenAgainByItsThreadAndHeldUntilTheOuterScopeEnds) {
  TempDir tmp;
  const Path path = tmp / "agent.lock";
  FileLock other = FileLock::open(path);
  {
    const ScopedFileLock outer(path);
    {
      const ScopedFileLock inner(path);  // returns at once
      EXPECT_FALSE(other.try_lock());
    }
    EXPECT_FALSE(other.try_lock());  // the inner scope released nothing
    // Another thread waits as long as this one holds it.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return FileLock::open(path).try_lock(); }).get());
  }
  EXPECT_TRUE(other.try_lock());
}
