/*
 * Lets one process per app id and directory run, and passes later launches on to it. acquire takes
 * a file lock: the winner binds a Unix socket and serves it on a thread, while a loser connects to
 * that socket, sends its arguments and working directory and waits for a one-byte answer. The lock
 * alone decides who is the running instance; the socket only carries messages, so a leftover
 * socket file may be replaced by whoever holds the lock. The guard has to live as long as the
 * instance should count as running.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/unique_fd.hpp"

namespace torvel::platform {
namespace {

// Four bytes without a terminating zero. decode compares them before it reads any count or length.
constexpr char kMagic[4] = {'T', 'R', 'V', '1'};
constexpr std::uint32_t kMaxArgs = 4096;
constexpr std::uint32_t kMaxText = 64 * 1024;
// Bounds the text of one whole message, on top of the limit for each text. The length fields
// themselves are not counted.
constexpr std::size_t kMaxMessage = 1024 * 1024;
constexpr int kIoTimeoutMs = 2000;

using Fd = base::UniqueFd;

// Uses lstat, so a symbolic link is refused even when it points to a directory of this user.
bool is_own_dir(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

void set_timeouts(int fd) {
  // Splits milliseconds into seconds and microseconds: 2000 gives 2 s and 0 µs. The limit holds
  // for each single send or receive, not for a whole message.
  timeval tv{kIoTimeoutMs / 1000, (kIoTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would by default
    // end the process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exact(int fd, void* buf, std::size_t size) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before all bytes came; a timeout arrives as a negative result.
    // Both make the message incomplete.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void put_text(std::string& out, const std::string& text) {
  auto len = static_cast<std::uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&len), sizeof len);
  out += text;
}

// Layout: magic, argument count, each argument as length and bytes, then the working directory in
// the same form. Arguments "a" and "bc" with directory "/" give 4 + 4 + 5 + 6 + 5 = 24 bytes.
// Numbers are in native byte order, which suits two processes on one machine. Any change here must
// be matched in decode.
std::string encode(const LaunchRequest& request) {
  std::string out(kMagic, sizeof kMagic);
  auto count = static_cast<std::uint32_t>(request.args.size());
  out.append(reinterpret_cast<const char*>(&count), sizeof count);
  for (const auto& arg : request.args) put_text(out, arg);
  put_text(out, request.cwd);
  return out;
}

bool read_text(int fd, std::string& out, std::size_t& budget) {
  std::uint32_t len = 0;
  // The length is checked before the resize, so a bad number cannot cause a huge allocation.
  // Sixteen texts of 64 KiB use up the 1 MiB budget exactly; after that only empty texts pass.
  if (!read_exact(fd, &len, sizeof len) || len > kMaxText || len > budget) return false;
  budget -= len;
  out.resize(len);
  return len == 0 || read_exact(fd, out.data(), len);
}

std::optional<LaunchRequest> decode(int fd) {
  char magic[sizeof kMagic];
  std::uint32_t count = 0;
  if (!read_exact(fd, magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0) return std::nullopt;
  if (!read_exact(fd, &count, sizeof count) || count > kMaxArgs) return std::nullopt;
  std::size_t budget = kMaxMessage;
  LaunchRequest request;
  request.args.resize(count);
  for (auto& arg : request.args) {
    if (!read_text(fd, arg, budget)) return std::nullopt;
  }
  if (!read_text(fd, request.cwd, budget)) return std::nullopt;
  return request;
}

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The path needs room for its terminating zero, so a length equal to the array size is already
  // too long. The copy below relies on this check.
  if (s.size() >= sizeof addr.sun_path) throw base::Error("the socket path " + s + " is too long");
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Hands the launch to the instance listening at `path`. False when nobody listens (yet).
bool hand_over(const std::filesystem::path& path, const LaunchRequest& self) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw base::Error::from_errno("failed to create a socket", errno);
  sockaddr_un addr = socket_address(path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // No socket file yet, or a file nobody listens on: the caller may try again. Other errors are
    // final and throw.
    if (errno == ECONNREFUSED || errno == ENOENT || errno == EAGAIN) return false;
    throw base::Error::from_errno("failed to connect to " + path.string(), errno);
  }
  if (!peer_is_this_user(fd.get())) throw base::Error("the running instance belongs to another user");
  set_timeouts(fd.get());
  char ack = 0;
  // The answer arrives once the message has been decoded, so it confirms receipt and says nothing
  // about how the handler fared.
  if (!write_all(fd.get(), encode(self)) || !read_exact(fd.get(), &ack, 1) || ack != 'k') {
    throw base::Error("the running instance did not take the launch");
  }
  return true;
}

}  // namespace

std::filesystem::path single_instance_dir(const std::filesystem::path& app_data_dir) {
  // A relative value is ignored, because it would name different directories for processes started
  // in different places.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    if (is_own_dir(runtime)) return runtime;
  }
  return app_data_dir / "instance";
}

struct SingleInstanceGuard::State {
  // Declared first so that it is destroyed last: the lock is let go only after the listener is
  // closed.
  Fd lock;
  Fd listener;
  Fd wake;
  std::filesystem::path socket_path;
  Handler handler;
  std::thread thread;

  void serve() {
    while (true) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      // Waits without a limit; a write to `wake` is what ends it at shutdown.
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // Checked before accepting, so a stop request wins over launches still waiting in the queue.
      if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
      Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) continue;
      if (!peer_is_this_user(conn.get())) continue;  // another user's process is never heard
      set_timeouts(conn.get());
      std::optional<LaunchRequest> request = decode(conn.get());
      if (!request) continue;
      write_all(conn.get(), "k");
      // Answers and closes before calling the handler, so the second process need not wait for it.
      // The handler runs on this thread, and the next launch is not accepted until it returns.
      conn.reset();
      try {
        handler(std::move(*request));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "second launch: %s\n", base::format_exception(e).c_str());
      }
    }
  }
};

SingleInstanceGuard::SingleInstanceGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}

SingleInstanceGuard::~SingleInstanceGuard() {
  std::uint64_t one = 1;
  if (::write(state_->wake.get(), &one, sizeof one) < 0) {
    // The eventfd cannot fail to take one increment; nothing else to do.
  }
  // The thread uses the descriptors and handler in the state, so it must end before they are
  // destroyed. A handler still running delays this.
  if (state_->thread.joinable()) state_->thread.join();
  ::unlink(state_->socket_path.c_str());  // still ours: the lock is held until below
}

// Returns a guard when this process is the instance, or null when another one took the launch;
// failures throw. The handler is moved only after the lock is won.
std::unique_ptr<SingleInstanceGuard> SingleInstanceGuard::acquire(const std::filesystem::path& dir,
                                                                  const std::string& app_id,
                                                                  const LaunchRequest& self, Handler on_second_launch,
                                                                  std::chrono::milliseconds wait) {
  base::make_directories(dir, 0700);
  if (!is_own_dir(dir)) throw base::Error(dir.string() + " is not a directory of this user");
  ::chmod(dir.c_str(), 0700);
  auto lock_path = dir / (app_id + ".lock");
  auto socket_path = dir / (app_id + ".sock");

  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) throw base::Error::from_errno("failed to open " + lock_path.string(), errno);
    // The kernel drops this lock when its holder dies, so a crash leaves none behind. The lock
    // file itself stays: removing it would let two processes lock two different files of the same
    // name.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto state = std::make_unique<State>();
      state->lock = std::move(lock);
      state->socket_path = socket_path;
      state->handler = std::move(on_second_launch);
      // Whatever is left at the socket path belongs to an instance that ended: we hold the lock.
      ::unlink(socket_path.c_str());
      sockaddr_un addr = socket_address(socket_path);
      state->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (state->listener.get() < 0) throw base::Error::from_errno("failed to create a socket", errno);
      if (::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw base::Error::from_errno("failed to bind " + socket_path.string(), errno);
      }
      ::chmod(socket_path.c_str(), 0600);
      if (::listen(state->listener.get(), 16) != 0) {
        throw base::Error::from_errno("failed to listen on " + socket_path.string(), errno);
      }
      state->wake = Fd(::eventfd(0, EFD_CLOEXEC));
      if (state->wake.get() < 0) throw base::Error::from_errno("failed to create an eventfd", errno);
      // The State stays at the same heap address when its unique_ptr moves into the guard, so the
      // thread's pointer remains valid.
      State* raw = state.get();
      state->thread = std::thread([raw] { raw->serve(); });
      return std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard(std::move(state)));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) throw base::Error::from_errno("failed to lock " + lock_path.string(), errno);
    lock.reset();
    // The holder may still be between its lock and its listen, or just ending.
    if (hand_over(socket_path, self)) return nullptr;
    // Tested after an attempt, so even a zero wait tries once. With 120 ms, attempts fall at about
    // 0, 50, 100 and 150 ms, and the last one throws.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw base::Error("another instance holds " + lock_path.string() + " but does not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace torvel::platform
