// The whole `agents import` process on 20 Claude sessions of 10 MB each (about 7,800 turns) in a
// temp home, bound to a batch server on loopback, side by side with ccusage and `cat` of the
// same files.
//
//   Ccusage      ccusage's daily report (--offline --json) of the same home: the reading of another
//                tool to compare with. Its program: TORVEL_CCUSAGE, else `ccusage` on PATH (npm
//                install ccusage@17.2.1); skipped without either.
//   Import       wall time of the first import, delivery included. Counters: MB/s of transcript
//                for the whole command and for its reading and queueing (up to the progress line
//                that reads every session), the child's peak resident size, turns queued; the
//                split of an import in seconds: queue_s (reading and queueing), delivered_s (until
//                the server took the last turn), deleted_s (from then to the command's end: the
//                last removals of delivered records); x_ccusage, ccusage's time over this one.
//   Sink         the batch server alone, fed batches of 100 events of the corpus's average size
//                over one connection: what it takes per second must be above what the import sends.
//   ImportBaseline  the same with the build named by TORVEL_IMPORT_BASELINE, to run an old binary
//                beside this one (skipped without it).
//   ImportAgain  a second run with every session recorded in imported.json.
//   Cat          `cat` of the 20 files to /dev/null.
//
// Goals: the whole command, delivery included, at least 3 times as fast as ccusage's reading of
// the same files (x_ccusage >= 3; 5 the stretch); reading and queueing at least 100 MB/s; peak
// resident at most 3 times the largest session plus 50 MB (80 MB); a second run under 0.1 s.
// The server answers each batch with every event accepted (ids read with simdjson), so the
// figures are the client's: the queue, the capture and the upload pass.
//
// Recorded (release, not pinned, a shared 8-core machine under loads of 9 to 31, other builds
// writing to the same disk; 200 MB of transcript, 7,760 turns; three imports per run):
//   before the batch body change:  Import 20.9-50.7 s (4.0-9.6 MB/s), queue_MB/s 13-45, peak
//                                  49 MB, 11.0 s of CPU per import; ImportAgain 9 ms
//   after it:                      Import 41.0-64.1 s (3.1-4.9 MB/s) under the heavier load of
//                                  that hour, queue_MB/s 8-20, peak 62 MB, 9.6-10.3 s of CPU
//                                  per import; ImportAgain 27 ms
//   Cat:                           24-33 ms (6-8 GB/s)
// After the capture's CPU cut (one event build and validation per turn, no tool value written
// out to be measured, plain text skipped eight bytes at a time), side by side with the binary
// before it, one run each under a load of about 21:
//   before:  Import 43.3 s (4.6 MB/s), queue_MB/s 14.2, 9.4 s of CPU per import, peak 62 MB
//   after:   Import 38.7 s (5.2 MB/s), queue_MB/s 18.5, 7.2 s of CPU per import, peak 62 MB
// Still not met here: 100 MB/s reading and queueing. Each of the 20 captures ends on a syncfs,
// which on this shared disk writes back the other builds too (0.4-2.3 s per call measured on the
// 50 MB capture of bench/claude_report).
// Delivery during reading, removals on four threads (same machine, loads of 12 to 22, the old
// and new binary run one after the other by the same benchmark):
//   old binary:  Import 50.4-132.0 s (1.5-4.0 MB/s), delivery ending 39-106 s after the last
//                session was read; 15.4-16.5 s of CPU per import
//   new binary:  Import 32.9-62.8 s (3.2-6.1 MB/s), delivery ending 6-28 s after the last
//                session was read; 11.5-15.7 s of CPU per import; peak 60-62 MB; ImportAgain
//                38-41 ms
//   side by side at load 12-13: old 50.4 s, new 34.4 s (0.68). strace -f -c -w before the
//   change: unlink 2.1 ms a call, one per delivered record in turn (16 s an import), syncfs
//   224 ms a call (4.5 s an import).
// Goals met: peak resident (80 MB) and the second run (1 s). Not met here: 100 MB/s reading and
// queueing, 40 MB/s in all. The wall time is three to six times the CPU time: strace of a run
// put the waits in fsync (23,469 calls, 15 ms each) and unlink (2 ms each, one per delivered
// record, in turn) on a disk shared with running builds. CPU profile before the change: building
// a value of each event for the batch body took 21% of the import's CPU (now 1.6%); next come
// reading each record back (nlohmann, 14%), the capture's serialising and checks, and unlink.
// Records read back from a simdjson document (the general reader only for what it must decide),
// the batch body laid out while the batch before is removed, no header look at a record that
// names no next attempt. The old binary (main c563bcb) and the new one run by the same benchmark
// one after the other (ImportBaseline with TORVEL_IMPORT_BASELINE=<old torvel-desktop>), release,
// not pinned, loads of 29 to 37 from other builds; per import, CPU is user+sys of the child:
//   before, profile of the old binary: the upload pass 31% of the process's CPU, 2/3 of it the
//   nlohmann reading of records (20%); sending the batches 2%. The pass's thread used more CPU
//   (6.4 s) than the reading and queueing thread (5.0 s), so delivery could not keep pace.
//   run 1 (reader only):  old Import 52.4 s (3.8 MB/s), 11.7 s of CPU, peak 61 MB, queue_MB/s 8.3
//                         new Import 32.0 s (6.3 MB/s), 8.0 s of CPU, peak 60 MB, queue_MB/s 8.9
//   run 2 (all of it):    old Import 34.4 s (5.8 MB/s), 11.1 s of CPU, peak 61 MB, queue_MB/s 9.8
//                         new Import 21.3 s (9.4 MB/s), 8.2 s of CPU, peak 61 MB, queue_MB/s 17.6;
//                         ImportAgain 54 ms
//   so 0.61-0.62 of the wall time and 0.68-0.74 of the CPU. Per thread (perf, new binary): the
//   pass's thread 2.3-2.6 s of CPU an import (was 6.4 s), reading and queueing 3.8-4.6 s. Delivery now ends about 10 s after
//   the last session is read: what is left is the removal of delivered records (5.4 ms an
//   unlink on this disk, on four threads, about 10 s an import), waited for before each batch.
// strace -f -c -w of three imports with the new binary: fsync 189 calls (63 an import: the
// captures' watermarks and folders, imported.json), syncfs 60 (one per capture, 159 ms each),
// unlink 23,283 (one per delivered record, 5.4 ms each, on the remover's four threads), rename
// 23,406 (the captures' records). No fsync per record or per batch is left.
// Not met here: 40 MB/s in all; under these loads the reading and queueing alone ran at 9-18 MB/s.
// With the next Claude session read while one is queued and a long capture's records built and
// written on up to four threads, on a quiet machine (load 2-4, nothing else running), four runs
// of 3 imports, each beside the build without those two changes (ImportBaseline):
//   Import:          53.9, 48.8, 38.0, 40.1 MB/s in all; queue_MB/s 110.9, 103.7, 82.7, 88.6;
//                    6.1-8.4 s of CPU an import; peak 71-73 MB
//   ImportBaseline:  54.4, 49.6, 46.2, 38.0 MB/s in all; queue_MB/s 62.3, 55.2, 52.3, 46.3
//   ImportAgain:     8.5-25.7 ms
// Each run is slower than the one before on this disk, where every import creates and removes
// 7,760 files in one folder. Goals met in the first runs only: 100 MB/s reading and queueing in
// two of four, 40 MB/s in all in three of four; peak and the second run met in every run.
// Profile of main 7fe15a6 (perf, per thread, one import, release): the main thread (reading
// hand-over, capture, renames, flushes) 0.7 s of CPU, the read-ahead thread 0.8 s, the capture's
// helper threads 0.9 s, the upload pass's thread 1.6 s. Off the CPU in the reading and queueing,
// the main thread waited most on the heap arenas' lock (0.2 s an import), then on the flushes
// (syncfs, the queue folder's fsync, the watermark's fsync: three per capture). Three cuts: the
// summary after each pass keeps each record's header by file identity and reads only new or
// replaced records (it read every waiting record whole each time); each writing thread lays its
// records out in one buffer (and the pass sizes an event's text from its record), which
// took reallocations a record on the shared arenas; the watermark's new text is flushed with
// the records and named after their folder is flushed (fsync 43 calls an import, was 63).
// Side by side with main 7fe15a6 (ImportBaseline), release, not pinned, the machine at loads of
// 6 to 15 from other builds; J = journaled ext4 image (TMPDIR=/tmp/j4mnt), R = root ext4 without
// a journal; queue_MB/s, MB/s in all, CPU s an import, peak MB; main -> new:
//   first two cuts, load 6-8:  J  72.6 -> 80.8, 48.6 -> 52.6, 8.00 -> 7.40, 70.6 -> 65.8
//                              R  74.9 -> 74.2, 32.4 -> 31.6, 8.88 -> 8.30, 71.4 -> 69.3
//                              J  77.1 -> 87.7, 50.8 -> 55.0, 7.28 -> 7.14, 69.8 -> 66.5
//                              R  76.9 -> 105.9, 36.4 -> 50.5, 8.52 -> 6.32, 70.2 -> 68.3
//   all three, load 9-15:      J  42.3 -> 46.5, 40.4 -> 43.7, 4.34 -> 4.10, 68.4 -> 67.7
//                              R  63.4 -> 70.1, 36.4 -> 34.9, 5.38 -> 4.60, 71.3 -> 72.5
//                              J  74.7 -> 96.4, 61.8 -> 73.2, 4.27 -> 4.08, 72.4 -> 67.2
//                              R  68.6 -> 98.2, 35.2 -> 48.8, 4.74 -> 4.99, 72.1 -> 69.4
//   ImportAgain 6.9-27.5 ms. Reading and queueing faster in 7 of 8 pairs, CPU lower in 7 of 8.
// Goals not shown here: no quiet hour came, and one build of this branch ranged from 26 to 106
// queue_MB/s from run to run with the disk shared; 40 MB/s in all met in 6 of 8 runs, peak
// (80 MB) and the second run (1 s) in every run. Tried and left out: 3 or 4 heap arenas (no
// gain, peak 74-88 MB).
// All of it merged with the cheaper Claude transcript assembly, on a quiet machine (load 2-3,
// nothing else running; R the root ext4 without a journal, J a journaled ext4 image), beside the
// build before this stop's changes (ImportBaseline), queue_MB/s and MB/s in all:
//   R  baseline 70.8 / 32.3, this 92.5 / 39.9;   J  baseline 73.2 / 49.4, this 97.6 / 61.4
//   R  baseline 88.4 / 44.2, this 109.1 / 50.0;  J  baseline 77.3 / 54.6, this 135.9 / 96.2
//   this alone, after a sync and a pause:  J 107.8 / 75.4, J 100.0 / 67.1, R 94.3 / 41.3
//   peak 65-71 MB, 4.1-7.6 s of CPU an import, ImportAgain 8.7-10.1 ms.
// Goals not met in every run: 100 MB/s reading and queueing (92-136), 40 MB/s in all
// (39.9-96.2). strace: one syncfs per session, about 34 ms each (20 an import), on the queueing
// thread's path.
// With write-back of each record started as soon as it is written (so the session's syncfs finds
// most of it done), same quiet machine, seven runs, each beside the build before it (baseline):
//   J  baseline 112.2 / 76.1, this 123.4 / 80.7;   R  baseline 102.1 / 49.9, this 137.3 / 58.3
//   J  baseline 103.3 / 75.3, this 145.1 / 85.9;   R  baseline 102.9 / 46.5, this 128.6 / 52.3
//   R  baseline 113.2 / 52.5, this 119.4 / 42.9;   J  baseline 131.5 / 87.0, this 151.1 / 91.6
//   R  baseline 104.9 / 49.2, this 130.4 / 55.2
//   peak 65-70 MB, ImportAgain 8.7-10.1 ms. Goals met in every run: 100 MB/s reading and
//   queueing (119-151), 40 MB/s in all (42.9-91.6, the least margin on the root file system,
//   where runs right after runs allocate inodes past recently freed ones), peak, second run.
// Delivery off the removal path: delivered records removed on eight background threads, a few
// at a time, by name in their folder's open descriptor, no longer waited for before the next
// batch goes out (only before a sweep ends: a sweep skips records handed over for removal, and
// the pass waits for all of them before it returns); the next batch laid out while one is in
// flight; a sweep's records read on up to four threads, each opened by name in its folder.
// Root ext4 mounted with online discard (an unlink of a synced record: 1.5-2.6 ms alone, 5 ms
// under strace at this load), release, not pinned, the machine at loads of 20 to 30 from seven
// other engineers' builds; beside main 2370e47 (ImportBaseline) and ccusage 17.2.1 (Ccusage) in
// one run each; 200 MB, 7,760 turns; seconds an import (all / queue_s / delivered_s):
//                 ccusage   main                   this
//   run 1          7.64     11.05 / 5.16 / 10.95   7.38 / 5.50 / 7.28  first cut (*)
//   run 2          7.64      8.30 / 4.28 / 8.15    6.20 / 5.42 / 6.04  16 removal threads
//   run 3          8.17     10.87 / 5.62 / 10.74   7.29 / 6.31 / 7.09  16 removal threads
//   run 4          8.99     10.28 / 5.28 / 10.15   7.73 / 6.70 / 7.53  as committed
//   run 5          4.58      7.34 / 3.61 / 7.25    4.40 / 4.04 / 4.24  as committed
//   (*) removals not waited for before a batch, but still before each sweep; 16 threads; the
//   sweep's records read on one thread; run separately from main's, a minute later.
//   x_ccusage: main 0.62-0.92, this 1.04-1.23; this over main 0.60-0.75. deleted_s (last answer
//   to exit) 0.09-0.20 s for both; peak 68-73 MB (goal 80); cpu_s 3.6-4.4 for both;
//   ImportAgain 16.5-44 ms.
// Delivery now ends 0.2-1.2 s after the last session is queued (main: 3.6-5.8 s); what is left
// is the reading and queueing itself, which at these loads took 4.0-6.7 s (0.9 s on a quiet
// machine) and ran slower beside delivery that keeps pace with it. Removal threads 1, 4, 8, 16
// side by side: 1 left 5.1 s of removals after the last answer (12.2 s in all); 4 and 8 within
// noise of each other (4.8-7.6 s); 16 slowed the captures (queue_s 5.4 against 4.2 with 4).
// Sink (the old one): the batch server alone took 176-307 MB/s of batch bodies (6,800-11,900
// events/s); the import sends its 200-odd MB of bodies in 4-8 s (25-55 MB/s). Goals not met
// at these loads: 3 times ccusage (1.0-1.2 times); met: peak, second run under 0.1 s.
// Where the reading and queueing went next (release; perf, strace -f -c -w, timers around each
// step of one session): each session was read on the read-ahead thread (about 40 ms), then on
// the main thread built (5 ms), written to temp files (about 30 ms on four threads) and committed
// (syncfs, renames, folder flush: about 25 ms) before the next one began; delivery read each
// sweep of 1,000 records (about 65 ms) before sending it (about 110 ms, the sink's pace). Most of
// the writing's CPU waits for the queue folder's lock: file creation, the commits' renames and
// the removals of delivered records all take it. The first syncfs of a run also flushed the
// generated corpus (0.3-0.4 s): each import now starts after a sync.
// Tried and not kept: each session committed on a helper thread while the next is captured, and
// the next sweep read while one is sent. Loads 3-7, beside the build before it: one run 1.42 s
// against 1.72 s (x_ccusage 3.39), another 1.56 s against 1.45 s (2.03), nine pairs one after the
// other equal (medians 1.62 / 1.61 s), 0.7 s more CPU an import: the lock gives the overlap back.
// At this stop's end, load 4-6: Ccusage 3.44 s, Import 1.38-1.47 s, x_ccusage 2.3-2.5; queue_s
// 1.19-1.27 s, delivery ending 0.15 s after it, peak 64-68 MB, ImportAgain under 10 ms.
// Then: records written as unnamed files (O_TMPFILE) and linked in at the commit, which takes
// creation off the folder's lock; with that, the overlaps above pay. A session's first capture no
// longer flushes an empty watermark before its records (15-25 ms a session on the queueing
// thread). Four heap arenas (with two, a fifth of the CPU waited on allocation locks). A full
// batch laid out on four threads. 32 removal threads, more joining at the end of a pass. The
// sink (below) was the delivery's pace at 12,600 events/s; it reads a body in one buffer and only
// the ids, and takes 85,000-88,000 events/s (2.2 GB/s). Quiet machine (load 1-4), beside main
// b0bd16f (ImportBaseline, with the new sink too), three runs of three imports:
//   Ccusage 2.83-2.89 s
//   main:  Import 1.09-1.14 s (x_ccusage 2.50-2.62), queue_s 0.99-1.03, peak 61-63 MB
//   this:  Import 0.87-0.93 s (x_ccusage 3.06-3.29), queue_s 0.71-0.77, delivered_s 0.75-0.83,
//          deleted_s 0.10-0.12, peak 73-75 MB, 3.2-3.3 s of CPU; ImportAgain 2.1-2.3 ms
// Beside four busy processes the peak then reached 76-85 MB. Blocks of 1 MiB or more mapped on
// their own, and freed heap memory given back after a session's commit above 60 MB resident,
// brought it to 64-68 MB there. Then, load 2-10 (Sink 87,000-112,000 events/s):
//   Ccusage 2.82-2.88 s
//   main:  Import 1.05-1.07 s (x_ccusage 2.63-2.69), peak 53-61 MB, 3.4-3.6 s of CPU
//   this:  Import 0.90-0.92 s (x_ccusage 3.07-3.15), queue_s 0.75-0.77, delivered_s 0.80-0.82,
//          deleted_s 0.08-0.10, peak 62-63 MB, 3.3 s of CPU; ImportAgain 2.2-2.9 ms
// What is left is the disk: a removal frees the record's blocks with an online discard that
// the disk takes one at a time (about 0.1 ms each, 11,000-14,000 a second at most on 4-16
// threads, 7,400 on one), so 7,760 removals take 0.6-0.9 s however they are spread, beside
// 200 MB of records written. The last of them end 0.1 s after the last answer. Inode
// allocation also scans past inodes freed in the last 30 seconds on an ext4 without a journal
// (18% of the CPU in one profile), which does not happen on a journaled one.
// A hook's capture now flushes each record and its folder, and an import batch keeps its syncfs
// only from 64 files on a local disk file system: the import is unchanged. On another 8-core
// machine (2.1 GHz, idle), main 209c33e as ImportBaseline, two runs of three imports:
//   main:  Import 1.73-1.77 s, queue_s 1.19-1.21, delivered_s 1.69-1.73, peak 74-75 MB, 6.8-6.9 s of CPU
//   this:  Import 1.68-1.77 s, queue_s 1.13-1.22, delivered_s 1.64-1.74, peak 72-74 MB, 6.7-6.9 s of CPU

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <simdjson.h>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "claude_gen.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "support/batch_sink.hpp"
#include "support/bench_main.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr int kSessions = 20;
constexpr std::size_t kSessionBytes = 10u << 20;
constexpr const char* kPrincipal = "0f8fad5b-d9cb-469f-a165-70867728950e";

fs::path bench_dir() { return fs::temp_directory_path() / ("torvel-bench-import-" + std::to_string(::getpid())); }

struct Setup {
  torvel::bench::BatchServer server;
  fs::path home;
  fs::path state;
  std::vector<std::string> files;
  std::size_t bytes = 0;
  std::size_t largest = 0;
  std::size_t turns = 0;

  Setup() {
    home = bench_dir() / "home";
    state = bench_dir() / "state";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TORVEL_DESKTOP_STATE_DIR", state.c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
    const fs::path project = home / ".claude" / "projects" / "-home-dev-project";
    fs::create_directories(project);
    for (int i = 0; i < kSessions; ++i) {
      const std::string id = bench_claude::uuid(static_cast<std::size_t>(i), 0x5e55);
      std::string text;
      turns += bench_claude::generate(text, kSessionBytes, id);
      const fs::path file = project / (id + ".jsonl");
      torvel::base::write_file(file, text);
      files.push_back(file.string());
      bytes += text.size();
      largest = std::max(largest, text.size());
    }
  }

  // A fresh state folder: Claude Code connected to the server, the server signed in.
  void reset_state() {
    std::error_code ec;
    fs::remove_all(state, ec);
    fs::create_directories(state);
    namespace ca = torvel::coding_agents;
    ca::IntegrationState integration;
    ca::AgentState claude;
    claude.agent_name = "Claude Code on bench";
    claude.capture_content = true;
    claude.hook_version = 3;
    claude.binding = ca::InstallationBinding{"bench", server.url(), *torvel::base::Uuid::parse(kPrincipal)};
    integration.agents.emplace("claude", claude);
    ca::write_integration_state(integration);
    const torvel::base::Json claims{{"sub", kPrincipal}, {"exp", 4102444800}};
    const std::string token = "h." +
                              torvel::base::base64_encode(claims.dump(), torvel::base::Base64Alphabet::kUrlSafe,
                                                          torvel::base::Base64Padding::kUnpadded) +
                              ".s";
    const torvel::base::Json servers{{"clusters", {{"bench", {{"url", server.url()}, {"token", token}}}}}};
    torvel::base::write_file(state / "servers.json", servers.dump());
    server.forget();
    // What earlier work left unwritten (the corpus, the run before) is not this run's to flush.
    ::sync();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

struct ImportRun {
  std::chrono::steady_clock::time_point start;
  bool ok = false;
  double wall_s = 0;
  double queued_s = 0;  // until the progress line reads every session
  double peak_mb = 0;
  double cpu_s = 0;  // user and system time of the child
  std::string last_line;
};

// An earlier build to run beside this one (TORVEL_IMPORT_BASELINE=<its torvel-desktop>).
const char* baseline_exe() {
  const char* exe = std::getenv("TORVEL_IMPORT_BASELINE");
  return exe != nullptr && *exe != '\0' ? exe : nullptr;
}

// Runs `agents import`, following its progress line on standard error.
ImportRun run_import(const char* exe = TORVEL_EXE) {
  ImportRun run;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  char* argv[] = {const_cast<char*>(exe), const_cast<char*>("agents"), const_cast<char*>("import"), nullptr};
  const auto start = std::chrono::steady_clock::now();
  run.start = start;
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, exe, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return run;
  }

  const std::regex progress(R"((\d+) of (\d+) session\(s\) read)");
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    const auto cr = text.rfind('\r');
    if (cr == std::string::npos) continue;
    std::smatch m;
    const std::string line = text.substr(cr);
    if (run.queued_s == 0 && std::regex_search(line, m, progress) && m[1] == m[2] && m[2] != "0") {
      run.queued_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  run.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  run.last_line = text.substr(text.rfind('\r') == std::string::npos ? 0 : text.rfind('\r') + 1);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!run.ok) std::fprintf(stderr, "agents import failed: %s\n", text.c_str());
  return run;
}

// Sums over the iterations of an import benchmark.
struct ImportTotals {
  double queued_s = 0, delivered_s = 0, wall_s = 0, peak_mb = 0, cpu_s = 0;
  void add(const ImportRun& r, double delivered) {
    queued_s += r.queued_s;
    delivered_s += delivered;
    wall_s += r.wall_s;
    peak_mb = std::max(peak_mb, r.peak_mb);
    cpu_s += r.cpu_s;
  }
};

// ccusage's time on the same home, when the Ccusage benchmark ran before.
double ccusage_s = 0;

void report(benchmark::State& state, const ImportRun& r, const ImportTotals& t, bool beside_ccusage = true) {
  const Setup& s = setup();
  const double mb = static_cast<double>(s.bytes) / (1 << 20);
  const double n = static_cast<double>(state.iterations());
  state.counters["MB/s"] = benchmark::Counter(mb * n, benchmark::Counter::kIsRate);
  if (t.queued_s > 0) {
    state.counters["queue_MB/s"] = mb * n / t.queued_s;
    state.counters["queue_s"] = t.queued_s / n;
  }
  if (t.delivered_s > 0) {
    state.counters["delivered_s"] = t.delivered_s / n;
    state.counters["deleted_s"] = (t.wall_s - t.delivered_s) / n;
  }
  if (beside_ccusage && ccusage_s > 0 && t.wall_s > 0) state.counters["x_ccusage"] = ccusage_s / (t.wall_s / n);
  state.counters["peak_MB"] = t.peak_mb;
  state.counters["cpu_s"] = t.cpu_s / n;
  state.counters["peak_goal_MB"] = 3.0 * static_cast<double>(s.largest) / (1 << 20) + 50;
  state.SetLabel(r.last_line);
}

void import_with(benchmark::State& state, const char* exe) {
  Setup& s = setup();
  ImportRun last;
  ImportTotals totals;
  for (auto _ : state) {
    state.PauseTiming();
    s.reset_state();
    state.ResumeTiming();
    last = run_import(exe);
    if (!last.ok) {
      state.SkipWithError("agents import failed");
      return;
    }
    state.PauseTiming();
    if (s.server.accepted() != s.turns) {
      state.SkipWithError(("the server took " + std::to_string(s.server.accepted()) + " of " +
                           std::to_string(s.turns) + " turns").c_str());
      return;
    }
    totals.add(last, std::chrono::duration<double>(s.server.last_accept() - last.start).count());
    state.ResumeTiming();
  }
  report(state, last, totals);
}

void Import(benchmark::State& state) { import_with(state, TORVEL_EXE); }

// The same with the baseline build, when one is named.
void ImportBaseline(benchmark::State& state) {
  if (baseline_exe() == nullptr) {
    state.SkipWithError("TORVEL_IMPORT_BASELINE names no build to compare with");
    return;
  }
  import_with(state, baseline_exe());
}

void ImportAgain(benchmark::State& state) {
  Setup& s = setup();
  s.reset_state();
  if (!run_import().ok) {
    state.SkipWithError("the first agents import failed");
    return;
  }
  ImportRun last;
  ImportTotals totals;
  for (auto _ : state) {
    last = run_import();
    if (!last.ok) {
      state.SkipWithError("agents import failed");
      return;
    }
    totals.add(last, 0);
  }
  report(state, last, totals, false);
}

// The ccusage program: TORVEL_CCUSAGE, else `ccusage` on PATH; empty when neither is there.
std::string ccusage_program() {
  if (const char* named = std::getenv("TORVEL_CCUSAGE"); named != nullptr && *named != '\0') {
    return ::access(named, X_OK) == 0 ? named : "";
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / "ccusage";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
  }
  return "";
}

// Runs `argv` with its output to /dev/null; true when it exits 0.
bool run_quietly(std::vector<char*> argv) {
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Ccusage(benchmark::State& state) {
  std::string program = ccusage_program();
  if (program.empty()) {
    state.SkipWithError("no ccusage: set TORVEL_CCUSAGE or put it on PATH");
    return;
  }
  Setup& s = setup();
  std::vector<char*> argv{program.data(), const_cast<char*>("daily"), const_cast<char*>("--offline"),
                          const_cast<char*>("--json")};
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!run_quietly(argv)) {
      state.SkipWithError("ccusage failed");
      return;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ccusage_s = total / static_cast<double>(state.iterations());
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(s.bytes) / (1 << 20) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// The batch server alone: batches of 100 events of the corpus's average turn size, sent one
// after the other over one kept-alive connection, as the import sends them.
void Sink(benchmark::State& state) {
  Setup& s = setup();
  const std::size_t event_bytes = s.bytes / std::max<std::size_t>(s.turns, 1);
  const std::string filler(event_bytes, 'x');
  asio::io_context io;
  tcp::socket socket(io);
  const std::string url = s.server.url();
  const auto port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  std::size_t sent = 0, events = 0, batch_no = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = "{\n  \"events\": [";
    for (int i = 0; i < 100; ++i) {
      body += i == 0 ? "\n    " : ",\n    ";
      body += R"({"event_id": ")" + bench_claude::uuid(batch_no * 100 + static_cast<std::size_t>(i), 0x51c4) +
              R"(", "text": ")" + filler + "\"}";
    }
    body += "\n  ]\n}";
    ++batch_no;
    http::request<http::string_body> req{http::verb::post, torvel::bench::kBatchRoute, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json; charset=utf-8");
    req.body() = std::move(body);
    req.prepare_payload();
    state.ResumeTiming();
    http::write(socket, req);
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    if (res.result() != http::status::ok) {
      state.SkipWithError("the server refused a batch");
      return;
    }
    sent += req.body().size();
    events += 100;
  }
  s.server.forget();
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(sent) / (1 << 20), benchmark::Counter::kIsRate);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}

void Cat(benchmark::State& state) {
  Setup& s = setup();
  std::vector<char*> argv{const_cast<char*>("cat")};
  for (auto& f : s.files) argv.push_back(f.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(s.bytes) / (1 << 20) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(Ccusage)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Sink)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ImportBaseline)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Import)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ImportAgain)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Cat)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return torvel::bench::run_benchmarks(argc, argv, bench_dir()); }
