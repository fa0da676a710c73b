/*
 * Records one microphone clip at a time and returns it as a WAV file. The public call claims a
 * process-wide busy flag, then picks and checks the device, opens a stream and polls until enough
 * samples have arrived, a stop is asked for or time runs out. Meanwhile the stream's callback
 * downmixes and resamples its blocks into a buffer shared with the polling thread under a mutex.
 * The stream is closed before the buffer is taken, cut to length and encoded.
 */
#include "client/voice_recorder.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "client/audio.hpp"
#include "common/text.hpp"

namespace tsr {

namespace pa = platform::audio;

namespace {

// Held from the claim in record_microphone_clip until BusyRelease runs; stop_voice_recording reads
// it to tell whether there is anything to stop.
std::atomic<bool> g_busy{false};
// Polled by the waiting loop about every 20 ms, so a stop takes effect with that delay.
std::atomic<bool> g_stop{false};

// Shifts the bytes out low end first, so the file is little-endian whatever the host's byte order.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}
// Copies exactly four characters and no terminator; the tag must have at least four.
void put_tag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// Here i counts single samples, not frames. U16 is centred, so 32768 becomes 0. The default branch
// reads floats, which holds only because record refuses formats other than I16, U16 and F32.
std::int32_t sample_i16(const pa::Block& b, std::size_t i) {
    switch (b.format) {
        case pa::SampleFormat::I16: return static_cast<const std::int16_t*>(b.data)[i];
        case pa::SampleFormat::U16: return std::int32_t(static_cast<const std::uint16_t*>(b.data)[i]) - 32768;
        default: {
            float f = static_cast<const float*>(b.data)[i];
            // Clamping lets NaN through, and converting NaN to an integer is undefined, so it
            // becomes silence first.
            if (std::isnan(f)) return 0;
            return std::int32_t(std::clamp(f, -1.0f, 1.0f) * 32767.0f);
        }
    }
}

// Clears both flags on every way out of a recording.
struct BusyRelease {
    // The stop flag goes first. Were busy released first, a new recording could start and have its
    // own stop request wiped by this late clear.
    ~BusyRelease() {
        g_stop.store(false);
        g_busy.store(false, std::memory_order_release);
    }
};

Fallible<Clip> record(pa::Host& host, pa::StreamHost& streams, const std::string& mic_name, float seconds,
                      std::chrono::milliseconds slack) {
    auto inputs = TSR_TRY(list_input_devices(host));
    std::optional<std::size_t> at;
    if (!trim_unicode_white_space(mic_name).empty()) {
        at = find_audio_device_by_name(inputs, mic_name);
    } else {
        // With a blank name the first entry that has a confirmed identity and is neither a virtual
        // cable nor given an audio role is taken.
        for (std::size_t i = 0; i < inputs.size() && !at; ++i) {
            const auto& d = inputs[i];
            if (!d.identity_error && !d.is_vb_cable && !d.audio_role) at = i;
        }
    }
    if (!at) return std::unexpected(std::string("找不到麦克风：请选择你实际说话的设备。"));
    const AudioDevice& entry = inputs[*at];
    // A device found by name has not been through the filter above, so the same conditions are
    // tested here, each with its own message.
    if (entry.identity_error) return std::unexpected(std::string("无法确认所选音频设备的身份，请刷新设备后重试。"));
    if (entry.is_vb_cable || entry.audio_role)
        return std::unexpected(std::string("麦克风不能选择虚拟音频端点：请选择你实际说话的设备。"));
    auto device = TSR_TRY(resolve_selected_device(host, entry.name));
    if (!device.default_format) return std::unexpected("读取麦克风配置失败：" + layer_failure("voice-recorder", device.default_format.error()));
    pa::DeviceFormat format = *device.default_format;

    seconds = std::clamp(seconds, 3.0f, 20.0f);
    // NaN compares false with both bounds and so comes out of the clamp unchanged; it is treated
    // as the longest length.
    if (std::isnan(seconds)) seconds = 20.0f;
    // A fifth more than the length, as the last block may run past it: 20 s gives 1,152,000
    // samples. Reserving them now spares the callback from reallocating while it holds the lock.
    const auto max_samples = std::size_t(float(kClipRate) * seconds * 1.2f);
    auto clip = std::make_shared<ClipBuffer>();
    clip->samples.reserve(max_samples);
    // A zero channel count or rate would break the arithmetic in the callback, which divides by
    // one and steps by the other.
    format.channels = std::max<std::uint16_t>(format.channels, 1);
    format.rate = std::max<std::uint32_t>(format.rate, 1);
    if (format.sample != pa::SampleFormat::I16 && format.sample != pa::SampleFormat::U16 &&
        format.sample != pa::SampleFormat::F32)
        return std::unexpected("暂不支持该麦克风采样格式：" + std::string(pa::sample_format_name(format.sample)));

    // The callback shares ownership of this state, and the state of the buffer, so both live as
    // long as the stream may still call.
    auto state = std::make_shared<ClipRecording>(ClipRecording{clip, format.channels, format.rate, max_samples});
    pa::StreamCallbacks callbacks;
    callbacks.data = [state](pa::Block& b, const pa::StreamTiming&) { push_recording_block(*state, b); };
    // An error is only logged; the loop below still ends by length, stop or time limit.
    callbacks.error = [](const pa::StreamError& e) { std::fprintf(stderr, "[voice-recorder] %s\n", e.text.c_str()); };
    auto stream = streams.open_stream(device.handle, format, std::move(callbacks));
    if (!stream) return std::unexpected("打开麦克风失败：" + layer_failure("voice-recorder", stream.error()));
    if (auto started = (*stream)->start(); !started) return std::unexpected("启动麦克风失败：" + layer_failure("voice-recorder", started.error()));

    // The length counts from the first sample the microphone delivers, not
    // from the start: a device that is slow to open (the first time it is
    // used, or on a busy machine) would otherwise cut the clip's beginning
    // off. A microphone that delivers nothing ends at the wall-clock limit.
    const auto wanted = std::size_t(float(kClipRate) * seconds);
    // With the default slack a 3 s recording gives up after 13 s.
    const auto limit = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<float>(seconds)) + slack;
    auto recorded = [&] {
        std::lock_guard lock(clip->mu);
        return clip->samples.size();
    };
    while (!g_stop.load() && recorded() < wanted && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (*stream)->close();
    std::vector<std::int16_t> samples;
    {
        std::lock_guard lock(clip->mu);
        samples = std::move(clip->samples);
    }
    // The last block can overshoot; a 3 s clip is cut to exactly 144,000 samples.
    if (samples.size() > wanted) samples.resize(wanted);
    // Under half a second, 24,000 samples, counts as empty, also when an early stop is the cause.
    if (samples.size() < kClipRate / 2)
        return std::unexpected(std::string("录制为空，请确认麦克风权限和输入设备。"));
    const float duration = float(samples.size()) / float(kClipRate);
    return Clip{encode_wav_pcm16(samples), duration};
}

}  // namespace

// Writes a 44-byte header and then the samples. The RIFF length is 36 plus the data, as it leaves
// out the first eight bytes; an empty input gives the header alone.
std::vector<std::uint8_t> encode_wav_pcm16(const std::vector<std::int16_t>& samples) {
    const auto data_bytes = std::uint32_t(2 * samples.size());
    std::vector<std::uint8_t> out;
    out.reserve(44 + data_bytes);
    put_tag(out, "RIFF");
    put_u32(out, 36 + data_bytes);
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, kClipRate);
    put_u32(out, kClipRate * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    put_tag(out, "data");
    put_u32(out, data_bytes);
    for (std::int16_t s : samples) put_u16(out, std::uint16_t(s));
    return out;
}

// Converts outside the lock, using scratch vectors and a position that belong to the state, so
// calls for one ClipRecording must not overlap.
void push_recording_block(ClipRecording& s, const pa::Block& block) {
    const std::size_t channels = std::max<std::uint32_t>(s.channels, 1);
    // Only whole frames count: five samples in two channels are two frames, and the fifth is
    // dropped.
    const std::size_t n = block.samples / channels;
    if (n == 0) return;
    s.mono.clear();
    for (std::size_t f = 0; f < n; ++f) {
        std::int32_t sum = 0;
        for (std::size_t c = 0; c < channels; ++c) sum += sample_i16(block, f * channels + c);
        s.mono.push_back(std::int16_t(sum / std::int32_t(channels)));
    }
    s.resampled.clear();
    // The position moves by the input rate for each output, and an input frame is kClipRate wide.
    // At 16 kHz three steps of 16000 cross one frame, so it is used three times; at 96 kHz one
    // step crosses two, so every other frame is skipped.
    const std::uint64_t step = std::max<std::uint32_t>(s.rate, 1);
    const std::uint64_t end = std::uint64_t(n) * kClipRate;
    while (s.position < end) {
        s.resampled.push_back(s.mono[std::min<std::size_t>(s.position / kClipRate, n - 1)]);
        s.position += step;
    }
    // What is left past the block's end carries into the next one. One frame at 96 kHz ends at
    // 96000 - 48000 = 48000, so the next block's first frame is skipped as it should be.
    s.position -= end;
    std::lock_guard lock(s.clip->mu);
    // Compared before subtracting, since the sizes are unsigned. Once the buffer is full, further
    // samples are dropped.
    const std::size_t room = s.max_samples > s.clip->samples.size() ? s.max_samples - s.clip->samples.size() : 0;
    const std::size_t take = std::min(room, s.resampled.size());
    s.clip->samples.insert(s.clip->samples.end(), s.resampled.begin(), s.resampled.begin() + std::ptrdiff_t(take));
}

Fallible<Clip> record_microphone_clip(pa::Host& host, pa::StreamHost& streams, std::string mic_device_name,
                                      float seconds, std::chrono::milliseconds slack) {
    bool idle = false;
    // Test and claim are one atomic step, so of two simultaneous callers only one gets past.
    if (!g_busy.compare_exchange_strong(idle, true))
        return std::unexpected(std::string("已有录音正在进行，请先结束当前录音。"));
    // Created only after the claim succeeds; otherwise a refused call would clear the flags of the
    // recording that is running.
    BusyRelease release;
    // A stop call that saw the previous recording just before it ended can leave the flag set,
    // which would end this one at once.
    g_stop.store(false);
    return record(host, streams, mic_device_name, seconds, slack);
}

// Only asks for the end and returns without waiting; the clip comes from the blocked
// record_microphone_clip call.
bool stop_voice_recording() {
    if (!g_busy.load()) return false;
    g_stop.store(true);
    return true;
}

}  // namespace tsr
