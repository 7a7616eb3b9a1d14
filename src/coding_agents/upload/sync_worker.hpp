#pragma once
// Running upload passes: one pass on the application's state directory, or a worker thread that
// runs one pass per request and reports each pass's result.

#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "base/channel.hpp"
#include "coding_agents/upload/batch.hpp"
#include "coding_agents/upload/pace.hpp"

namespace torvel::coding_agents {

// One pass over the queue of `coding_agents_state_dir()`.
SyncPassSummary sync_state_dir_queue(SyncPace& pace, bool force);

struct PassRequest {};
// A pass's summary, or its error as text (the message and each cause after ": ").
using PassResult = std::variant<SyncPassSummary, std::string>;

// The handle of an upload worker. Passes run on the worker's own thread, one per request, with a
// pace that carries over from pass to pass. Destroying the handle closes both channels: a pass
// that is running finishes (its result is dropped), and the destructor waits for the thread.
class SyncWorker {
 public:
  SyncWorker(SyncWorker&&) = default;
  SyncWorker& operator=(SyncWorker&&) = delete;
  ~SyncWorker();

  // False once the worker has ended.
  bool request_pass() { return requests_->send(PassRequest{}); }
  base::Channel<PassResult>& pass_results() { return *results_; }

 private:
  friend SyncWorker spawn_sync_worker(bool force);
  SyncWorker() = default;

  std::shared_ptr<base::Channel<PassRequest>> requests_;
  std::shared_ptr<base::Channel<PassResult>> results_;
  std::thread thread_;
};

// Starts the worker; it waits for its first request. With `force`, passes are forced until one
// succeeds.
SyncWorker spawn_sync_worker(bool force);

// The worker thread's loop.
void sync_worker_loop(base::Channel<PassRequest>& requests, base::Channel<PassResult>& results, SyncPace pace,
                      bool force);

}  // namespace torvel::coding_agents
