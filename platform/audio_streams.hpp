#pragma once
// Streams of the audio device layer: a render or capture stream opened on a
// device with a format, driven by callbacks on the stream's own thread. The
// data callback gets each interleaved buffer with its timing; the error
// callback gets each stream error, told apart as a discontinuity (a buffer
// under-run or over-run) or any other error.
//
// The PulseAudio backend is audio_streams_linux.cpp; FakeStreams
// (audio_streams_fake.hpp) lets tests drive the callbacks themselves.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio_endpoints.hpp"

namespace tsr::platform::audio {

// The short name the layer shows for a sample format ("I16", "I24", ...).
std::string_view sample_format_name(SampleFormat format);

// One interleaved buffer: `samples` values of `format` at `data` (int16_t,
// uint16_t or float). Render callbacks fill it, capture callbacks read it.
struct Block {
    SampleFormat format = SampleFormat::F32;
    void* data = nullptr;
    std::size_t samples = 0;
};

// When the callback ran and, for capture, when the buffer's first frame was
// captured (never later than the callback).
struct StreamTiming {
    std::chrono::steady_clock::time_point callback{};
    std::chrono::steady_clock::time_point capture{};
};

enum class StreamErrorKind { Discontinuity, Other };
struct StreamError {
    StreamErrorKind kind = StreamErrorKind::Other;
    std::string text;
    std::uint32_t hr = 0;  // the failure's HRESULT; 0 for a discontinuity
};

struct StreamCallbacks {
    std::function<void(Block& block, const StreamTiming& timing)> data;
    std::function<void(const StreamError& error)> error;
    // A render stream whose refill came so late (`gap` after the one before)
    // that its queue had all but run dry lengthened the queue to `queue`
    // (optional; an under-run tells its own lengthening in the error's text).
    std::function<void(std::chrono::milliseconds queue, std::chrono::milliseconds gap)> lengthened;
    // A render queue that played a while without trouble was shortened to `queue` (optional).
    std::function<void(std::chrono::milliseconds queue)> shortened;
};

class Stream {
  public:
    // Closes the stream.
    virtual ~Stream() = default;
    virtual Result<void> start() = 0;
    // Returns once no callback runs any more and none will; never called from
    // a callback.
    virtual void close() = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

class StreamHost {
  public:
    virtual ~StreamHost() = default;
    // A stream on the device in its flow, with the given rate, channel count
    // and sample format; it stays silent until started.
    virtual Result<StreamPtr> open_stream(const DeviceHandle& device, const DeviceFormat& format,
                                          StreamCallbacks callbacks) = 0;
};

// The PulseAudio streams of this process.
StreamHost& system_stream_host();

}  // namespace tsr::platform::audio
