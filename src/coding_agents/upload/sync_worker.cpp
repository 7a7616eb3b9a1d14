/*
 * Turns each request on one channel into one upload pass and one result on the other, until either
 * channel closes.
 */
#include "coding_agents/upload/sync_worker.hpp"

#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/upload/sync.hpp"

namespace torvel::coding_agents {

SyncPassSummary sync_state_dir_queue(SyncPace& pace, bool force) {
  return run_sync_pass(coding_agents_state_dir(), pace, force);
}

void sync_worker_loop(base::Channel<PassRequest>& requests, base::Channel<PassResult>& results, SyncPace pace,
                      bool force) {
  while (requests.recv()) {
    PassResult result;
    try {
      result = sync_state_dir_queue(pace, force);
      // Reached only when the pass did not throw, so a failed forced pass leaves the next one
      // forced too.
      force = false;
    } catch (const std::exception& e) {
      result = base::format_exception(e);
    }
    if (!results.send(std::move(result))) return;
  }
}

SyncWorker spawn_sync_worker(bool force) {
  SyncWorker worker;
  worker.requests_ = std::make_shared<base::Channel<PassRequest>>();
  worker.results_ = std::make_shared<base::Channel<PassResult>>();
  worker.thread_ = std::thread([requests = worker.requests_, results = worker.results_, force] {
    sync_worker_loop(*requests, *results, SyncPace{100, 0}, force);
  });
  return worker;
}

SyncWorker::~SyncWorker() {
  // Both channels close before the join, because the worker may be waiting for a request or
  // delivering a result. The null checks cover a moved-from handle.
  if (requests_) requests_->close();
  if (results_) results_->close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace torvel::coding_agents
