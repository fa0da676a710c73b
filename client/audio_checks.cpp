/*
 * Plays a test tone, or feeds a microphone back to an output device, on a thread of its own while
 * reporting progress as JSON events. The command functions refuse while a translation runs, build
 * a request and pass it to start_audio_check, which ends the previous check before its new thread
 * enters run_audio_check. Audio is produced and consumed in stream callbacks; the check's thread
 * merely polls what they leave behind: atomic levels and frame counts, and a locked error slot. In
 * the microphone check the capture and playback callbacks also share a queue under its mutex.
 * Callers hold the audio-check slot's lock throughout a command.
 */
#include "client/audio_checks.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>

#include "client/settings/record.hpp"
#include "platform/os_error_text.hpp"
#include "client/win_audio.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"

namespace tsr {

namespace {

using namespace std::chrono_literals;
namespace pa = platform::audio;

// Sets both the pace of "level" events, at most about 20 a second, and how long a stop request may
// go unnoticed once a check is in its loop.
constexpr auto kPoll = 50ms;

float clamp_unit(float v) { return std::clamp(v, -1.0f, 1.0f); }

// One output value in the buffer's format.
void put(pa::Block& block, std::size_t i, float v) {
    // A format outside these three leaves the buffer untouched, so callers test supported() before
    // they open a stream.
    switch (block.format) {
        case pa::SampleFormat::F32: static_cast<float*>(block.data)[i] = v; break;
        case pa::SampleFormat::I16:
            // Scaling by 32767 keeps the range symmetric: 1.0 gives 32767 and -1.0 gives -32767.
            // Without the clamp a louder value would not fit the integer type.
            static_cast<std::int16_t*>(block.data)[i] = std::int16_t(clamp_unit(v) * 32767.0f);
            break;
        case pa::SampleFormat::U16:
            // Unsigned samples have their silence in the middle: -1.0 gives 0, 0.0 gives 32767 and
            // 1.0 gives 65535.
            static_cast<std::uint16_t*>(block.data)[i] =
                std::uint16_t(std::min((clamp_unit(v) + 1.0f) * 32767.5f, 65535.0f));
            break;
        default: break;
    }
}

// The default branch reads the data as floats, which holds only because the format passed
// supported() first. An I16 sample of -32768 comes out slightly below -1.0; measure_input_level
// clamps after averaging.
float input_as_float(const pa::Block& block, std::size_t i) {
    switch (block.format) {
        case pa::SampleFormat::I16: return float(static_cast<const std::int16_t*>(block.data)[i]) / 32767.0f;
        case pa::SampleFormat::U16:
            return (float(static_cast<const std::uint16_t*>(block.data)[i]) - 32768.0f) / 32768.0f;
        default: return static_cast<const float*>(block.data)[i];
    }
}

bool supported(pa::SampleFormat f) {
    return f == pa::SampleFormat::I16 || f == pa::SampleFormat::U16 || f == pa::SampleFormat::F32;
}

// A float as its shortest decimal, so 0.273f is sent as 0.273.
double shortest(float v) {
    // Widening 0.273f directly would give about 0.2730000019. Printing the shortest text that
    // still identifies the float and parsing that as a double drops the extra digits.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    return d;
}

// Reading and clearing in one step means each poll gets the highest level since the poll before,
// and a callback that raises the level in between is not lost.
std::uint32_t swap_level(std::atomic<std::uint32_t>& cell) { return cell.exchange(0); }

}  // namespace

std::uint32_t level_from_amplitude(float a) {
    if (!std::isfinite(a) || a <= 0.00001f) return 0;
    float db = 20.0f * std::log10(std::min(a, 1.0f));
    return std::uint32_t(std::lround(std::clamp((db + 55.0f) / 55.0f, 0.0f, 1.0f) * 1000.0f));
}

// Keeps the maximum without a lock. A failed exchange reloads `seen`, so the loop ends as soon as
// the cell holds at least this level.
void raise_level(std::atomic<std::uint32_t>& cell, std::uint32_t level) {
    std::uint32_t seen = cell.load();
    while (level > seen && !cell.compare_exchange_weak(seen, level)) {
    }
}

// Empties the slot as it reads, so an error is handed out once.
std::optional<std::string> take_stream_error(StreamErrorSlot& slot) {
    std::lock_guard lock(slot.mu);
    return std::exchange(slot.text, std::nullopt);
}

// A discontinuity is logged the first time for each stream and does not end the check. Any other
// error goes into the slot, where the polling loop finds it and stops.
void report_check_stream_error(CheckStreamErrors& state, const pa::StreamError& error) {
    if (error.kind == pa::StreamErrorKind::Discontinuity) {
        if (state.discontinuity_reported) return;
        state.discontinuity_reported = true;
        std::fprintf(stderr, "[audio-check:%s] audio discontinuity: %s\n", state.label.c_str(), error.text.c_str());
        return;
    }
    std::lock_guard lock(state.slot->mu);
    // The first error wins: a later one is dropped while this is still waiting. The label tells
    // which stream failed when two share the slot.
    if (!state.slot->text) state.slot->text = state.label + "发生错误：" + platform::hresult_sentence(error.hr);
}

// ---- tone -----------------------------------------------------------------------

TestTone::TestTone(std::uint32_t r) : rate(std::max<std::uint32_t>(r, 1)) {
    // Converting a float of 2^64 or more to a 64-bit integer is undefined, so such a count is
    // capped instead.
    float frames = std::round(float(rate) * kToneSeconds);
    total = frames >= 18446744073709551615.0f ? UINT64_MAX : std::uint64_t(frames);
}

// Depends on nothing but the frame number and rate, so block sizes do not affect the sound. Each
// note has a slot of 1.2 s: 0.92 s of tone, then silence. At 48000 Hz, frame 58800 is t = 1.225,
// so the second note is 0.025 s old and its attack is at half strength.
float test_tone_sample(std::uint64_t frame, std::uint32_t rate) {
    const float t = float(frame) / float(std::max<std::uint32_t>(rate, 1));
    if (t >= kToneSeconds) return 0.0f;
    const float p = std::fmod(t, 1.2f);
    if (p >= 0.92f) return 0.0f;
    static constexpr float kNotes[] = {523.25f, 659.25f, 783.99f};
    // The upper bound keeps the index inside kNotes, whatever length kToneSeconds has.
    const int note = std::min(int(std::floor(t / 1.2f)), 2);
    const float w = kNotes[note] * 6.2831855f;
    // The volume rises over the first 0.05 s and falls over the last 0.12 s of a note. A sudden
    // start or end would be heard as a click.
    const float attack = std::min(1.0f, p / 0.05f);
    const float release = std::clamp((0.92f - p) / 0.12f, 0.0f, 1.0f);
    // Adds the octave at 18 percent to the note itself. The sum is at most 1.18, so the output
    // stays below about 0.213 and cannot clip.
    return (std::sin(2.0f * w * t) * 0.18f + std::sin(w * t)) * std::min(attack, release) * 0.18f;
}

// Runs in the stream callback, the sole writer of next_frame once the stream has started. The
// device goes on asking for blocks until the polling thread closes the stream, so past the end it
// fills them with silence.
void write_test_tone(TestTone& tone, pa::Block& block, std::uint32_t channels) {
    channels = std::max<std::uint32_t>(channels, 1);
    float peak = 0.0f;
    for (std::size_t at = 0; at < block.samples; at += channels) {
        float v = tone.next_frame < tone.total ? test_tone_sample(tone.next_frame, tone.rate) : 0.0f;
        // Repeats one value across the channels of a frame. The second bound covers a block whose
        // length is not a multiple of the channel count.
        for (std::size_t c = 0; c < channels && at + c < block.samples; ++c) put(block, at + c, v);
        // Stops at the maximum rather than wrapping to 0, which would start the tone again.
        if (tone.next_frame != UINT64_MAX) ++tone.next_frame;
        peak = std::max(peak, std::fabs(v));
    }
    // Capped at the total, because run_tone_check subtracts this from the total and an unsigned
    // result must not go below zero.
    tone.frames_played->store(std::min(tone.total, tone.next_frame));
    raise_level(*tone.level, level_from_amplitude(peak));
}

// ---- monitor -------------------------------------------------------------------

MonitorQueue::MonitorQueue(std::size_t room) : ring_(std::max<std::size_t>(room, 1)) {}

// The queue does no locking itself: callers hold its mutex. When it is full the oldest sample
// gives way, so delay stays bounded and no memory is allocated in a callback. With 4 places, head
// 3 and count 2, the new sample lands at (3 + 2) % 4 = 1.
void MonitorQueue::push(float v) {
    if (count_ == ring_.size()) drop_oldest(1);
    ring_[(head_ + count_) % ring_.size()] = v;
    ++count_;
}

// An empty queue yields silence, so playback can run dry without a special case.
float MonitorQueue::pop() {
    if (count_ == 0) return 0.0f;
    float v = ring_[head_];
    drop_oldest(1);
    return v;
}

void MonitorQueue::drop_oldest(std::size_t n) {
    n = std::min(n, count_);
    head_ = (head_ + n) % ring_.size();
    count_ -= n;
}

// Mixes each frame down to mono for the queue and takes the root mean square of the block as its
// level. An incomplete frame at the end is ignored. The mutex is held for the whole block, and the
// playback callback waits on it, so slow work does not belong here.
void measure_input_level(LevelMeter& m, const pa::Block& block) {
    const std::size_t channels = std::max<std::uint32_t>(m.channels, 1);
    const std::size_t frames = block.samples / channels;
    std::lock_guard lock(m.queue->mu);
    double sum = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        float mean = 0;
        for (std::size_t c = 0; c < channels; ++c) mean += input_as_float(block, f * channels + c);
        mean = std::clamp(mean / float(channels), -1.0f, 1.0f);
        // std::clamp lets NaN through, since comparisons with it are false. Left in, one NaN would
        // spoil the sum for the whole block.
        if (std::isnan(mean)) mean = 0.0f;
        m.queue->push(mean);
        if (m.queue->size() > m.limit) m.queue->drop_oldest(m.queue->size() - m.limit);
        sum += double(mean) * mean;
    }
    // Without a whole frame the mean below would divide by zero.
    if (frames == 0) return;
    raise_level(*m.level, level_from_amplitude(float(std::sqrt(sum / double(frames)))));
}

// The step is how many microphone frames pass per output frame: 44100 into 48000 gives 0.91875.
// The other marks are queue lengths in microphone frames. At 48000 Hz playback waits for 1920 (40
// ms), and a queue above 9600 (200 ms) is cut back to 2880 (60 ms).
MonitorOutput::MonitorOutput(std::shared_ptr<MonitorQueue> q, std::uint32_t mic_rate, std::uint32_t output_rate)
    : queue(std::move(q)),
      step(double(std::max<std::uint32_t>(mic_rate, 1)) / double(std::max<std::uint32_t>(output_rate, 1))),
      prefill(std::size_t(0.04f * float(mic_rate))),
      cap(std::size_t(0.2f * float(mic_rate))),
      cut_target(std::size_t(0.06f * float(mic_rate))) {}

void write_monitor_output(MonitorOutput& m, pa::Block& block, std::uint32_t channels) {
    channels = std::max<std::uint32_t>(channels, 1);
    std::lock_guard lock(m.queue->mu);
    auto& q = *m.queue;
    // Device clocks drift, and a backlog would be heard as growing delay, so a long queue is
    // shortened in one jump. At 48000 Hz a queue of 10000 loses 7120 samples and keeps 2880.
    if (q.size() > m.cap) q.drop_oldest(q.size() - m.cut_target);
    if (!m.primed) {
        // Holds playback back until there is a small reserve against uneven capture blocks. The
        // test for an empty queue matters when a very low rate makes the prefill 0. This waiting
        // happens once; after priming, a dry queue just plays zeros.
        if (q.size() < m.prefill || q.size() == 0) {
            for (std::size_t i = 0; i < block.samples; ++i) put(block, i, 0.0f);
            return;
        }
        m.held = q.pop();
        m.primed = true;
    }
    for (std::size_t at = 0; at < block.samples; at += channels) {
        // Converts the rate by repeating or skipping samples, without interpolation. A 24000 Hz
        // microphone on a 48000 Hz output has step 0.5, so a new sample is taken on every second
        // frame; in the reverse case step 2 takes two and plays the later one.
        m.phase += m.step;
        while (m.phase >= 1.0) {
            m.phase -= 1.0;
            m.held = q.pop();
        }
        for (std::size_t c = 0; c < channels && at + c < block.samples; ++c) put(block, at + c, m.held * 0.72f);
    }
}

// ---- checks ---------------------------------------------------------------------

std::string_view check_route_name(CheckRoute route) {
    // These names go into the events, the log lines and the thread's name, so a change here also
    // reaches the page.
    switch (route) {
        case CheckRoute::Cable: return "cable";
        case CheckRoute::Headphones: return "headphones";
        case CheckRoute::Microphone: return "microphone";
    }
    return "cable";
}

ordered_json audio_check_event(CheckRoute route, std::string_view state, float level, std::string_view message,
                               std::optional<std::uint64_t> remaining_ms) {
    // Written as a negated test so that NaN is caught along with negative values.
    if (!(level >= 0.0f)) level = 0.0f;
    ordered_json j;
    j["route"] = check_route_name(route);
    j["state"] = state;
    j["level"] = shortest(std::min(level, 1.0f));
    j["message"] = message;
    j["remainingMs"] = remaining_ms ? ordered_json(*remaining_ms) : ordered_json(nullptr);
    return j;
}

namespace {

// Borrows the dependencies, which must outlive the run; in a started check the thread's closure
// owns them.
struct CheckRun {
    const AudioCheckDeps& deps;
    CheckRoute route;
    void emit(std::string_view state, float level, std::string_view message,
              std::optional<std::uint64_t> remaining) const {
        if (deps.emit) deps.emit(audio_check_event(route, state, level, message, remaining));
    }
};

std::string format_unsupported(std::string_view label, pa::SampleFormat f) {
    return "暂不支持" + std::string(label) + "采样格式：" + std::string(pa::sample_format_name(f));
}

// The cable's render side: the first active standard cable render endpoint.
Fallible<pa::Device> find_cable_input(pa::Host& host) {
    auto session = TSR_TRY_PREFIXED("枚举播放设备失败：", open_endpoint_session(host));
    auto devices = session->devices();
    if (!devices) return std::unexpected("枚举播放设备失败：" + layer_failure("audio-check", devices.error()));
    for (auto& d : *devices) {
        // Nameless devices are skipped because the cable test goes by name.
        if (d.flow != pa::Flow::Render || !d.name) continue;
        auto is_cable = is_active_cable_endpoint(host, true, *d.name);
        // A device whose test fails counts as no match, so one unreadable endpoint does not end
        // the search.
        if (is_cable && *is_cable) return std::move(d);
    }
    return std::unexpected(
        std::string("找不到 CABLE Input。如果上一步已显示配置完成，请重新打开岚音桥后再试一次。"));
}

// Serves both the cable and the headphones, which differ in how the device is found and in the
// wording. It returns success for a finished tone and for a stopped one alike.
Fallible<void> run_tone_check(const CheckRun& run, const AudioCheckRequest& req, const std::atomic<bool>& stop) {
    const bool cable = run.route == CheckRoute::Cable;
    pa::Host& host = *run.deps.host;
    // A cable request with an endpoint id uses exactly that endpoint, while one without searches
    // for an active cable. Headphones are looked up by name.
    Fallible<pa::Device> device = cable ? (req.cable_endpoint_id ? check_endpoint_identity(host, *req.cable_endpoint_id)
                                                                 : find_cable_input(host))
                                        : validate_headphone_device(host, req.output_device_name);
    TSR_CHECK(device);
    const std::string display =
        device->name ? *device->name : (cable ? std::string("队友声音接收端点") : req.output_device_name);
    const std::string read_failed = cable ? "读取队友声音端点配置失败：" : "读取所选播放设备配置失败：";
    if (device->flow != pa::Flow::Render) return std::unexpected(read_failed + "Device does not support output");
    if (!device->default_format) return std::unexpected(read_failed + layer_failure("audio-check", device->default_format.error()));
    pa::DeviceFormat format = *device->default_format;
    // The rate is a divisor in the remaining time below, so zero must not get through.
    format.rate = std::max<std::uint32_t>(format.rate, 1);
    format.channels = std::max<std::uint16_t>(format.channels, 1);

    const std::string label = cable ? "队友声音端点测试音" : "耳机测试音";
    if (!supported(format.sample)) return std::unexpected(format_unsupported(label, format.sample));
    auto tone = std::make_shared<TestTone>(format.rate);
    // The loop reads through these shared cells and leaves the tone's own frame counter to the
    // callback. The total can be read freely because it is not changed after construction.
    auto played = tone->frames_played;
    auto level = tone->level;
    auto slot = std::make_shared<StreamErrorSlot>();
    auto errors = std::make_shared<CheckStreamErrors>(CheckStreamErrors{label, slot});
    pa::StreamCallbacks callbacks;
    callbacks.data = [tone, channels = format.channels](pa::Block& b, const pa::StreamTiming&) {
        write_test_tone(*tone, b, channels);
    };
    callbacks.error = [errors](const pa::StreamError& e) { report_check_stream_error(*errors, e); };
    auto stream = run.deps.streams->open_stream(device->handle, format, std::move(callbacks));
    if (!stream) return std::unexpected("打开" + label + "失败：" + layer_failure("audio-check", stream.error()));
    if (auto started = (*stream)->start(); !started)
        return std::unexpected((cable ? "启动队友声音端点测试音失败：" : "启动耳机测试音失败：") + layer_failure("audio-check", started.error()));

    run.emit("running", 0.0f, "测试音正在通过 " + display + " 播放", 3600);
    const std::uint64_t total = tone->total;
    while (!stop.load()) {
        // Errors are looked at before progress, so a failure near the end is not reported as a
        // completed tone.
        if (auto e = take_stream_error(*slot)) {
            (*stream)->close();
            return std::unexpected(*e);
        }
        const std::uint64_t done = played->load();
        if (done >= total) break;
        const std::uint64_t left = total - done;
        // Multiplying before dividing keeps the milliseconds: 24000 frames left at 48000 Hz give
        // 500. The guard keeps the product from overflowing.
        const std::uint64_t ms = (left > UINT64_MAX / 1000 ? UINT64_MAX : left * 1000) / format.rate;
        run.emit("level", float(swap_level(*level)) / 1000.0f, "", ms);
        std::this_thread::sleep_for(kPoll);
    }
    (*stream)->close();
    // After a stop the closing event is left to run_audio_check.
    if (!stop.load())
        run.emit("completed", 0.0f,
                 cable ? "测试音播放完成，请确认是否听到" : "测试音播放完成，请确认是否从所选设备听到", 0);
    return {};
}

// Unlike the tone, this has no natural end: once running, it returns on a stop or a stream error.
// All device and format checks come before either stream starts.
Fallible<void> run_microphone_check(const CheckRun& run, const AudioCheckRequest& req, const std::atomic<bool>& stop) {
    pa::Host& host = *run.deps.host;
    const std::string mic_name(trim_unicode_white_space(req.microphone_name));
    if (mic_name.empty()) return std::unexpected(std::string("请先选择你正在使用的麦克风。"));
    auto inputs = TSR_TRY(list_input_devices(host));
    auto at = find_audio_device_by_name(inputs, mic_name);
    if (!at) return std::unexpected(std::string("找不到所选麦克风，请刷新设备后重新选择。"));
    const AudioDevice& entry = inputs[*at];
    if (entry.identity_error) return std::unexpected(std::string("无法确认所选音频设备的身份，请刷新设备后重试。"));
    // Virtual endpoints are refused even when the name matches, since the check is meant for a
    // microphone someone speaks into.
    if (entry.is_vb_cable || entry.audio_role)
        return std::unexpected(std::string("麦克风不能选择虚拟音频端点，请选择你实际说话使用的麦克风。"));
    auto mic = TSR_TRY(resolve_selected_device(host, entry.name));
    auto out = TSR_TRY(validate_headphone_device(host, req.output_device_name));
    const std::string display = out.name ? *out.name : req.output_device_name;
    if (!mic.default_format) return std::unexpected("读取麦克风配置失败：" + layer_failure("audio-check", mic.default_format.error()));
    if (!out.default_format)
        return std::unexpected("读取所选播放设备配置失败：" + layer_failure("audio-check", out.default_format.error()));
    pa::DeviceFormat in_format = *mic.default_format, out_format = *out.default_format;
    in_format.rate = std::max<std::uint32_t>(in_format.rate, 1);
    in_format.channels = std::max<std::uint16_t>(in_format.channels, 1);
    out_format.rate = std::max<std::uint32_t>(out_format.rate, 1);
    out_format.channels = std::max<std::uint16_t>(out_format.channels, 1);

    // A quarter of a second of mono samples, 12000 at 48000 Hz. That is above the 200 ms at which
    // write_monitor_output cuts the queue.
    const std::size_t limit = std::size_t(double(in_format.rate) * 0.25);
    auto queue = std::make_shared<MonitorQueue>(in_format.rate / 4);
    auto level = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto slot = std::make_shared<StreamErrorSlot>();

    if (!supported(in_format.sample))
        return std::unexpected("暂不支持该麦克风采样格式：" + std::string(pa::sample_format_name(in_format.sample)));
    auto meter = std::make_shared<LevelMeter>(LevelMeter{queue, level, in_format.channels, limit});
    auto in_errors = std::make_shared<CheckStreamErrors>(CheckStreamErrors{"麦克风采集", slot});
    pa::StreamCallbacks in_cb;
    in_cb.data = [meter](pa::Block& b, const pa::StreamTiming&) { measure_input_level(*meter, b); };
    in_cb.error = [in_errors](const pa::StreamError& e) { report_check_stream_error(*in_errors, e); };
    auto capture = run.deps.streams->open_stream(mic.handle, in_format, std::move(in_cb));
    if (!capture) return std::unexpected("打开麦克风失败：" + layer_failure("audio-check", capture.error()));

    if (!supported(out_format.sample))
        return std::unexpected("暂不支持默认播放设备采样格式：" +
                               std::string(pa::sample_format_name(out_format.sample)));
    auto monitor = std::make_shared<MonitorOutput>(queue, in_format.rate, out_format.rate);
    // Both streams report into the same slot, so the loop has one place to watch and an error in
    // either closes both.
    auto out_errors = std::make_shared<CheckStreamErrors>(CheckStreamErrors{"麦克风回听", slot});
    pa::StreamCallbacks out_cb;
    out_cb.data = [monitor, channels = out_format.channels](pa::Block& b, const pa::StreamTiming&) {
        write_monitor_output(*monitor, b, channels);
    };
    out_cb.error = [out_errors](const pa::StreamError& e) { report_check_stream_error(*out_errors, e); };
    auto playback = run.deps.streams->open_stream(out.handle, out_format, std::move(out_cb));
    if (!playback) return std::unexpected("打开默认播放设备失败：" + layer_failure("audio-check", playback.error()));

    // Capture starts first so that the queue can begin to fill before playback asks for samples.
    if (auto s = (*capture)->start(); !s) return std::unexpected("启动麦克风采集失败：" + layer_failure("audio-check", s.error()));
    if (auto s = (*playback)->start(); !s) return std::unexpected("启动麦克风回听失败：" + layer_failure("audio-check", s.error()));
    auto close_both = [&] {
        (*capture)->close();
        (*playback)->close();
    };

    run.emit("running", 0.0f, "正在通过 " + display + " 回听", std::nullopt);
    while (true) {
        if (stop.load()) {
            close_both();
            return {};
        }
        if (auto e = take_stream_error(*slot)) {
            close_both();
            return std::unexpected(*e);
        }
        run.emit("level", float(swap_level(*level)) / 1000.0f, "", std::nullopt);
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace

// Turns the outcome into the last event. A failure is emitted for the page and also returned, so
// that the thread can log it.
Fallible<void> run_audio_check(const AudioCheckDeps& deps, const AudioCheckRequest& request,
                               const std::atomic<bool>& stop) {
    CheckRun run{deps, request.route};
    auto result = request.route == CheckRoute::Microphone ? run_microphone_check(run, request, stop)
                                                          : run_tone_check(run, request, stop);
    if (!result) {
        run.emit("error", 0.0f, result.error(), std::nullopt);
        return result;
    }
    if (stop.load()) {
        // Indexed by the route's numeric value, so the texts must stay in the order of the
        // CheckRoute enumerators.
        static constexpr std::string_view kStopped[] = {"测试音已停止", "耳机测试音已停止", "麦克风回听已停止"};
        run.emit("stopped", 0.0f, kStopped[int(request.route)], std::nullopt);
    }
    return result;
}

// Returns an error text only when the thread cannot be created; device and stream failures come
// later as "error" events. The caller must hold the slot's lock, since the old check is joined
// here.
std::optional<std::string> start_audio_check(std::optional<RunningAudioCheck>& slot, AudioCheckDeps deps,
                                             AudioCheckRequest request) {
    (void)stop_running_audio_check(slot);
    RunningAudioCheck check;
    const std::string name = "audio-check-" + std::string(check_route_name(request.route));
    try {
        // The closure owns its dependencies and request and shares the stop flag, so nothing in it
        // refers back to the caller's stack.
        check.thread = std::thread([stop = check.stop, deps = std::move(deps), request = std::move(request), name] {
            platform::name_current_thread(name);
            auto r = run_audio_check(deps, request, *stop);
            if (!r)
                std::fprintf(stderr, "[audio-check:%s] %s\n", std::string(check_route_name(request.route)).c_str(),
                             r.error().c_str());
        });
    } catch (const std::system_error& e) {
        return "启动声音检查线程失败：" + std::string(e.what());
    }
    // Filled only once the thread exists, so a failed start leaves the slot empty. A check that
    // ends by itself stays here until the next start or stop joins its thread.
    slot = std::move(check);
    return std::nullopt;
}

// ---- commands -----------------------------------------------------------------

Fallible<void> play_vb_cable_test_sound(const AudioCheckCommandDeps& deps, std::optional<RunningAudioCheck>& slot) {
    // This and the refusals below return before start_audio_check, so a check that is already
    // running carries on.
    if (deps.translation_running()) return std::unexpected(std::string("请先停止翻译，再播放 VB-CABLE 测试音。"));
    auto inputs = TSR_TRY(list_input_devices(*deps.check.host));
    const Settings settings = deps.settings();
    AudioCheckRequest request{CheckRoute::Cable};
    auto at = find_audio_device_by_name(inputs, settings.cable_device_name);
    // If the saved device has the "receive" role, its listening setup is validated first and the
    // matching render endpoint is passed on by id. Otherwise the cable must be usable and
    // listening, and run_tone_check finds it itself.
    if (at && inputs[*at].audio_role == "receive") {
        TSR_TRY(validate_receive_endpoint(*deps.check.host, inputs[*at], settings.headphone_device_name));
        auto id = TSR_TRY(find_receive_render_endpoint(*deps.check.host));
        request.cable_endpoint_id = id;
    } else {
        VbCableStatus status = deps.cable_status(inputs);
        if (!status.usable || !status.listen_configured)
            return std::unexpected(std::string("VB-CABLE 尚未完成安装和监听配置，请先完成上一步。"));
    }
    if (auto e = start_audio_check(slot, deps.check, std::move(request))) return std::unexpected(*e);
    return {};
}

Fallible<void> play_headphone_test_sound(const AudioCheckCommandDeps& deps, std::optional<RunningAudioCheck>& slot,
                                         std::string output_device_name) {
    if (deps.translation_running()) return std::unexpected(std::string("请先停止翻译，再播放耳机测试音。"));
    // Trimming serves only to detect a blank name; the name is passed on as it was given.
    if (trim_unicode_white_space(output_device_name).empty())
        return std::unexpected(std::string("请先选择你正在使用的耳机或扬声器。"));
    AudioCheckRequest request{CheckRoute::Headphones};
    request.output_device_name = std::move(output_device_name);
    if (auto e = start_audio_check(slot, deps.check, std::move(request))) return std::unexpected(*e);
    return {};
}

// Checks just for blank names here. Whether the devices exist and suit the purpose is settled on
// the check's thread, so those failures reach the page as events.
Fallible<void> start_microphone_monitor(const AudioCheckCommandDeps& deps, std::optional<RunningAudioCheck>& slot,
                                        std::string microphone_name, std::string output_device_name) {
    if (deps.translation_running()) return std::unexpected(std::string("请先停止翻译，再测试麦克风回听。"));
    if (trim_unicode_white_space(microphone_name).empty())
        return std::unexpected(std::string("请先选择你正在使用的麦克风。"));
    if (trim_unicode_white_space(output_device_name).empty())
        return std::unexpected(std::string("请先完成耳机检查并选择回听设备。"));
    AudioCheckRequest request{CheckRoute::Microphone};
    request.microphone_name = std::move(microphone_name);
    request.output_device_name = std::move(output_device_name);
    if (auto e = start_audio_check(slot, deps.check, std::move(request))) return std::unexpected(*e);
    return {};
}

// The opener is a parameter, so this function does not depend on a particular way of starting
// programs.
Fallible<void> open_sound_panel(const ShellOpener& open) {
    TSR_TRY_PREFIXED("打开声音控制面板失败：", open("control.exe", "mmsys.cpl"));
    return {};
}

}  // namespace tsr
