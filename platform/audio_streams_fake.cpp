/*
 * Streams without a sound server, whose callbacks run on the thread that calls render, capture or
 * fail. Opening a stream adds a shared record to the host's list, and the stream and the host both
 * work on that record: start and close set its flags, and the driving methods check them before
 * calling back. One host lock covers it all, so a callback must not call back into the host or its
 * streams.
 */
#include "platform/audio_streams_fake.hpp"

namespace tsr::platform::audio {

class FakeStream final : public Stream {
  public:
    // Keeps a plain reference to the host, which therefore has to outlive the stream.
    FakeStream(FakeStreams& host, std::shared_ptr<FakeStreams::Opened> opened)
        : host_(host), opened_(std::move(opened)) {}
    ~FakeStream() override { close(); }
    Result<void> start() override {
        std::lock_guard lock(host_.mu_);
        // Closing is final, and it is reported ahead of a start error set for the device.
        if (opened_->closed) return std::unexpected(make_error(kFail, "The stream is closed"));
        if (auto it = host_.start_errors.find(opened_->device.server_name); it != host_.start_errors.end())
            return std::unexpected(it->second);
        opened_->started = true;
        return {};
    }
    // Callbacks run under the host's lock, so none runs once this returns.
    void close() override {
        std::lock_guard lock(host_.mu_);
        // Only the flag changes; the record stays in the host's list, so later streams keep their
        // indices and a snapshot still works.
        opened_->closed = true;
    }

  private:
    FakeStreams& host_;
    std::shared_ptr<FakeStreams::Opened> opened_;
};

Result<StreamPtr> FakeStreams::open_stream(const DeviceHandle& device, const DeviceFormat& format,
                                           StreamCallbacks callbacks) {
    std::lock_guard lock(mu_);
    if (auto it = open_errors.find(device.server_name); it != open_errors.end()) return std::unexpected(it->second);
    // I24 is refused because a Block carries only int16_t, uint16_t or float values.
    if (format.sample == SampleFormat::I24 || format.channels == 0 || format.rate == 0)
        return std::unexpected(make_error(kFail, "Invalid argument"));
    auto opened = std::make_shared<Opened>(Opened{device, format, std::move(callbacks)});
    streams_.push_back(opened);
    return StreamPtr(std::make_unique<FakeStream>(*this, opened));
}

std::size_t FakeStreams::count() const {
    std::lock_guard lock(mu_);
    return streams_.size();
}

FakeStreams::Opened FakeStreams::snapshot(std::size_t index) const {
    std::lock_guard lock(mu_);
    return *streams_.at(index);
}

// Sizes the buffer in samples, so 480 frames of 2 channels make 960 zeroed values for the callback
// to fill. An empty result means that the callback didn't run; an unknown index throws from `at`.
template <class T>
std::vector<T> FakeStreams::render(std::size_t index, std::size_t frames, SampleFormat format) {
    std::lock_guard lock(mu_);
    auto& s = *streams_.at(index);
    std::vector<T> out(frames * s.format.channels);
    if (s.closed || !s.started || s.format.sample != format || !s.callbacks.data) return {};
    Block block{format, out.data(), out.size()};
    StreamTiming timing;
    s.callbacks.data(block, timing);
    return out;
}

std::vector<float> FakeStreams::render_f32(std::size_t i, std::size_t frames) {
    return render<float>(i, frames, SampleFormat::F32);
}
std::vector<std::int16_t> FakeStreams::render_i16(std::size_t i, std::size_t frames) {
    return render<std::int16_t>(i, frames, SampleFormat::I16);
}
std::vector<std::uint16_t> FakeStreams::render_u16(std::size_t i, std::size_t frames) {
    return render<std::uint16_t>(i, frames, SampleFormat::U16);
}

bool FakeStreams::capture(std::size_t index, Block block, StreamTiming timing) {
    std::lock_guard lock(mu_);
    auto& s = *streams_.at(index);
    if (s.closed || !s.started || !s.callbacks.data) return false;
    s.callbacks.data(block, timing);
    return true;
}

// Unlike data, errors also reach a stream that was never started; only closing stops them.
bool FakeStreams::fail(std::size_t index, StreamError error) {
    std::lock_guard lock(mu_);
    auto& s = *streams_.at(index);
    if (s.closed || !s.callbacks.error) return false;
    s.callbacks.error(error);
    return true;
}

}  // namespace tsr::platform::audio
