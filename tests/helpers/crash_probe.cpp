// Starts the crash-report client with its records under the given local application-data folder,
// notes two problems as breadcrumbs, then crashes as asked:
//   crash_probe <local-app-data> segv-thread|exception|abort|segv-private [off]
// "off" switches reporting off again before the crash. The exception's message quotes $HOME and
// a bearer token, as a failed request's error can; "segv-private" notes a third problem that
// quotes $HOME, $USER, a bearer token and a URL with a password, and a fourth with $USER inside a
// folder's name, $HOME percent-encoded in a URL and an API key, before it crashes.

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/crash_reports.hpp"
#include "server/problem_log.hpp"

// A real fault at address 0, left out of the sanitizer builds' undefined-behaviour checks so that
// the signal, not the checker, ends the probe.
__attribute__((no_sanitize("undefined"))) void store_to_null() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  torvel::app::CrashReportTarget target;
  target.endpoint = "http://0123456789abcdef0123456789abcdef@127.0.0.1:9/42";
  target.identifier = "com.torvel.oss";
  target.version = "0.22.1";
  target.local_app_data = argv[1];
  torvel::app::switch_crash_reports(true, target);

  torvel::server::ProblemLog problems;
  problems.record("Server check: the server did not answer");
  problems.record("GET /api/me: connection refused");
  if (argc > 3 && std::string(argv[3]) == "off") torvel::app::switch_crash_reports(false, target);

  const std::string mode = argv[2];
  const char* home = std::getenv("HOME");
  if (mode == "segv-private") {
    const char* user = std::getenv("USER");
    problems.record(std::string("Coding agents: Claude Code: failed to write ") + (home ? home : "") +
                    "/.claude/settings.json: Permission denied (os error 13); GET https://" + (user ? user : "") +
                    ":pr0be-Passw0rd@torvel.example/api/me with Authorization: Bearer pr0be-s3cret-t0ken");
    std::string encoded_home;
    for (const char c : std::string(home ? home : ""))
      encoded_home += c == '/' ? std::string("%2F") : std::string(1, c);
    problems.record(std::string("Coding agents: Claude Code: failed to write /srv/") + (user ? user : "") +
                    "-claude/settings.json: Permission denied (os error 13); GET /api/enc/" + encoded_home +
                    "%2Fproj?api_key=pr0be-api-k3y: 404");
    std::thread(store_to_null).join();
  } else if (mode == "segv-thread") {
    std::thread(store_to_null).join();
  } else if (mode == "exception") {
    throw std::runtime_error(std::string("cannot open ") + (home ? home : "") +
                             "/notes.txt: server said Authorization: Bearer abc.DEF-123_xyz");
  } else if (mode == "abort") {
    std::abort();
  }
  return 3;
}
