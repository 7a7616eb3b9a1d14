#pragma once
// A multi-producer, multi-consumer queue between threads. Any thread may close it: senders are
// then refused, and receivers get the items already queued before they learn it is closed.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace torvel::base {

enum class RecvStatus { kItem, kTimeout, kClosed };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> item;  // set with kItem
};

template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False (and `item` dropped) when the channel is closed.
  bool send(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Waits for an item; absent once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    return take(lock);
  }

  // Waits at most `timeout` for an item.
  template <class Rep, class Period>
  Received<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  Received<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!ready_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; })) {
      return {RecvStatus::kTimeout, std::nullopt};
    }
    return result(take(lock));
  }

  // Never waits: kTimeout when nothing is queued yet.
  Received<T> try_recv() {
    std::unique_lock lock(mu_);
    if (items_.empty() && !closed_) return {RecvStatus::kTimeout, std::nullopt};
    return result(take(lock));
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }
  static Received<T> result(std::optional<T> item) {
    if (!item) return {RecvStatus::kClosed, std::nullopt};
    return {RecvStatus::kItem, std::move(item)};
  }

  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace torvel::base
