#pragma once
// Streams that tests drive: every opened stream is kept, and the test runs its
// data and error callbacks with buffers and instants of its choosing. Devices
// can refuse to open or start, and U16 streams exist here as on Windows.
#include <map>
#include <mutex>
#include <vector>

#include "platform/audio_streams.hpp"

namespace tsr::platform::audio {

class FakeStreams final : public StreamHost {
  public:
    struct Opened {
        DeviceHandle device;
        DeviceFormat format;
        StreamCallbacks callbacks;
        bool started = false;
        bool closed = false;
    };

    Result<StreamPtr> open_stream(const DeviceHandle& device, const DeviceFormat& format,
                                  StreamCallbacks callbacks) override;

    // Failure hooks, by server name.
    std::map<std::string, Error> open_errors, start_errors;

    // The streams opened so far, oldest first.
    std::size_t count() const;
    Opened snapshot(std::size_t index) const;
    // Runs the render callback on a buffer of `frames` frames and returns it.
    std::vector<float> render_f32(std::size_t index, std::size_t frames);
    std::vector<std::int16_t> render_i16(std::size_t index, std::size_t frames);
    std::vector<std::uint16_t> render_u16(std::size_t index, std::size_t frames);
    // Runs the capture callback on the given interleaved samples; false when
    // the stream is closed or not started.
    bool capture(std::size_t index, Block block, StreamTiming timing);
    bool fail(std::size_t index, StreamError error);

  private:
    friend class FakeStream;
    template <class T>
    std::vector<T> render(std::size_t index, std::size_t frames, SampleFormat format);

    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Opened>> streams_;
};

}  // namespace tsr::platform::audio
