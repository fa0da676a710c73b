/*
 * Opens a capture device and connects its stream callbacks to a channel's sink, queue, statistics
 * and error reports. Data blocks pass through forward_capture_block into the sink; stream errors
 * first break the audio there, then go to the log and, for a failure, once to the user.
 * CaptureLoss counts started and failed captures across streams and ends the session when none is
 * left, but not before arm is called.
 */
#include "client/capture_input.hpp"

#include <cstdio>

#include "client/audio.hpp"
#include "client/diagnostics.hpp"
#include "common/error_code.hpp"
#include "platform/os_error_text.hpp"

namespace tsr {

namespace pa = platform::audio;

void forward_capture_block(CaptureForward& state, const pa::Block& block, const pa::StreamTiming& timing,
                           Instant now) {
    Instant at = capture_instant(now, timing);
    auto r = state.sink->push_samples({block.format, block.data, block.samples}, at, *state.queue,
                                      state.evict_oldest);
    if (!state.stats) return;
    state.stats->bytes.fetch_add(r.bytes);
    std::uint32_t seen = state.stats->peak.load();
    // Raises the peak to the larger value without a lock. A failed exchange reloads seen, so the
    // loop ends once the stored peak is at least this block's level, even if another thread swaps
    // it meanwhile.
    while (r.rms > seen && !state.stats->peak.compare_exchange_weak(seen, r.rms)) {
    }
}

// The two reported flags are plain bools, so calls for one state must not overlap. A discontinuity
// returns early and does not count as a lost capture; other errors are logged each time, but reach
// the user and CaptureLoss just once.
void on_capture_stream_error(CaptureErrorState& state, const pa::StreamError& error) {
    state.sink->mark_discontinuity();
    const std::string line = "source=" + state.channel + " error=" + error.text;
    if (error.kind == pa::StreamErrorKind::Discontinuity) {
        if (state.discontinuity_reported) return;
        state.discontinuity_reported = true;
        std::fprintf(stderr, "[audio:%s] %s\n", state.channel.c_str(), error.text.c_str());
        if (!state.log_id.empty()) append_log_line(state.log_id, "audio_capture_discontinuity", line);
        return;
    }
    std::fprintf(stderr, "[audio:%s] %s\n", state.channel.c_str(), error.text.c_str());
    if (!state.log_id.empty()) append_log_line(state.log_id, "audio_capture_error", line);
    if (state.error_reported) return;
    state.error_reported = true;
    // The player reads which stream stopped and why in words; the log and
    // standard error keep the layer's own text with its code.
    if (state.context && state.context->events)
        state.context->events->emit_error_event(
            state.context->source,
            state.context->code + ": " + state.context->stream + "已中断：" + platform::hresult_sentence(error.hr) + "。",
            std::nullopt);
    // Comes after the stream's own error event, so its reason precedes the message that ends the
    // session.
    if (state.loss) state.loss->lost();
}

void CaptureLoss::opened() {
    std::lock_guard lock(mu_);
    ++opened_;
}

void CaptureLoss::lost() {
    std::unique_lock lock(mu_);
    ++lost_;
    end_if_all_lost(lock);
}

void CaptureLoss::arm() {
    std::unique_lock lock(mu_);
    armed_ = true;
    // Checks at once, because captures may have failed while others were still being opened.
    // Before arming, one opened and one lost would look like a total loss although a second
    // capture was about to start.
    end_if_all_lost(lock);
}

void CaptureLoss::end_if_all_lost(std::unique_lock<std::mutex>& lock) {
    // With nothing opened there is nothing to lose, so such a pass is not ended here.
    if (!armed_ || ended_ || opened_ == 0 || lost_ < opened_) return;
    // Set before unlocking so that a second thread cannot end the session again. The calls below
    // then run without mu_; the caller gets its lock back released.
    ended_ = true;
    lock.unlock();
    // The reason first, then the end: the page hears why while the session still runs.
    if (events_)
        events_->emit_error_event("system",
                                  with_code(ErrorCode::AudioDevicesLost,
                                            "声音设备都已中断，翻译已停止。请检查声音设备和声音服务，连接好后重新开始翻译。"),
                                  std::nullopt);
    if (end_) end_->end_session_queue();
}

Fallible<pa::StreamPtr> open_capture_input(pa::Host& host, pa::StreamHost& streams, CaptureInputOptions o) {
    auto device = check_endpoint_identity(host, o.endpoint_id);
    TSR_CHECK(device);
    const std::string name = device->name ? *device->name : std::string("未知设备");
    if (device->flow != pa::Flow::Capture)
        return std::unexpected(std::string("读取输入设备配置失败：该设备不能录音"));
    if (!device->default_format)
        return std::unexpected("读取输入设备配置失败：" + layer_failure(o.channel, device->default_format.error()));
    const pa::DeviceFormat format = *device->default_format;
    // Must come before the stream opens, since an active sink panics on samples while
    // unconfigured. The channel "me" picks its loudest input channel; others average the first
    // two.
    if (auto e = o.sink->configure(format.rate, format.channels, o.channel == "me")) return std::unexpected(*e);
    // These are the formats the sink can convert; any other would be read there as float.
    if (format.sample != pa::SampleFormat::I16 && format.sample != pa::SampleFormat::U16 &&
        format.sample != pa::SampleFormat::F32)
        return std::unexpected("暂不支持该输入采样格式：" + std::string(pa::sample_format_name(format.sample)));

    // The callbacks own their state through shared pointers, so it outlives this function, and
    // copies of a callback share the same flags.
    auto forward = std::make_shared<CaptureForward>(CaptureForward{o.sink, o.queue, o.evict_oldest, o.stats});
    auto errors = std::make_shared<CaptureErrorState>(CaptureErrorState{o.context, o.channel, o.log_id, o.sink, o.loss});
    pa::StreamCallbacks callbacks;
    callbacks.data = [forward](pa::Block& b, const pa::StreamTiming& t) {
        forward_capture_block(*forward, b, t, std::chrono::steady_clock::now());
    };
    callbacks.error = [errors](const pa::StreamError& e) { on_capture_stream_error(*errors, e); };
    auto stream = streams.open_stream(device->handle, format, std::move(callbacks));
    if (!stream) return std::unexpected("打开输入设备失败：" + layer_failure(o.channel, stream.error()));
    if (auto started = (*stream)->start(); !started)
        return std::unexpected("启动输入设备失败：" + layer_failure(o.channel, started.error()));

    std::fprintf(stderr, "[audio:%s] opened %s (%uHz, %uch)\n", o.channel.c_str(), name.c_str(), format.rate,
                 unsigned(format.channels));
    // Counted after a successful start, so a device that was refused does not keep the session
    // waiting for its loss.
    if (o.loss) o.loss->opened();
    if (!o.log_id.empty())
        append_log_line(o.log_id, "audio_capture_started",
                        "source=" + o.channel + " device=" + name + " sample_rate=" + std::to_string(format.rate) +
                            " channels=" + std::to_string(format.channels));
    return std::move(*stream);
}

}  // namespace tsr
