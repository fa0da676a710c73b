#pragma once
// A lock for coroutines on the asynchronous runtime: one holder at a time,
// waiters resumed in arrival order, and a waiter suspends instead of blocking
// its worker thread, so it may be held across network round trips.
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tsr {

class AsyncMutex {
  public:
    class Guard {
      public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        void release() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }
        bool owns_lock() const { return m_ != nullptr; }

      private:
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes with the lock held; the handler runs on its own executor.
    template <class CompletionToken>
    auto async_lock(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void()>(
            [this](auto handler) {
                Waiter resume = [h = std::move(handler)]() mutable {
                    auto ex = boost::asio::get_associated_executor(h);
                    boost::asio::post(ex, std::move(h));
                };
                std::unique_lock lock(mu_);
                if (!locked_) {
                    locked_ = true;
                    lock.unlock();
                    resume();
                    return;
                }
                waiters_.push_back(std::move(resume));
            },
            token);
    }

    boost::asio::awaitable<Guard> scoped_lock() {
        co_await async_lock(boost::asio::use_awaitable);
        co_return Guard(this);
    }

    bool try_lock() {
        std::lock_guard lock(mu_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }

    // Whether someone waits for the lock now (for tests that must see a
    // waiter suspended rather than merely late).
    bool has_waiters() {
        std::lock_guard lock(mu_);
        return !waiters_.empty();
    }

    // Hands the lock straight to the first waiter, if any.
    void unlock() {
        std::unique_lock lock(mu_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        Waiter next = std::move(waiters_.front());
        waiters_.pop_front();
        lock.unlock();
        next();
    }

  private:
    using Waiter = std::move_only_function<void()>;
    std::mutex mu_;
    bool locked_ = false;
    std::deque<Waiter> waiters_;
};

}  // namespace tsr
