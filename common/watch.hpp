#pragma once
// A latest-value channel: one sender holds the current value; publishing
// replaces it and wakes every receiver. A receiver reads the current value
// (marking it seen) or waits, suspended, until a newer one is published or
// the sender is gone. Waits honour per-operation cancellation, so they can
// race other waits (see select.hpp).
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tsr {

namespace detail {

template <class T>
struct WatchShared {
    using Complete = std::move_only_function<void(boost::system::error_code, bool)>;
    struct Waiter {
        std::uint64_t id;
        Complete complete;
    };

    explicit WatchShared(T initial) : value(std::move(initial)) {}

    // Completes every waiter with `changed` outside the lock.
    void wake_all(bool changed, std::unique_lock<std::mutex>& lock) {
        std::list<Waiter> woken;
        woken.swap(waiters);
        lock.unlock();
        for (auto& w : woken) w.complete(boost::system::error_code{}, changed);
    }

    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::uint64_t next_waiter = 0;
    std::list<Waiter> waiters;
};

}  // namespace detail

template <class T>
class WatchReceiver {
  public:
    WatchReceiver() = default;

    // A copy of the current value; it counts as seen from now on.
    T borrow_and_update() {
        std::lock_guard lock(shared_->mu);
        seen_ = shared_->version;
        return shared_->value;
    }

    // A value newer than the last one seen, or the sender is gone.
    bool has_changed() const {
        std::lock_guard lock(shared_->mu);
        return shared_->version != seen_ || shared_->closed;
    }

    // A value newer than the last one seen.
    bool has_newer() const {
        std::lock_guard lock(shared_->mu);
        return shared_->version != seen_;
    }

    // Completes with true once a value newer than the last one seen is
    // published, false once the sender is gone with nothing newer.
    template <class CompletionToken>
    auto async_changed(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, bool)>(
            [shared = shared_, seen = seen_](auto handler) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
                typename detail::WatchShared<T>::Complete complete =
                    [h = std::move(handler), w = std::move(work)](boost::system::error_code ec, bool changed) mutable {
                        auto ex = w.get_executor();
                        boost::asio::post(ex, [h = std::move(h), ec, changed]() mutable { std::move(h)(ec, changed); });
                        w.reset();
                    };
                std::unique_lock lock(shared->mu);
                if (shared->version != seen || shared->closed) {
                    const bool changed = shared->version != seen;
                    lock.unlock();
                    complete(boost::system::error_code{}, changed);
                    return;
                }
                const std::uint64_t id = shared->next_waiter++;
                shared->waiters.push_back({id, std::move(complete)});
                lock.unlock();
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr(shared), id](boost::asio::cancellation_type) {
                        auto s = weak.lock();
                        if (!s) return;
                        std::unique_lock lock(s->mu);
                        for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
                            if (it->id != id) continue;
                            auto done = std::move(it->complete);
                            s->waiters.erase(it);
                            lock.unlock();
                            done(boost::asio::error::operation_aborted, false);
                            return;
                        }
                    });
                }
            },
            token);
    }

    // As `async_changed`, for coroutines.
    boost::asio::awaitable<bool> changed() { co_return co_await async_changed(boost::asio::use_awaitable); }

  private:
    template <class U>
    friend class WatchSender;
    WatchReceiver(std::shared_ptr<detail::WatchShared<T>> shared, std::uint64_t seen)
        : shared_(std::move(shared)), seen_(seen) {}

    std::shared_ptr<detail::WatchShared<T>> shared_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
  public:
    explicit WatchSender(T initial) : shared_(std::make_shared<detail::WatchShared<T>>(std::move(initial))) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { close(); }

    void publish(T value) {
        std::unique_lock lock(shared_->mu);
        shared_->value = std::move(value);
        ++shared_->version;
        shared_->wake_all(true, lock);
    }

    // Runs `modify` on the value under the lock; only when it returns true
    // does the version rise and the receivers wake.
    template <class F>
    bool publish_if(F&& modify) {
        std::unique_lock lock(shared_->mu);
        if (!modify(shared_->value)) return false;
        ++shared_->version;
        shared_->wake_all(true, lock);
        return true;
    }

    T current() const {
        std::lock_guard lock(shared_->mu);
        return shared_->value;
    }

    // A receiver for which the value published so far counts as seen.
    WatchReceiver<T> subscribe() const {
        std::lock_guard lock(shared_->mu);
        return WatchReceiver<T>(shared_, shared_->version);
    }

  private:
    void close() {
        if (!shared_) return;
        std::unique_lock lock(shared_->mu);
        shared_->closed = true;
        shared_->wake_all(false, lock);
    }

    std::shared_ptr<detail::WatchShared<T>> shared_;
};

}  // namespace tsr
