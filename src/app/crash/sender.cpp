#include "app/crash/sender.hpp"

#include <ext/stdio_sync_filebuf.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>

#include "app/crash/modules.hpp"
#include "app/crash/record.hpp"
#include "app/crash/scrub.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/uuid.hpp"

namespace torvel::app::crash {
namespace {

std::string event_id() {
  std::string id = base::Uuid::random_v4().to_string();
  std::erase(id, '-');
  return id;
}

void remove_record(const std::filesystem::path& path) {
  try {
    base::remove_file_if_exists(path);
  } catch (const std::exception&) {
  }
}

}  // namespace

void send_crash_records(const CrashSenderSettings& settings, const base::HttpClient& http,
                        const std::atomic<bool>& stop, std::ostream& err) {
  std::map<std::string, std::optional<std::string>> build_ids;
  const BuildIdLookup lookup = [&build_ids](const std::string& path) {
    auto [it, fresh] = build_ids.try_emplace(path);
    if (fresh) it->second = elf_build_id(path);
    return it->second;
  };
  std::vector<std::filesystem::path> records;
  try {
    records = list_crash_records(settings.records_dir);
  } catch (const std::exception& e) {
    err << "torvel: crash reports: " << base::format_exception(e) << "\n";
    return;
  }
  for (const auto& path : records) {
    if (stop.load()) return;
    std::string envelope;
    try {
      const CrashRecord record = parse_crash_record(base::read_file(path));
      base::OrderedJson event = crash_event(record, settings.context, lookup, event_id());
      scrub_crash_event(event, settings.profile_dir, settings.user_name);
      envelope = crash_envelope(event, settings.endpoint);
    } catch (const std::exception& e) {
      err << "torvel: crash report " << path.filename().string() << " cannot be read: " << base::format_exception(e)
          << "\n";
      remove_record(path);
      continue;
    }
    base::HttpRequest request;
    request.method = "POST";
    request.url = settings.endpoint.envelope_url;
    request.header("Content-Type", "application/octet-stream");
    request.body = std::move(envelope);
    try {
      const base::HttpResponse response = http.send(request);
      if (response.status >= 200 && response.status < 300) {
        remove_record(path);
      } else if (response.status >= 400 && response.status < 500) {
        err << "torvel: crash report " << path.filename().string() << " refused with status " << response.status
            << "\n";
        remove_record(path);
      }
      // Any other answer keeps the record for the next start.
    } catch (const std::exception&) {
      return;  // the service is out of reach: the others wait for the next start as well
    }
  }
}

struct CrashSender::Shared {
  CrashSenderSettings settings;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;
};

CrashSender::CrashSender(CrashSenderSettings settings) : shared_(std::make_shared<Shared>()) {
  shared_->settings = std::move(settings);
  // The thread holds the shared state, so that it may outlive a stop that stopped waiting.
  shared_->thread = std::thread([s = shared_] {
    try {
      base::HttpClientOptions options;
      options.timeout = s->settings.timeout;
      options.max_body_bytes = 64 * 1024;
      const base::HttpClient http(options);
      // Standard error as std::cerr writes it, without the standard streams (<iostream>) set up at
      // every start.
      __gnu_cxx::stdio_sync_filebuf<char> standard_error(stderr);
      std::ostream err(&standard_error);
      send_crash_records(s->settings, http, s->stop, err);
    } catch (const std::exception& e) {
      const std::string line = "torvel: crash reports: " + base::format_exception(e) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    std::lock_guard lock(s->mutex);
    s->done = true;
    s->cv.notify_all();
  });
}

CrashSender::~CrashSender() { stop(); }

void CrashSender::stop(std::chrono::milliseconds limit) {
  if (!shared_ || !shared_->thread.joinable()) return;
  shared_->stop.store(true);
  bool done;
  {
    std::unique_lock lock(shared_->mutex);
    done = shared_->cv.wait_for(lock, limit, [this] { return shared_->done; });
  }
  if (done) shared_->thread.join();
  else shared_->thread.detach();
}

}  // namespace torvel::app::crash
