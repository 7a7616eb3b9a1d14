#pragma once
// The asynchronous run time: an I/O context served by a few threads.

#include <functional>
#include <memory>

namespace torvel::server {

class IoRuntime {
 public:
  explicit IoRuntime(unsigned threads = 2);
  ~IoRuntime();  // stops the context and joins its threads
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  void post(std::function<void()> task);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvel::server
