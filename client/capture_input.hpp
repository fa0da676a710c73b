#pragma once
// A capture device opened for one translation channel: its blocks go through
// the channel's sink onto its queue, its stream errors become discontinuities
// and, with an event context, one error event.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/capture.hpp"
#include "client/speech_player.hpp"

namespace tsr {

// The microphone's figures for the push-to-talk poller, which swaps both
// with 0 at key press and release.
struct CaptureStats {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint32_t> peak{0};
};

// Where a channel's failures are reported to the user, the code its error
// event begins with and what the player calls the stream ("麦克风").
struct CaptureEventContext {
    std::shared_ptr<ErrorEventSink> events;
    std::string source;
    std::string code = "MIC_CAPTURE_FAILED";
    std::string stream = "麦克风";
};

// The captures of one pass that still deliver. A session whose every
// capture has failed (the sound server gone, every device unplugged) has
// nothing left to translate: it is ended with a message, not left looking
// as if it ran. Counting starts once the pass has opened all it opens.
class CaptureLoss {
  public:
    CaptureLoss(std::shared_ptr<ErrorEventSink> events, std::shared_ptr<SessionEnd> end)
        : events_(std::move(events)), end_(std::move(end)) {}
    void opened();
    // A capture failed for good; called once per capture.
    void lost();
    // Every capture is open: from now on the last loss ends the session.
    void arm();

  private:
    void end_if_all_lost(std::unique_lock<std::mutex>& lock);
    std::shared_ptr<ErrorEventSink> events_;
    std::shared_ptr<SessionEnd> end_;
    std::mutex mu_;
    int opened_ = 0;
    int lost_ = 0;
    bool armed_ = false;
    bool ended_ = false;
};

struct CaptureForward {
    std::shared_ptr<CaptureSink> sink;
    std::shared_ptr<CaptureQueue> queue;
    bool evict_oldest = false;
    std::shared_ptr<CaptureStats> stats;
};
// The data callback of a capture stream; `now` is the callback's instant.
void forward_capture_block(CaptureForward& state, const platform::audio::Block& block,
                           const platform::audio::StreamTiming& timing, Instant now);

struct CaptureErrorState {
    std::optional<CaptureEventContext> context;
    std::string channel;
    std::string log_id;  // the log's storage id; empty writes no log lines
    std::shared_ptr<CaptureSink> sink;
    std::shared_ptr<CaptureLoss> loss;
    bool discontinuity_reported = false;
    bool error_reported = false;
};
void on_capture_stream_error(CaptureErrorState& state, const platform::audio::StreamError& error);

struct CaptureInputOptions {
    std::string endpoint_id;  // the form of AudioDevice::endpoint_id
    std::shared_ptr<CaptureQueue> queue;
    bool evict_oldest = false;
    std::shared_ptr<CaptureSink> sink;
    std::string channel;  // "me" or "cable"
    std::optional<CaptureEventContext> context;
    std::string log_id;
    std::shared_ptr<CaptureStats> stats;
    std::shared_ptr<CaptureLoss> loss;
};
// A started stream that runs until it is dropped, or the user's message.
Fallible<platform::audio::StreamPtr> open_capture_input(platform::audio::Host& host,
                                                        platform::audio::StreamHost& streams,
                                                        CaptureInputOptions options);

}  // namespace tsr
