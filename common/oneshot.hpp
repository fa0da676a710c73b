/*
 * Passes one result from a `Sender` to a coroutine in `wait` through a slot that both share.
 * Whichever side comes first leaves its part under the mutex: the sender its value, or the waiter
 * its handler. The other side then finds it and completes the hand-over. The slot holds a single
 * handler, so one coroutine may wait on it.
 */
#pragma once
// One value handed from any thread to one waiting coroutine, which suspends
// instead of blocking its worker. A sender dropped without a value gives the
// waiter "cancelled" (a job that the pool discarded, a window thread that
// stopped).
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/result.hpp"

namespace tsr {

inline constexpr std::string_view kOneshotCancelled = "cancelled";

template <class T>
class Oneshot {
  public:
    using Value = tsr::Result<T>;

    class Sender {
      public:
        explicit Sender(std::shared_ptr<Oneshot> s) : s_(std::move(s)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        // `s_` is null after a send or a move, so only a sender that still owes a value reports
        // the cancellation.
        ~Sender() {
            if (s_) s_->complete(std::unexpected(std::string(kOneshotCancelled)));
        }
        void send(Value v) {
            // Emptying `s_` first makes a second send do nothing and keeps the destructor from
            // completing the slot again.
            if (auto s = std::exchange(s_, nullptr)) s->complete(std::move(v));
        }

      private:
        std::shared_ptr<Oneshot> s_;
    };

    static std::pair<Sender, std::shared_ptr<Oneshot>> make() {
        auto s = std::make_shared<Oneshot>();
        return {Sender(s), s};
    }

    // Resumes on the awaiting coroutine's executor once the value is there.
    boost::asio::awaitable<Value> wait() {
        co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Value)>(
            [this](auto handler) {
                std::unique_lock lock(mu_);
                if (value_) {
                    Value v = std::move(*value_);
                    lock.unlock();
                    deliver(std::move(handler), std::move(v));
                    return;
                }
                // Stored under the same lock that found no value, so a sender cannot complete
                // between the check and the store and leave the waiter asleep.
                waiter_ = [this, h = std::move(handler)](Value v) mutable { deliver(std::move(h), std::move(v)); };
            },
            boost::asio::use_awaitable);
    }

  private:
    template <class H>
    static void deliver(H handler, Value v) {
        auto ex = boost::asio::get_associated_executor(handler);
        // Posted, not called directly, so the coroutine does not resume inside the sender's call
        // or on its thread by accident of timing.
        boost::asio::post(ex, [h = std::move(handler), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
    }

    void complete(Value v) {
        std::unique_lock lock(mu_);
        if (waiter_) {
            // The handler is taken out and the lock released before the call, so no foreign code
            // runs under the mutex. A moved-from function has an unspecified state, hence the
            // explicit reset.
            auto w = std::move(waiter_);
            waiter_ = nullptr;
            lock.unlock();
            w(std::move(v));
            return;
        }
        value_ = std::move(v);
    }

    std::mutex mu_;
    std::optional<Value> value_;
    std::move_only_function<void(Value)> waiter_;
};

}  // namespace tsr
