/*
 * Lets a coroutine wait for items from a capture pump that is otherwise polled. A wake-up from the
 * queue raises the bell's counter, wait_item then tries to form an item, and take_item hands it
 * over. The mutex covers the formed item and the pump's own state, since forming an item takes it
 * out of the pump.
 */
#include "client/translator/pump_source.hpp"

namespace tsr {

using namespace std::chrono_literals;

PumpItemSource::PumpItemSource(std::shared_ptr<CapturePump> pump, std::shared_ptr<PttCommitTracker> tracker)
    : pump_(std::move(pump)),
      tracker_(std::move(tracker)),
      bell_(std::make_shared<WatchSender<std::uint64_t>>(0)) {
    // The listener holds the bell weakly, so a wake-up that comes after the source is gone finds
    // nothing to ring.
    pump_->queue()->set_wake_listener([bell = std::weak_ptr(bell_)] {
        if (auto b = bell.lock()) b->publish(b->current() + 1);
    });
}

PumpItemSource::~PumpItemSource() { pump_->queue()->set_wake_listener(nullptr); }

bool PumpItemSource::item_ready() {
    std::lock_guard lock(mu_);
    if (!formed_) formed_ = pump_->next(0ms);
    return formed_.has_value();
}

boost::asio::awaitable<void> PumpItemSource::wait_item() {
    // Each ring is marked heard before looking, so a chunk queued in between
    // still rings, and one that formed no item (silence, a closed gate) does
    // not wake the wait again at once.
    auto rx = bell_->subscribe();
    for (;;) {
        (void)rx.borrow_and_update();
        if (item_ready()) co_return;
        (void)co_await rx.changed();
    }
}

// The kept item goes first because it left the pump earlier than whatever next would return now.
std::optional<UplinkItem> PumpItemSource::take_item() {
    std::lock_guard lock(mu_);
    if (!formed_) return pump_->next(0ms);
    return std::exchange(formed_, std::nullopt);
}

void PumpItemSource::count_dropped_audio() { pump_->queue()->count_dropped_audio(1); }

void PumpItemSource::set_uses_opus_segments(bool on) {
    std::lock_guard lock(mu_);
    pump_->uses_opus_segments = on;
}

std::optional<SessionInstant> PumpItemSource::last_captured_at() const {
    std::lock_guard lock(mu_);
    return pump_->last_captured_at();
}

std::pair<std::uint64_t, std::uint64_t> PumpItemSource::queue_waits() const {
    std::lock_guard lock(mu_);
    return {pump_->max_queue_wait_ms, pump_->max_pending_wait_ms};
}

void PumpItemSource::reset_queue_waits() {
    std::lock_guard lock(mu_);
    pump_->max_queue_wait_ms = pump_->max_pending_wait_ms = 0;
}

std::uint64_t PumpItemSource::discard_queued_capture() {
    std::lock_guard lock(mu_);
    std::uint64_t dropped = 0;
    // The kept item has already left the pump, so it is counted here: one kept item and three
    // dropped by the pump give 4.
    if (auto item = std::exchange(formed_, std::nullopt)) {
        ++dropped;
        if (std::holds_alternative<uplink::Audio>(*item)) pump_->queue()->count_dropped_audio(1);
    }
    return dropped + pump_->discard_queued_capture(tracker_.get());
}

}  // namespace tsr
