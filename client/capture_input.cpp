#include "client/capture_input.hpp"

#include <cstdio>

#include "client/audio.hpp"
#include "client/diagnostics.hpp"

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
    while (r.rms > seen && !state.stats->peak.compare_exchange_weak(seen, r.rms)) {
    }
}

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
    if (state.error_reported || !state.context || !state.context->events) return;
    state.error_reported = true;
    state.context->events->emit_error_event(state.context->source, state.context->code + ": " + error.text,
                                            std::nullopt);
}

Fallible<pa::StreamPtr> open_capture_input(pa::Host& host, pa::StreamHost& streams, CaptureInputOptions o) {
    auto device = check_endpoint_identity(host, o.endpoint_id);
    if (!device) return std::unexpected(device.error());
    const std::string name = device->name ? *device->name : std::string("未知设备");
    if (device->flow != pa::Flow::Capture)
        return std::unexpected(std::string("读取输入设备配置失败：Device does not support input"));
    if (!device->default_format)
        return std::unexpected("读取输入设备配置失败：" + device->default_format.error().text);
    const pa::DeviceFormat format = *device->default_format;
    if (auto e = o.sink->configure(format.rate, format.channels, o.channel == "me")) return std::unexpected(*e);
    if (format.sample != pa::SampleFormat::I16 && format.sample != pa::SampleFormat::U16 &&
        format.sample != pa::SampleFormat::F32)
        return std::unexpected("暂不支持该输入采样格式：" + std::string(pa::sample_format_name(format.sample)));

    auto forward = std::make_shared<CaptureForward>(CaptureForward{o.sink, o.queue, o.evict_oldest, o.stats});
    auto errors = std::make_shared<CaptureErrorState>(CaptureErrorState{o.context, o.channel, o.log_id, o.sink});
    pa::StreamCallbacks callbacks;
    callbacks.data = [forward](pa::Block& b, const pa::StreamTiming& t) {
        forward_capture_block(*forward, b, t, std::chrono::steady_clock::now());
    };
    callbacks.error = [errors](const pa::StreamError& e) { on_capture_stream_error(*errors, e); };
    auto stream = streams.open_stream(device->handle, format, std::move(callbacks));
    if (!stream) return std::unexpected("打开输入设备失败：" + stream.error().text);
    if (auto started = (*stream)->start(); !started)
        return std::unexpected("启动输入设备失败：" + started.error().text);

    std::fprintf(stderr, "[audio:%s] opened %s (%uHz, %uch)\n", o.channel.c_str(), name.c_str(), format.rate,
                 unsigned(format.channels));
    if (!o.log_id.empty())
        append_log_line(o.log_id, "audio_capture_started",
                        "source=" + o.channel + " device=" + name + " sample_rate=" + std::to_string(format.rate) +
                            " channels=" + std::to_string(format.channels));
    return std::move(*stream);
}

}  // namespace tsr
