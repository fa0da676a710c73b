#pragma once
// A capture device opened for one translation channel: its blocks go through
// the channel's sink onto its queue, its stream errors become discontinuities
// and, with an event context, one error event.
#include <atomic>
#include <cstdint>
#include <memory>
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

// Where a channel's failures are reported to the user, and the code its
// error event begins with.
struct CaptureEventContext {
    std::shared_ptr<ErrorEventSink> events;
    std::string source;
    std::string code = "MIC_CAPTURE_FAILED";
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
};
// A started stream that runs until it is dropped, or the user's message.
Fallible<platform::audio::StreamPtr> open_capture_input(platform::audio::Host& host,
                                                        platform::audio::StreamHost& streams,
                                                        CaptureInputOptions options);

}  // namespace tsr
