#pragma once
// An unbounded queue for coroutines: any thread pushes, one coroutine pops
// and suspends while it is empty. The pop is cancellable, so it can race
// other waits (select.hpp). Once closed (explicitly, or when the last
// `AsyncQueueSender` goes) the consumer drains what is left, then gets
// nullopt.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/watch.hpp"

namespace tsr {

template <class T>
class AsyncQueue {
  public:
    void push(T value) {
        std::uint64_t n;
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            items_.push_back(std::move(value));
            n = ++rung_;
        }
        bell_.publish(n);
    }
    void close() {
        std::uint64_t n;
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            closed_ = true;
            n = ++rung_;
        }
        bell_.publish(n);
    }
    std::optional<T> try_pop() {
        std::lock_guard lock(mu_);
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        return v;
    }
    // An item is waiting, or the queue is closed (a pop would not wait).
    bool ready() const {
        std::lock_guard lock(mu_);
        return !items_.empty() || closed_;
    }
    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }
    // Completes once `ready()` holds; cancellable.
    boost::asio::awaitable<void> wait_ready() {
        auto rx = bell_.subscribe();
        while (!ready()) co_await rx.changed();
    }
    boost::asio::awaitable<std::optional<T>> pop() {
        co_await wait_ready();
        co_return try_pop();
    }

  private:
    mutable std::mutex mu_;
    std::deque<T> items_;
    bool closed_ = false;
    std::uint64_t rung_ = 0;
    WatchSender<std::uint64_t> bell_{0};
};

// A sending end that closes the queue when the last copy goes (a dropped
// one-shot tells its waiter that nothing will come).
template <class T>
class AsyncQueueSender {
  public:
    explicit AsyncQueueSender(std::shared_ptr<AsyncQueue<T>> q)
        : q_(std::move(q)), guard_(std::make_shared<Closer>(q_)) {}
    void push(T v) const { q_->push(std::move(v)); }
    const std::shared_ptr<AsyncQueue<T>>& queue() const { return q_; }

  private:
    struct Closer {
        std::shared_ptr<AsyncQueue<T>> q;
        ~Closer() { q->close(); }
    };
    std::shared_ptr<AsyncQueue<T>> q_;
    std::shared_ptr<Closer> guard_;
};

}  // namespace tsr
