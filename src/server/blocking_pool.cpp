#include "server/blocking_pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace torvel::server {

void run_blocking(std::function<void()> task) {
  // Never destroyed: tasks may still be queued while the process exits.
  static auto* pool = new boost::asio::thread_pool(4);
  boost::asio::post(*pool, std::move(task));
}

}  // namespace torvel::server
