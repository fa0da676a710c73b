#pragma once
// A bounded first-in first-out channel for many producers and one consumer.
// `try_send` never blocks (audio and network threads use it); `send` waits for
// room. After `close`, sends fail and `recv` drains what is left, then gives
// nullopt.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace tsr {

template <class T>
class BoundedChannel {
  public:
    explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {}

    // false when full or closed; the value is then dropped.
    bool try_send(T value) {
        {
            std::lock_guard lock(mu_);
            if (closed_ || items_.size() >= capacity_) return false;
            items_.push_back(std::move(value));
        }
        not_empty_.notify_one();
        return true;
    }

    // Waits for room; false when the channel is or becomes closed.
    bool send(T value) {
        {
            std::unique_lock lock(mu_);
            not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
            if (closed_) return false;
            items_.push_back(std::move(value));
        }
        not_empty_.notify_one();
        return true;
    }

    std::optional<T> recv() {
        std::unique_lock lock(mu_);
        not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        return pop_locked(lock);
    }

    std::optional<T> recv_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
        return pop_locked(lock);
    }

    std::optional<T> try_recv() {
        std::unique_lock lock(mu_);
        return pop_locked(lock);
    }

    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        not_empty_.notify_all();
        not_full_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }

    std::size_t capacity() const { return capacity_; }

  private:
    std::optional<T> pop_locked(std::unique_lock<std::mutex>& lock) {
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        not_full_.notify_one();
        return v;
    }

    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable not_empty_, not_full_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace tsr
