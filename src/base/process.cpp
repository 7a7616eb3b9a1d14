/*
 * Starts programs in two ways. The waiting way spawns the child with two pipes and runs one poll
 * loop over the pipes, a pidfd and an eventfd that a stop request writes to; bytes pass through a
 * Stream into the result's text or, cut into lines, to a handler, and each way out of the loop
 * reaps the child. The detached way forks twice and learns of a failed exec through a pipe that a
 * successful exec closes. Argument arrays are built before either start.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/unique_fd.hpp"

extern char** environ;

namespace torvel::base {
namespace {

constexpr size_t kReadBuffer = 8192;

// argv and envp arrays that stay valid while the strings they point into live; built before
// any fork so the child needs no allocation.
struct ExecArgs {
  // Owns the argument strings that `argv` points into. `envp` points into the Command's own
  // strings instead, so the Command must outlive this object and stay unchanged.
  std::vector<std::string> argv_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
  char** env = environ;

  explicit ExecArgs(const Command& command) {
    argv_store.push_back(command.program.string());
    argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
    // Pointers are taken only once the store is complete: a growing vector moves its strings, and
    // a short string keeps its characters inside the object, so earlier pointers would dangle.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (command.env) {
      for (const auto& e : *command.env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      env = envp.data();
    }
  }
};

void check_program(const Command& command) {
  // A relative path would otherwise be resolved against a current directory, which `cwd` may
  // change for the child.
  if (!command.program.is_absolute()) {
    throw Error("not an absolute path").wrap("failed to start " + command.program.string());
  }
}

Error start_error(const Command& command, int err) {
  return Error::from_errno("failed to start " + command.program.string(), err);
}

ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

ExitStatus reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    // With nothing to wait for, the default status has code -1 and signal 0, so success() is
    // false.
    if (errno != EINTR) return ExitStatus{};
  }
  return decode_status(st);
}

// One output pipe of a running child.
struct Stream {
  UniqueFd fd;
  const LineHandler* handler = nullptr;  // null: collect into `text`
  std::string* text = nullptr;
  std::string pending;  // bytes of an unfinished line
  bool delivering = true;

  // `line` may be a view into `pending`, so the buffer is cleared only after the handler has
  // returned.
  void deliver(std::string_view line) {
    if (delivering) delivering = (*handler)(line);
    if (!delivering) pending.clear();
  }

  // Cuts the bytes into lines and keeps the unfinished rest for the next read. With "a\r\nb" the
  // handler gets "a" and "b" stays in `pending`. A "\r" that ends one read is still dropped when
  // "\n" opens the next, because both meet in `pending`.
  void take(const char* data, size_t n) {
    if (handler == nullptr) {
      text->append(data, n);
      return;
    }
    if (!delivering) return;  // drained and dropped
    pending.append(data, n);
    size_t start = 0;
    for (size_t nl; delivering && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      size_t end = nl;
      if (end > start && pending[end - 1] == '\r') --end;
      deliver(std::string_view(pending).substr(start, end - start));
    }
    // After a refusal `pending` is already empty and `start` lies past its end, where erase would
    // throw.
    if (delivering) pending.erase(0, start);
  }

  void finish() {
    if (handler != nullptr && delivering && !pending.empty()) deliver(pending);
    pending.clear();
    fd.reset();
  }

  // Reads what is there; false at the end of the stream (or on a read error, which ends it).
  bool read_some() {
    char buf[kReadBuffer];
    for (;;) {
      // One successful read per call, after poll has reported the descriptor, so one busy stream
      // cannot keep the loop from the other stream, the deadline or a stop request.
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        take(buf, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// In a forked child: every descriptor above 2 is closed at exec, except none is closed now so
// `keep` can still report an exec failure.
void close_inherited_at_exec(int keep) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit rl {};
  unsigned long limit = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < limit) {
    limit = rl.rlim_cur;
  }
  for (unsigned long fd = 3; fd < limit; ++fd) {
    if (static_cast<int>(fd) != keep) ::close(static_cast<int>(fd));
  }
}

[[noreturn]] void child_fail(int report_fd) {
  // Saved first, since the write may change errno. The int fits a pipe's atomic write size, so the
  // parent reads it whole or not at all.
  int err = errno;
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

Command& Command::set_env(std::string_view name, std::string_view value) {
  if (!env) {
    env.emplace();
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env->emplace_back(*e);
  }
  // The "=" belongs to the comparison: setting PATH must not replace an entry such as
  // "PATH_EXTRA=x". The first match is replaced in place; without one the entry is appended.
  std::string prefix = std::string(name) + "=";
  std::string entry = prefix + std::string(value);
  for (auto& e : *env) {
    if (e.compare(0, prefix.size(), prefix) == 0) {
      e = std::move(entry);
      return *this;
    }
  }
  env->push_back(std::move(entry));
  return *this;
}

RunResult run_process(const Command& command, const RunOptions& options) {
  check_program(command);
  ExecArgs args(command);

  int out[2], err[2];
  // Close-on-exec keeps a program started by another thread at this moment from inheriting a write
  // end and holding the pipe open. The copies that dup2 makes on 1 and 2 lack the flag and survive
  // the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) throw start_error(command, errno);
  UniqueFd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) throw start_error(command, errno);
  UniqueFd err_r(err[0]), err_w(err[1]);

  // File actions run in the order they are added: descriptors 0 to 2 must be in place before
  // everything from 3 up, the pipe ends included, is closed.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  if (command.cwd) ::posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Blocked and ignored signals survive an exec, so the child is given an empty mask and default
  // actions whatever this process has set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Group 0 means a new group numbered like the child's pid, which is what lets kill_child address
  // it as -pid.
  if (options.own_process_group) {
    ::posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  ::posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args.argv[0], &actions, &attr, args.argv.data(), args.env);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  // While this process holds a write end, the reads below would never see the end of the stream.
  out_w.reset();
  err_w.reset();
  // posix_spawn returns its error instead of setting errno.
  if (rc != 0) throw start_error(command, rc);

  RunResult result;
  Stream streams[2];
  streams[0].fd = std::move(out_r);
  streams[0].handler = options.on_stdout_line ? &options.on_stdout_line : nullptr;
  streams[0].text = &result.stdout_text;
  streams[1].fd = std::move(err_r);
  streams[1].handler = options.on_stderr_line ? &options.on_stderr_line : nullptr;
  streams[1].text = &result.stderr_text;

  UniqueFd pidfd(open_pidfd(pid));
  bool exited = false;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Declared after `wake` and so destroyed before it: the callback's destructor waits for a call
  // running in another thread, which therefore never writes to a closed descriptor. If stop was
  // requested already, emplace runs the callback at once and the first poll sees it.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (options.stop.stop_possible() && wake) {
    on_stop.emplace(options.stop, std::function<void()>([fd = wake.get()] {
                      std::uint64_t one = 1;
                      ssize_t ignored = ::write(fd, &one, sizeof one);
                      (void)ignored;
                    }));
  }
  const bool has_deadline = options.time_limit.has_value();
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit.value_or(std::chrono::milliseconds(0));

  // Closing the pipes drops unread output and keeps a surviving helper that holds a write end from
  // delaying the return.
  auto kill_child = [&] {
    ::kill(options.own_process_group ? -pid : pid, SIGKILL);  // not reaped yet, so the pid is still ours
    for (auto& s : streams) s.fd.reset();
  };

  try {
    for (;;) {
      bool pipes_open = streams[0].fd || streams[1].fd;
      // Both ends count: a child may close its output and run on under the time limit, and a
      // helper may hold a pipe after the child has exited. Without a pidfd the closed pipes alone
      // end the loop, and reap does the waiting.
      if (!pipes_open && (exited || !pidfd)) break;
      pollfd fds[4];
      int n = 0;
      int idx[2] = {-1, -1};
      for (int i = 0; i < 2; ++i) {
        if (streams[i].fd) {
          idx[i] = n;
          fds[n++] = pollfd{streams[i].fd.get(), POLLIN, 0};
        }
      }
      int pid_idx = -1, wake_idx = -1;
      if (pidfd && !exited) {
        pid_idx = n;
        fds[n++] = pollfd{pidfd.get(), POLLIN, 0};
      }
      if (on_stop) {
        wake_idx = n;
        fds[n++] = pollfd{wake.get(), POLLIN, 0};
      }
      int timeout = -1;
      if (has_deadline) {
        // Rounded up, so 0.4 ms left waits 1 ms instead of timing out early; the clamp matters
        // because a negative timeout would wait forever.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        kill_child();
        break;
      }
      if (ready == 0) {
        result.timed_out = true;
        kill_child();
        break;
      }
      if (wake_idx >= 0 && fds[wake_idx].revents != 0) {
        result.stopped = true;
        kill_child();
        break;
      }
      if (pid_idx >= 0 && fds[pid_idx].revents != 0) exited = true;
      for (int i = 0; i < 2; ++i) {
        // A hang-up also sets revents. Remaining bytes are read first; the final read of 0 makes
        // finish() deliver the last line and take the stream out of the next poll.
        if (idx[i] >= 0 && fds[idx[i]].revents != 0 && !streams[i].read_some()) streams[i].finish();
      }
    }
  } catch (...) {
    // A line handler may throw; the child must not outlive the call then either.
    kill_child();
    reap(pid);
    throw;
  }
  result.status = reap(pid);
  return result;
}

void spawn_detached(const Command& command) {
  check_program(command);
  ExecArgs args(command);
  const char* cwd = command.cwd ? command.cwd->c_str() : nullptr;

  // Carries an errno from the child. A successful exec closes the last write end, so the parent
  // reads 0 bytes; a failure delivers sizeof(int) bytes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw start_error(command, errno);
  UniqueFd report_r(report[0]), report_w(report[1]);

  pid_t middle = ::fork();
  if (middle < 0) throw start_error(command, errno);
  if (middle == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) child_fail(report_w.get());
    if (grandchild > 0) ::_exit(0);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) child_fail(report_w.get());
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(null_fd, fd) < 0) child_fail(report_w.get());
    }
    // If a standard descriptor was closed in the parent, open may have returned 0, 1 or 2, which
    // must stay open.
    if (null_fd > 2) ::close(null_fd);
    if (cwd != nullptr && ::chdir(cwd) != 0) child_fail(report_w.get());
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    close_inherited_at_exec(report_w.get());
    ::execve(args.argv[0], args.argv.data(), args.env);
    child_fail(report_w.get());
  }
  // Our own write end has to go before the read, which would otherwise wait forever after a
  // successful exec.
  report_w.reset();
  reap(middle);  // exits at once, leaving the program to init
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_r.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) throw start_error(command, child_errno);
}

}  // namespace torvel::base
