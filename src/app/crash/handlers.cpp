/*
 * Catches fatal signals and std::terminate and writes one record before the process dies.
 * on_signal and on_terminate each fill a CrashFacts and pass it to write_record, which adds time,
 * stack, breadcrumbs and memory map. The crash path relies on static storage prepared earlier: the
 * folder, the recording switch and the breadcrumb ring. Recording starts switched off, so both
 * install_crash_handlers and set_crash_recording(true) must run before a crash leaves a record. A
 * terminate ends in SIGABRT and so reaches on_signal too, where g_record_taken stops a second
 * record.
 */
#include "app/crash/handlers.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>

namespace torvel::app::crash {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kBreadcrumbBytes = 512;
constexpr std::size_t kMessageBytes = 2048;

// An empty string means there is nowhere to write, and write_record then returns at once.
char g_dir[PATH_MAX];
std::atomic<bool> g_installed{false};
std::atomic<bool> g_recording{false};
std::atomic<bool> g_record_taken{false};  // the first crash of the process writes; any other just dies
std::terminate_handler g_previous_terminate = nullptr;  // the runtime's, which prints the exception
// Static memory, so a handler has room to run even when the thread's own stack is exhausted.
alignas(16) char g_alt_stack[128 * 1024];

struct Breadcrumb {
  // This also publishes the slot: the writer stores it last with release, and the crash path loads
  // it with acquire before it reads the text.
  std::atomic<std::uint32_t> size{0};  // 0 while the slot is being filled
  std::int64_t seconds = 0;
  char text[kBreadcrumbBytes]{};
};
// Zero at load, with no code run at start: pages never written are never touched.
constinit Breadcrumb g_crumbs[kMaxBreadcrumbs];
std::atomic<std::uint64_t> g_crumb_count{0};
std::mutex g_crumb_mutex;

// Buffered output to a descriptor through write(2) only.
class SafeWriter {
 public:
  explicit SafeWriter(int fd) : fd_(fd) {}
  ~SafeWriter() { flush(); }

  SafeWriter& text(const char* s, std::size_t n) {
    while (n > 0) {
      // A full buffer is flushed inside the loop, so a text of any length passes through in
      // pieces.
      if (used_ == sizeof buf_) flush();
      std::size_t take = sizeof buf_ - used_ < n ? sizeof buf_ - used_ : n;
      std::memcpy(buf_ + used_, s, take);
      used_ += take;
      s += take;
      n -= take;
    }
    return *this;
  }
  SafeWriter& text(const char* s) { return text(s, std::strlen(s)); }
  // One line's worth of text: line breaks become spaces.
  SafeWriter& line_text(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      char c = s[i] == '\n' || s[i] == '\r' ? ' ' : s[i];
      text(&c, 1);
    }
    return *this;
  }
  SafeWriter& dec(std::uint64_t v) {
    char tmp[24];
    std::size_t n = 0;
    // The do-while makes 0 print as "0". Digits come out lowest first and are then written from
    // the back.
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) text(&tmp[--n], 1);
    return *this;
  }
  SafeWriter& sdec(std::int64_t v) {
    if (v < 0) {
      text("-", 1);
      // Negating the lowest int64 directly would overflow. Adding 1 first gives 2^63 - 1 after the
      // negation, and the unsigned + 1 brings it to 2^63.
      return dec(static_cast<std::uint64_t>(-(v + 1)) + 1);
    }
    return dec(static_cast<std::uint64_t>(v));
  }
  SafeWriter& hex(std::uint64_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char tmp[18] = {'0', 'x'};
    // Writes 16 digits, highest first, with leading zeros: 42 becomes 0x000000000000002a.
    for (int i = 0; i < 16; ++i) tmp[2 + i] = kDigits[(v >> (60 - 4 * i)) & 0xf];
    return text(tmp, sizeof tmp);
  }
  void flush() {
    // A partial write goes on from where it stopped and an interrupted one is repeated. Any other
    // failure drops the buffered bytes, so a full disk cannot hold up the dying process.
    std::size_t off = 0;
    while (off < used_) {
      ssize_t n = ::write(fd_, buf_ + off, used_ - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    used_ = 0;
  }

 private:
  int fd_;
  char buf_[4096];
  std::size_t used_ = 0;
};

// Appends `part` to the NUL-terminated `out` of `cap` bytes; false when it does not fit.
bool append(char* out, std::size_t cap, const char* part) {
  std::size_t have = std::strlen(out), add = std::strlen(part);
  if (have + add + 1 > cap) return false;
  std::memcpy(out + have, part, add + 1);
  return true;
}

bool append_dec(char* out, std::size_t cap, std::uint64_t v) {
  char tmp[24];
  // Digits are placed from the end of the buffer forwards to the front, so tmp + n is already a
  // finished string in reading order.
  std::size_t n = sizeof tmp - 1;
  tmp[n] = '\0';
  do {
    tmp[--n] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return append(out, cap, tmp + n);
}

// The folder and every missing ancestor, each made 0700.
void make_record_dir(const char* dir) {
  char path[PATH_MAX];
  std::size_t n = std::strlen(dir);
  std::memcpy(path, dir, n + 1);
  // Starts at 1 to pass over a leading slash: "/a/b" makes "/a" and then "/a/b". The mkdir results
  // are not looked at, since a folder that exists already is the usual case and a real failure
  // shows when the file is opened.
  for (std::size_t i = 1; i < n; ++i) {
    if (path[i] != '/') continue;
    path[i] = '\0';
    ::mkdir(path, 0700);
    path[i] = '/';
  }
  ::mkdir(path, 0700);
}

struct Frames {
  std::uintptr_t ips[kMaxFrames];
  std::size_t count = 0;
};

_Unwind_Reason_Code collect_frame(_Unwind_Context* context, void* arg) {
  auto* frames = static_cast<Frames*>(arg);
  // Ends the walk once the array is full; the innermost kMaxFrames addresses are kept.
  if (frames->count == kMaxFrames) return _URC_END_OF_STACK;
  const std::uintptr_t ip = _Unwind_GetIP(context);
  if (ip != 0) frames->ips[frames->count++] = ip;
  return _URC_NO_REASON;
}

void copy_file(SafeWriter& out, const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.text(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

struct CrashFacts {
  int signal = 0;
  int code = 0;
  bool has_address = false;
  std::uintptr_t address = 0;
  std::uintptr_t pc = 0;          // where the fault happened, when known
  bool terminate = false;
  const char* type = nullptr;     // the uncaught exception's (mangled) type name
  const char* message = nullptr;  // its what()
};

void write_record(const CrashFacts& facts) {
  // Tested before the exchange below, so a crash while recording is off does not use up the one
  // record.
  if (!g_recording.load() || g_dir[0] == '\0') return;
  // When two threads crash at once, the exchange lets exactly one through.
  if (g_record_taken.exchange(true)) return;
  make_record_dir(g_dir);

  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto tid = static_cast<std::uint64_t>(::syscall(SYS_gettid));
  // Gives names such as "50-412-415.crash" from seconds, process and thread. Three numbers of at
  // most 20 digits, two dashes, the suffix and the NUL need 69 bytes, so these appends fit.
  char name[96] = "";
  append_dec(name, sizeof name, static_cast<std::uint64_t>(now.tv_sec));
  append(name, sizeof name, "-");
  append_dec(name, sizeof name, static_cast<std::uint64_t>(::getpid()));
  append(name, sizeof name, "-");
  append_dec(name, sizeof name, tid);
  append(name, sizeof name, ".crash");
  // The record is written under a hidden name in the same folder and renamed once closed, so a
  // name ending in ".crash" does not show up on a half-written record.
  char final_path[PATH_MAX] = "", temp_path[PATH_MAX] = "";
  if (!append(final_path, sizeof final_path, g_dir) || !append(final_path, sizeof final_path, "/") ||
      !append(final_path, sizeof final_path, name))
    return;
  if (!append(temp_path, sizeof temp_path, g_dir) || !append(temp_path, sizeof temp_path, "/.") ||
      !append(temp_path, sizeof temp_path, name) || !append(temp_path, sizeof temp_path, ".tmp"))
    return;
  // O_EXCL makes the open fail if the name is already taken, even by a symbolic link; the record
  // is then given up.
  int fd = ::open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);

  Frames frames;
  _Unwind_Backtrace(collect_frame, &frames);
  // The handler's own frames come before the faulting one; start there when the unwinder found it.
  std::size_t first = 0;
  if (facts.pc != 0) {
    // With frames [handler, trampoline, pc, main] the record starts at index 2. Without a match
    // first stays 0, so all frames are written, after the pc itself.
    for (std::size_t i = 0; i < frames.count; ++i)
      if (frames.ips[i] == facts.pc) {
        first = i;
        break;
      }
  }
  {
    // The inner scope matters: the writer's destructor flushes the last bytes before the
    // descriptor is synced and closed.
    SafeWriter out(fd);
    // Each field brings its own leading newline, so an absent optional field leaves no gap. The
    // maps come last because they run to the end of the file.
    out.text("torvel-crash 1\nsignal ").dec(static_cast<std::uint32_t>(facts.signal));
    out.text("\ncode ").sdec(facts.code);
    if (facts.has_address) out.text("\naddress ").hex(facts.address);
    out.text("\nthread ").dec(tid);
    out.text("\ntime ").sdec(now.tv_sec).text(" ").dec(static_cast<std::uint64_t>(now.tv_nsec));
    if (facts.pc != 0) out.text("\npc ").hex(facts.pc);
    if (facts.terminate) out.text("\nterminate");
    if (facts.type != nullptr) out.text("\ntype ").line_text(facts.type, std::strlen(facts.type));
    if (facts.message != nullptr) out.text("\nmessage ").line_text(facts.message, std::strlen(facts.message));
    if (facts.pc != 0 && (frames.count == 0 || frames.ips[first] != facts.pc)) out.text("\nframe ").hex(facts.pc);
    for (std::size_t i = first; i < frames.count; ++i) out.text("\nframe ").hex(frames.ips[i]);
    const std::uint64_t crumbs = g_crumb_count.load(std::memory_order_acquire);
    // Goes from the oldest kept entry to the newest: after 250 breadcrumbs it covers 150 to 249,
    // which sit in slots 50 to 99 and then 0 to 49.
    for (std::uint64_t i = crumbs > kMaxBreadcrumbs ? crumbs - kMaxBreadcrumbs : 0; i < crumbs; ++i) {
      const Breadcrumb& b = g_crumbs[i % kMaxBreadcrumbs];
      const std::uint32_t size = b.size.load(std::memory_order_acquire);
      // Either the slot was being refilled at the moment of the crash or its text was empty.
      if (size == 0) continue;
      out.text("\nbreadcrumb ").sdec(b.seconds).text(" ").text(b.text, size);
    }
    out.text("\nmaps\n");
    copy_file(out, "/proc/self/maps");
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(temp_path, final_path);
}

// Back to the default action, then the signal again for this thread: it is delivered as soon
// as the handler returns (a fault would also fault again), and kills the process as the signal.
void die_by(int sig) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), sig);
}

void on_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  CrashFacts facts;
  facts.signal = sig;
  facts.code = info != nullptr ? info->si_code : 0;
  // The kernel's own faults carry the address; a signal sent by a process does not.
  if (info != nullptr && sig != SIGABRT && info->si_code > 0) {
    facts.has_address = true;
    facts.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  }
  if (context != nullptr) {
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    facts.pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    facts.pc = static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#endif
  }
  write_record(facts);
  die_by(sig);
  errno = saved_errno;
}

void on_terminate() {
  CrashFacts facts;
  // No signal has been raised yet, so signal and code are filled in by hand.
  facts.signal = SIGABRT;
  facts.code = SI_TKILL;
  facts.terminate = true;
  // facts.message points into this array, which therefore has to live until write_record returns.
  // Longer messages are cut to 2047 bytes.
  char message[kMessageBytes] = "";
  if (const std::type_info* type = abi::__cxa_current_exception_type()) {
    facts.type = type->name();
    try {
      // Rethrowing is the way to reach what(). For an exception not derived from std::exception
      // the message stays null, and the type name is still recorded.
      std::rethrow_exception(std::current_exception());
    } catch (const std::exception& e) {
      const char* what = e.what();
      std::size_t n = what != nullptr ? std::strlen(what) : 0;
      if (n >= sizeof message) n = sizeof message - 1;
      std::memcpy(message, what, n);
      message[n] = '\0';
      facts.message = message;
    } catch (...) {
    }
  }
  write_record(facts);
  // The earlier handler gets its turn after the record is written; abort covers the case that
  // there is none or that it returns.
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

void install_crash_handlers(const std::filesystem::path& records_dir) {
  const std::string& dir = records_dir.native();
  // Strictly less leaves room for the terminating NUL.
  if (dir.size() < sizeof g_dir) {
    std::memcpy(g_dir, dir.c_str(), dir.size() + 1);
  } else {
    g_dir[0] = '\0';  // a path this long cannot be written at a crash
  }
  // Later calls stop here with the folder already changed. Going on would store on_terminate as
  // its own predecessor, and a terminate would then call itself without end.
  if (g_installed.exchange(true)) return;

  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&alt, nullptr);
  struct sigaction sa{};
  sa.sa_sigaction = on_signal;
  // SA_RESETHAND restores the default action on entry, so the same signal raised again inside the
  // handler kills the process rather than starting the handler anew.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  g_previous_terminate = std::set_terminate(on_terminate);
}

void set_crash_recording(bool on) { g_recording.store(on); }
bool crash_recording() { return g_recording.load(); }

void add_crash_breadcrumb(std::chrono::system_clock::time_point when, std::string_view text) {
  // The lock orders writers among themselves. The crash path takes no lock, as the interrupted
  // thread could be holding it, and relies on the atomics instead.
  std::lock_guard lock(g_crumb_mutex);
  const std::uint64_t index = g_crumb_count.load(std::memory_order_relaxed);
  Breadcrumb& b = g_crumbs[index % kMaxBreadcrumbs];
  // Zeroed before the text changes, so a crash in the middle of overwriting skips this slot.
  b.size.store(0, std::memory_order_release);
  std::size_t n = text.size() < kBreadcrumbBytes ? text.size() : kBreadcrumbBytes;
  for (std::size_t i = 0; i < n; ++i) b.text[i] = text[i] == '\n' || text[i] == '\r' ? ' ' : text[i];
  b.seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  b.size.store(static_cast<std::uint32_t>(n), std::memory_order_release);
  // Raised last, so a crash before this point does not count the new entry.
  g_crumb_count.store(index + 1, std::memory_order_release);
}

}  // namespace torvel::app::crash
