#pragma once
// A bounded first-in first-out channel for many producers and one consumer.
// `try_send` never blocks (audio and network threads use it); `send` waits for
// room, `send_for` for a while; `try_send_replacing` also never blocks and
// takes the place of a queued value it makes worthless. After `close`, sends
// fail and `recv` drains what is left, then gives nullopt.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tsr {

enum class SendOutcome : std::uint8_t { Sent, Full, Closed };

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

    // Drops the oldest queued value that `superseded` picks, then queues
    // `value` at the end, without waiting: the newest of a kind keeps its
    // place after everything sent before it. false when still full or closed.
    template <class Superseded>
    bool try_send_replacing(T value, Superseded superseded) {
        {
            std::lock_guard lock(mu_);
            if (closed_) return false;
            if (auto old = std::find_if(items_.begin(), items_.end(), superseded); old != items_.end())
                items_.erase(old);
            else if (items_.size() >= capacity_)
                return false;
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

    // Waits up to `timeout` for room; the value is dropped unless sent.
    SendOutcome send_for(T value, std::chrono::milliseconds timeout) {
        {
            std::unique_lock lock(mu_);
            not_full_.wait_for(lock, timeout, [&] { return closed_ || items_.size() < capacity_; });
            if (closed_) return SendOutcome::Closed;
            if (items_.size() >= capacity_) return SendOutcome::Full;
            items_.push_back(std::move(value));
        }
        not_empty_.notify_one();
        return SendOutcome::Sent;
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

// Ends of a channel that closes itself: once every sender is gone the receiver
// drains what is left and then gets nullopt; once the receiver is gone every
// send fails. Senders are copied freely; the receiver only moves.
template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity);

namespace detail {
template <class T>
struct ChannelShared {
    explicit ChannelShared(std::size_t capacity) : channel(capacity) {}
    BoundedChannel<T> channel;
    std::atomic<std::size_t> senders{1};
};
}  // namespace detail

template <class T>
class ChannelSender {
  public:
    ChannelSender() = default;  // not attached: every send fails
    ChannelSender(const ChannelSender& other) : shared_(other.shared_) {
        if (shared_) shared_->senders.fetch_add(1);
    }
    ChannelSender(ChannelSender&& other) noexcept : shared_(std::move(other.shared_)) {}
    ChannelSender& operator=(const ChannelSender& other) {
        if (this != &other) {
            ChannelSender copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    ChannelSender& operator=(ChannelSender&& other) noexcept {
        if (this != &other) {
            release();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~ChannelSender() { release(); }

    bool try_send(T value) const { return shared_ && shared_->channel.try_send(std::move(value)); }
    bool send(T value) const { return shared_ && shared_->channel.send(std::move(value)); }
    template <class Superseded>
    bool try_send_replacing(T value, Superseded superseded) const {
        return shared_ && shared_->channel.try_send_replacing(std::move(value), std::move(superseded));
    }
    SendOutcome send_for(T value, std::chrono::milliseconds timeout) const {
        return shared_ ? shared_->channel.send_for(std::move(value), timeout) : SendOutcome::Closed;
    }
    explicit operator bool() const { return shared_ != nullptr; }
    // Gives up this sender now instead of at destruction.
    void reset() { release(); }

  private:
    friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(std::size_t);
    explicit ChannelSender(std::shared_ptr<detail::ChannelShared<T>> shared) : shared_(std::move(shared)) {}
    void release() {
        if (shared_ && shared_->senders.fetch_sub(1) == 1) shared_->channel.close();
        shared_.reset();
    }
    std::shared_ptr<detail::ChannelShared<T>> shared_;
};

template <class T>
class ChannelReceiver {
  public:
    ChannelReceiver() = default;
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        if (this != &other) {
            release();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { release(); }

    std::optional<T> recv() { return shared_ ? shared_->channel.recv() : std::nullopt; }
    std::optional<T> recv_for(std::chrono::milliseconds timeout) {
        return shared_ ? shared_->channel.recv_for(timeout) : std::nullopt;
    }
    std::optional<T> try_recv() { return shared_ ? shared_->channel.try_recv() : std::nullopt; }
    // Every sender is gone (items may still wait).
    bool closed() const { return !shared_ || shared_->channel.closed(); }
    void reset() { release(); }

  private:
    friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(std::size_t);
    explicit ChannelReceiver(std::shared_ptr<detail::ChannelShared<T>> shared) : shared_(std::move(shared)) {}
    void release() {
        if (shared_) shared_->channel.close();
        shared_.reset();
    }
    std::shared_ptr<detail::ChannelShared<T>> shared_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
    auto shared = std::make_shared<detail::ChannelShared<T>>(capacity);
    return {ChannelSender<T>(shared), ChannelReceiver<T>(shared)};
}

}  // namespace tsr
