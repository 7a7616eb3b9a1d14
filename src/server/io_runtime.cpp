#include "server/io_runtime.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace torvel::server {

namespace asio = boost::asio;

namespace detail {
asio::io_context& io_context(IoRuntime& runtime);
asio::io_context& next_lane(IoRuntime& runtime);
void on_runtime_shutdown(IoRuntime& runtime, std::function<void()> hook);
}  // namespace detail

// One I/O context per thread ("lane"): a connection lives on one lane, so its handlers never
// contend with other threads for a shared queue.
struct IoRuntime::Impl {
  struct Lane {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Lane>> lanes;
  std::atomic<unsigned> next{0};
  std::mutex hooks_mutex;
  std::vector<std::function<void()>> shutdown_hooks;

  asio::io_context& pick() { return lanes[next.fetch_add(1, std::memory_order_relaxed) % lanes.size()]->ioc; }
};

IoRuntime::IoRuntime(unsigned threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) impl_->lanes.push_back(std::make_unique<Impl::Lane>());
  for (auto& lane : impl_->lanes) lane->thread = std::thread([l = lane.get()] { l->ioc.run(); });
}

IoRuntime::~IoRuntime() {
  for (auto& lane : impl_->lanes) {
    lane->work.reset();
    lane->ioc.stop();
  }
  for (auto& lane : impl_->lanes) lane->thread.join();
  // Sockets kept beyond the runtime (pooled connections) must close while their context exists.
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(impl_->hooks_mutex);
    hooks.swap(impl_->shutdown_hooks);
  }
  for (auto& hook : hooks) hook();
}

void IoRuntime::post(std::function<void()> task) { asio::post(impl_->pick(), std::move(task)); }

namespace detail {
asio::io_context& io_context(IoRuntime& runtime) { return runtime.impl().lanes.front()->ioc; }
asio::io_context& next_lane(IoRuntime& runtime) { return runtime.impl().pick(); }
void on_runtime_shutdown(IoRuntime& runtime, std::function<void()> hook) {
  std::lock_guard lock(runtime.impl().hooks_mutex);
  runtime.impl().shutdown_hooks.push_back(std::move(hook));
}
}  // namespace detail

}  // namespace torvel::server
