#pragma once
// A channel's capture pump as its uplink's item source. The capture queue's
// wake-up rings an asynchronous bell, so the uplink waits for audio without
// holding a thread; an item formed while checking is kept until taken, so a
// wait given up loses nothing.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "client/translator/capture_pump.hpp"
#include "client/translator/channel_connection.hpp"
#include "common/watch.hpp"

namespace tsr {

class PumpItemSource final : public UplinkItemSource {
  public:
    // `tracker`: the pass's push-to-talk record (none on "cable" and for the
    // continuous microphone).
    PumpItemSource(std::shared_ptr<CapturePump> pump, std::shared_ptr<PttCommitTracker> tracker);
    ~PumpItemSource() override;
    PumpItemSource(const PumpItemSource&) = delete;
    PumpItemSource& operator=(const PumpItemSource&) = delete;

    bool item_ready() override;
    boost::asio::awaitable<void> wait_item() override;
    std::optional<UplinkItem> take_item() override;
    bool continuous_microphone() const override { return pump_->continuous_microphone(); }
    void count_dropped_audio() override;
    void set_uses_opus_segments(bool on) override;
    std::optional<SessionInstant> last_captured_at() const override;
    std::pair<std::uint64_t, std::uint64_t> queue_waits() const override;
    void reset_queue_waits() override;

    // A new connection: the stale capture input goes (see
    // `CapturePump::discard_queued_capture`); the number of entries dropped.
    std::uint64_t discard_queued_capture();

  private:
    std::shared_ptr<CapturePump> pump_;
    std::shared_ptr<PttCommitTracker> tracker_;
    std::shared_ptr<WatchSender<std::uint64_t>> bell_;
    mutable std::mutex mu_;  // the pump and the formed item
    std::optional<UplinkItem> formed_;
};

}  // namespace tsr
