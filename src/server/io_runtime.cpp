#include "server/io_runtime.hpp"

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace torvel::server {

namespace asio = boost::asio;

struct IoRuntime::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::vector<std::thread> threads;
};

IoRuntime::IoRuntime(unsigned threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

IoRuntime::~IoRuntime() {
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
}

void IoRuntime::post(std::function<void()> task) { asio::post(impl_->ioc, std::move(task)); }

namespace detail {
asio::io_context& io_context(IoRuntime& runtime) { return runtime.impl().ioc; }
}  // namespace detail

}  // namespace torvel::server
