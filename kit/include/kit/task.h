// The asynchronous task runtime: detached tasks and bounded channels between threads.
//
// A task is a function run on a worker thread of its own; nothing joins it. A channel carries
// values from producers to one consumer in order. It holds at most `capacity` values (or, with a
// weight function, values weighing at most `capacity` together, or one heavier value): a
// producer that finds it full waits, so a fast producer cannot make memory grow. `receive`
// waits for the next value and reports the end once the channel is closed and drained.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kit/kit.h"

namespace kit {

// Starts `task` on a worker thread and returns at once. Exceptions that escape the task are
// swallowed: a task reports through its own channels.
[[nodiscard]] Result<void> spawn_task(std::function<void()> task);

template <class T>
class Channel {
 public:
  // What one value counts against the capacity; by default every value counts 1.
  using Weigh = std::size_t (*)(const T&);

  explicit Channel(std::size_t capacity, Weigh weigh = nullptr)
      : capacity_(capacity == 0 ? 1 : capacity), weigh_(weigh) {}

  // Waits while the channel is full (an empty channel always takes a value, however heavy).
  // Returns false when the channel was closed.
  bool send(T value) {
    const std::size_t weight = weigh_ != nullptr ? weigh_(value) : 1;
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || load_ == 0 || load_ + weight <= capacity_; });
    const bool open = !closed_;
    if (open) {
      queue_.emplace_back(std::move(value), weight);
      load_ += weight;
    }
    // Released before notifying, and visibly so for the analyzer's lock tracking.
    lock.unlock();
    if (open) not_empty_.notify_one();
    return open;
  }

  // The next value, or nothing once the channel is closed and empty.
  [[nodiscard]] std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front().first);
    load_ -= queue_.front().second;
    queue_.pop_front();
    // A waiting producer goes on once half the capacity is free, not at every value taken: a
    // stream of small values then costs a wake-up per batch instead of one per value.
    const bool wake = load_ <= capacity_ / 2;
    lock.unlock();
    if (wake) not_full_.notify_all();
    return value;
  }

  // No value is sent after this; values already sent can still be received.
  void close() {
    const std::scoped_lock lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  std::size_t capacity_;
  Weigh weigh_;
  std::size_t load_ = 0;
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<std::pair<T, std::size_t>> queue_;
  bool closed_ = false;
};

// The consuming end of a channel; closing it on destruction lets blocked producers go.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      if (channel_) channel_->close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (channel_) channel_->close();
  }

  [[nodiscard]] std::optional<T> next() { return channel_->receive(); }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

}  // namespace kit
