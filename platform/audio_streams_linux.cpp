// Streams on PulseAudio: each stream has its own context on its own threaded
// main loop, whose thread runs the callbacks. Playback fills the buffers the
// server hands out; a record hole is an over-run, an underflow an under-run,
// a failed stream any other error.
#include <pulse/pulseaudio.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "platform/audio_streams.hpp"
#include "platform/pulse_linux.hpp"
#include "platform/render_queue.hpp"

namespace tsr::platform::audio {

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I16: return "I16";
        case SampleFormat::U16: return "U16";
        case SampleFormat::I24: return "I24";
        case SampleFormat::F32: return "F32";
    }
    return "F32";
}

namespace {

// Capture callbacks read 20 ms buffers. A render stream starts with a 20 ms
// queue at the server (which lengthens it for a sink whose own latency is
// fixed higher), refilled in quarters of it: what is written waits behind no
// more than that. The loop threads run real-time where the system lets them,
// but the server's own main thread, which passes every refill on, does not:
// on a busy machine, or while the session sets itself up, so short a queue
// can run dry between two of its wake-ups. Each under-run then lengthens it
// (RenderQueue), and so does a refill that comes after more than half the
// queue played out without one, the wake-up before an under-run.
constexpr pa_usec_t kBufferUsec = 20'000;
// The priority the sound server's own threads take.
constexpr int kRealtimePriority = 5;

// Run on the loop's thread: the callbacks are short and must not wait behind
// the machine's other work. Without the right to it the thread stays as it is.
void make_loop_thread_realtime(pa_mainloop_api*, void*) {
    sched_param param{};
    param.sched_priority = kRealtimePriority;
    (void)::sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param);
}

pa_buffer_attr render_buffer(pa_usec_t queue, const pa_sample_spec& sample) {
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // The default pre-buffer: after an under-run the server waits for the
    // queue to fill again and goes on where it stopped, dropping nothing.
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(queue, &sample));
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(queue / 4, &sample));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    return attr;
}

std::size_t sample_bytes(SampleFormat f) { return f == SampleFormat::F32 ? 4 : 2; }

class PulseStream final : public Stream {
  public:
    PulseStream(const DeviceHandle& device, const DeviceFormat& format, StreamCallbacks callbacks)
        : device_(device), format_(format), callbacks_(std::move(callbacks)) {}
    ~PulseStream() override { close(); }

    Result<void> open() {
        pa_sample_format_t sf;
        if (format_.sample == SampleFormat::I16) {
            sf = PA_SAMPLE_S16LE;
        } else if (format_.sample == SampleFormat::F32) {
            sf = PA_SAMPLE_FLOAT32LE;
        } else {
            return std::unexpected(make_error(kFail, "Unsupported sample format " +
                                                         std::string(sample_format_name(format_.sample))));
        }
        pa_sample_spec sample_format{sf, format_.rate, static_cast<std::uint8_t>(format_.channels)};
        if (!pa_sample_spec_valid(&sample_format)) return std::unexpected(pulse::error_of(PA_ERR_INVALID));

        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return std::unexpected(make_error(kFail, "PulseAudio main loop could not be created"));
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tessarin");
        if (!context_) return std::unexpected(make_error(kFail, "PulseAudio context could not be created"));
        pa_context_set_state_callback(context_, on_context_state, this);
        if (pa_threaded_mainloop_start(loop_) < 0)
            return std::unexpected(make_error(kFail, "PulseAudio main loop could not be started"));

        pa_threaded_mainloop_lock(loop_);
        pa_mainloop_api_once(pa_threaded_mainloop_get_api(loop_), make_loop_thread_realtime, nullptr);
        auto fail = [&](int e) {
            pa_threaded_mainloop_unlock(loop_);
            return std::unexpected(pulse::error_of(e == PA_OK ? PA_ERR_UNKNOWN : e));
        };
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail(pa_context_errno(context_));
        for (;;) {
            pa_context_state_t st = pa_context_get_state(context_);
            if (st == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(st)) return fail(pa_context_errno(context_));
            pa_threaded_mainloop_wait(loop_);
        }
        stream_ = pa_stream_new(context_, "tessarin", &sample_format, nullptr);
        if (!stream_) return fail(pa_context_errno(context_));
        pa_stream_set_state_callback(stream_, on_stream_state, this);
        sample_format_ = sample_format;
        pa_buffer_attr attr = render_buffer(queue_usec(), sample_format);
        if (device_.flow != Flow::Render) {
            attr.tlength = attr.minreq = static_cast<std::uint32_t>(-1);
            attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kBufferUsec, &sample_format));
        }
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                    PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE |
                                                    PA_STREAM_START_CORKED);
        int rc;
        if (device_.flow == Flow::Render) {
            pa_stream_set_write_callback(stream_, on_write, this);
            pa_stream_set_underflow_callback(stream_, on_underflow, this);
            rc = pa_stream_connect_playback(stream_, device_.server_name.c_str(), &attr, flags, nullptr, nullptr);
        } else {
            pa_stream_set_read_callback(stream_, on_read, this);
            rc = pa_stream_connect_record(stream_, device_.server_name.c_str(), &attr, flags);
        }
        if (rc < 0) return fail(pa_context_errno(context_));
        for (;;) {
            pa_stream_state_t st = pa_stream_get_state(stream_);
            if (st == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(st)) return fail(pa_context_errno(context_));
            pa_threaded_mainloop_wait(loop_);
        }
        ready_ = true;
        pa_threaded_mainloop_unlock(loop_);
        return {};
    }

    Result<void> start() override {
        if (!loop_ || !stream_) return std::unexpected(make_error(kFail, "The stream is closed"));
        pa_threaded_mainloop_lock(loop_);
        // No reply callback: the reply comes after this returns, so it may
        // point at nothing of this frame; the write and timing callbacks wake.
        pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr);
        if (!op) {
            int e = pa_context_errno(context_);
            pa_threaded_mainloop_unlock(loop_);
            return std::unexpected(pulse::error_of(e));
        }
        pa_operation_unref(op);
        pa_threaded_mainloop_unlock(loop_);
        return {};
    }

    void close() override {
        if (!loop_) return;
        if (pa_threaded_mainloop_in_thread(loop_)) return;  // never from a callback
        pa_threaded_mainloop_lock(loop_);
        closing_ = true;
        if (queue_change_) {
            pa_operation_cancel(queue_change_);
            pa_operation_unref(queue_change_);
            queue_change_ = nullptr;
        }
        if (stream_) {
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
        }
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
        }
        pa_threaded_mainloop_unlock(loop_);
        // Joins the loop's thread: no callback runs after this.
        pa_threaded_mainloop_stop(loop_);
        if (stream_) pa_stream_unref(stream_);
        if (context_) pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
        stream_ = nullptr;
        context_ = nullptr;
        loop_ = nullptr;
    }

  private:
    void report(StreamErrorKind kind, std::string text, std::uint32_t hr = 0) {
        if (closing_ || !callbacks_.error) return;
        callbacks_.error(StreamError{kind, std::move(text), hr});
    }
    void report(const Error& e) { report(StreamErrorKind::Other, e.text, e.hr); }

    static void on_context_state(pa_context* c, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        if (self->ready_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && !self->failed_) {
            self->failed_ = true;
            self->report(pulse::error_of(pa_context_errno(c)));
        }
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    static void on_stream_state(pa_stream* s, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        pa_stream_state_t st = pa_stream_get_state(s);
        if (self->ready_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && !self->failed_) {
            self->failed_ = true;
            int e = pa_context_errno(self->context_);
            // A device that went away ends its streams with "killed".
            if (e == PA_OK || st == PA_STREAM_TERMINATED) e = PA_ERR_KILLED;
            self->report(pulse::error_of(e));
        }
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    // One step longer, unless the last step is still on its way: one stall
    // seen twice (a late refill, then the under-run) is one step. What the
    // longer queue holds more is written at once, before the server asks, so
    // the longer wait it now keeps at the sink never finds the queue short.
    bool lengthen(pa_stream* s, std::chrono::steady_clock::time_point now, bool write_ahead) {
        if (queue_change_) return false;
        const pa_usec_t before = queue_usec();
        const auto longer = queue_.lengthen(now);
        if (!longer) return false;
        if (write_ahead) fill(s, pa_usec_to_bytes(pa_usec_t(longer->count()) - before, &sample_format_));
        ask_for_queue(s);
        return true;
    }

    bool shorten_if_steady(pa_stream* s, std::chrono::steady_clock::time_point now) {
        if (queue_change_ || !queue_.shorten_if_steady(now)) return false;
        ask_for_queue(s);
        return true;
    }

    void ask_for_queue(pa_stream* s) {
        const pa_buffer_attr attr = render_buffer(queue_usec(), sample_format_);
        queue_change_ = pa_stream_set_buffer_attr(s, &attr, on_queue_set, this);
    }

    pa_usec_t queue_usec() const { return pa_usec_t(queue_.length().count()); }

    // Asks come a quarter of the queue apart, or at the server's own longer
    // period, and two of them often come as one: two and a half gone by is late.
    std::chrono::microseconds late_after(pa_stream* s) const {
        pa_usec_t period = queue_usec() / 4;
        if (const pa_buffer_attr* attr = pa_stream_get_buffer_attr(s))
            period = std::max(period, pa_bytes_to_usec(attr->minreq, &sample_format_));
        return std::chrono::microseconds(5 * period / 2);
    }

    static void on_queue_set(pa_stream*, int, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        pa_operation_unref(self->queue_change_);
        self->queue_change_ = nullptr;
        // The server's asks follow the new queue from here on.
        self->last_write_.reset();
    }

    static void on_underflow(pa_stream* s, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        // The server waits for the whole queue again before it plays on.
        (void)self->lengthen(s, std::chrono::steady_clock::now(), false);
        // The queue fills up again before playing on: no refill is late meanwhile.
        self->last_write_.reset();
        self->report(StreamErrorKind::Discontinuity,
                     "buffer under-run; play-out queue now " + std::to_string(self->queue_usec() / 1000) + " ms");
    }

    static void on_write(pa_stream* s, std::size_t nbytes, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        const auto now = std::chrono::steady_clock::now();
        const bool playing = pa_stream_is_corked(s) != 1;
        // The first ask after a start, an under-run or a new queue is not a late one.
        const bool late = self->last_write_ && now - *self->last_write_ > self->late_after(s);
        const auto gap = late ? std::chrono::duration_cast<std::chrono::milliseconds>(now - *self->last_write_)
                              : std::chrono::milliseconds(0);
        self->fill(s, nbytes);
        if (late) {
            if (self->lengthen(s, now, true) && self->callbacks_.lengthened && !self->closing_)
                self->callbacks_.lengthened(std::chrono::milliseconds(self->queue_usec() / 1000), gap);
        } else if (playing && self->shorten_if_steady(s, now) && self->callbacks_.shortened && !self->closing_) {
            self->callbacks_.shortened(std::chrono::milliseconds(self->queue_usec() / 1000));
        }
        if (playing) self->last_write_ = now;
    }

    void fill(pa_stream* s, std::size_t nbytes) {
        const std::size_t frame = sample_bytes(format_.sample) * format_.channels;
        while (nbytes >= frame) {
            void* data = nullptr;
            std::size_t size = nbytes;
            if (pa_stream_begin_write(s, &data, &size) < 0 || !data) return;
            size -= size % frame;
            if (size == 0) {
                pa_stream_cancel_write(s);
                return;
            }
            Block block{format_.sample, data, size / sample_bytes(format_.sample)};
            StreamTiming timing;
            timing.callback = timing.capture = std::chrono::steady_clock::now();
            if (callbacks_.data) callbacks_.data(block, timing);
            if (pa_stream_write(s, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            nbytes -= size;
        }
    }

    static void on_read(pa_stream* s, std::size_t, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        for (;;) {
            const void* data = nullptr;
            std::size_t size = 0;
            if (pa_stream_peek(s, &data, &size) < 0 || size == 0) return;
            if (!data) {
                self->report(StreamErrorKind::Discontinuity, "buffer over-run");
            } else {
                auto now = std::chrono::steady_clock::now();
                StreamTiming timing{now, now};
                pa_usec_t latency = 0;
                int negative = 0;
                if (pa_stream_get_latency(s, &latency, &negative) == 0 && !negative)
                    timing.capture = now - std::chrono::microseconds(latency);
                std::size_t bytes = sample_bytes(self->format_.sample);
                Block block{self->format_.sample, const_cast<void*>(data), size / bytes};
                if (self->callbacks_.data) self->callbacks_.data(block, timing);
            }
            pa_stream_drop(s);
        }
    }

    DeviceHandle device_;
    DeviceFormat format_;
    StreamCallbacks callbacks_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_sample_spec sample_format_{};
    // The render queue asked of the server; only the loop thread changes it.
    RenderQueue queue_;
    pa_operation* queue_change_ = nullptr;
    // When the last refill was written while playing; none after a start or
    // an under-run. Only the loop thread reads and writes these.
    std::optional<std::chrono::steady_clock::time_point> last_write_;
    bool ready_ = false, failed_ = false, closing_ = false;
};

class PulseStreamHost final : public StreamHost {
  public:
    Result<StreamPtr> open_stream(const DeviceHandle& device, const DeviceFormat& format,
                                  StreamCallbacks callbacks) override {
        auto stream = std::make_unique<PulseStream>(device, format, std::move(callbacks));
        TSR_TRY(stream->open());
        return StreamPtr(std::move(stream));
    }
};

}  // namespace

StreamHost& system_stream_host() {
    static PulseStreamHost host;
    return host;
}

}  // namespace tsr::platform::audio
