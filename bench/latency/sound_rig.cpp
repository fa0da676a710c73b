/*
 * Plays tone markers into sinks and dates their first loud sample on sources, over PulseAudio's
 * asynchronous API. SoundRig owns one threaded main loop and one context; player and probe each
 * build an object, have connect tie it to a stream and keep it until the rig dies. From then on
 * on_write and on_read run on the loop's thread, while play, arm and wait are called from outside
 * it. The two sides meet in the player's atomic pending_ and, in the probe, under mu_ and in the
 * atomic quiet count. A probe has to be armed before the marker is played, or the onset goes by
 * unrecorded.
 */
#include "bench/latency/sound_rig.hpp"
#include "common/result.hpp"

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace tsr::bench {

// The seconds are widened to 64 bits before the multiplication. The bench also turns these values
// into steady_clock time points, so the clock here must stay the one steady_clock uses.
std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

namespace {

constexpr double kToneHz = 1000;
// Well above kLoud, so the onset is found almost at once: at 48 samples a period the first tone
// sample is about 2088 and the second 4141, already past 4096.
constexpr double kToneHeight = 16000;
// A marker counts only after this many quiet samples (50 ms), so the tail of
// the one before is never taken for it.
constexpr std::int64_t kQuietBeforeSamples = 48000 / 20;

// The callbacks cast buffers to 16-bit samples and both classes carry a rate_ of 48000, so a
// change of format or rate here must be made there too.
const pa_sample_spec kFormat{PA_SAMPLE_S16LE, 48000, 1};

}  // namespace

// The instant is taken before the request is stored, so a figure counted from it includes the wait
// for the next write callback. At least one sample is asked for because zero means no request;
// 1200 ms becomes 57,600 samples. A second call before the callback has run replaces the first.
std::int64_t TonePlayer::play(std::chrono::milliseconds length) {
    const std::int64_t at = monotonic_ns();
    pending_.store(std::max<std::int64_t>(1, length.count() * rate_ / 1000));
    return at;
}

// Runs on the loop's thread and fills everything the server asks for, with silence when no tone is
// due, so the stream keeps flowing between markers. left_ and phase_ are touched only here and
// need no lock.
void TonePlayer::on_write(pa_stream* s, std::size_t nbytes, void* u) {
    auto* self = static_cast<TonePlayer*>(u);
    while (nbytes >= 2) {
        void* data = nullptr;
        // The server may offer a smaller buffer than asked for, hence the outer loop.
        std::size_t size = nbytes;
        if (pa_stream_begin_write(s, &data, &size) < 0 || !data) return;
        size &= ~std::size_t(1);
        if (size == 0) {
            // A write that was begun has to be either written or cancelled.
            pa_stream_cancel_write(s);
            return;
        }
        // The exchange takes each request exactly once. A request that comes during a tone
        // restarts it from phase zero with the new length.
        if (const std::int64_t fresh = self->pending_.exchange(0); fresh > 0) {
            self->left_ = fresh;
            self->phase_ = 0;
        }
        auto* out = static_cast<std::int16_t*>(data);
        for (std::size_t i = 0; i < size / 2; ++i) {
            std::int16_t v = 0;
            if (self->left_ > 0) {
                ++self->phase_;
                v = static_cast<std::int16_t>(kToneHeight * std::sin(2 * M_PI * kToneHz * double(self->phase_) /
                                                                     double(self->rate_)));
                --self->left_;
            }
            out[i] = v;
        }
        if (pa_stream_write(s, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        nbytes -= size;
    }
}

// Dropping the old onset keeps wait from returning the previous marker. The quiet count is left
// alone, so arming in the middle of a sound does not fire until that sound has ended and a full
// quiet stretch has followed.
void OnsetProbe::arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
    onset_.reset();
}

std::optional<std::int64_t> OnsetProbe::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The predicate also covers an onset found before this call; on a timeout the result is empty.
    seen_.wait_for(lock, limit, [&] { return onset_.has_value(); });
    return onset_;
}

void OnsetProbe::on_read(pa_stream* s, std::size_t, void* u) {
    auto* self = static_cast<OnsetProbe*>(u);
    const auto at_rate = [self](std::int64_t samples) { return samples * 1'000'000'000 / self->rate_; };
    for (;;) {
        const void* data = nullptr;
        std::size_t size = 0;
        // Size zero means nothing is left to read. A hole has a size but no data, and still has to
        // be counted and dropped below.
        if (pa_stream_peek(s, &data, &size) < 0 || size == 0) return;
        // Read before taking the lock, so that waiting for the mutex does not make the block look
        // later.
        const std::int64_t now = monotonic_ns();
        const auto count = std::int64_t(size / 2);
        std::lock_guard lock(self->mu_);
        std::int64_t quiet = self->quiet_samples_.load();
        // A sample's instant is when the source gave it out: no read sees a
        // block before it is there, so the earliest read, counted back by
        // the samples before it, dates the stream's first sample. The
        // server's latency reports jump by most of a second for a while
        // whenever another stream opens on the server, and would date a
        // marker that much too early.
        const std::int64_t start = now - at_rate(self->heard_ + count);
        // If 480 samples are there at 1010 ms the stream began at 1000 ms; a late read at 1025 ms
        // with 960 samples in all would say 1005 ms and is ignored.
        if (!self->start_ || start < *self->start_) self->start_ = start;
        if (data) {
            const auto* samples = static_cast<const std::int16_t*>(data);
            for (std::int64_t i = 0; i < count; ++i) {
                if (std::abs(int(samples[i])) < kLoud) {
                    ++quiet;
                    continue;
                }
                // The quiet run carries over from block to block. Near a zero crossing the tone
                // itself dips under kLoud for only a few samples, far short of the 2400 needed, so
                // a marker cannot trigger twice.
                if (self->armed_ && quiet >= kQuietBeforeSamples) {
                    self->armed_ = false;
                    // heard_ does not yet include this block, so adding i gives the sample's place
                    // in the stream; advancing heard_ earlier would date the onset a block late.
                    self->onset_ = *self->start_ + at_rate(self->heard_ + i);
                    self->seen_.notify_all();
                }
                // Loud samples reset the count even when unarmed, since quiet_for relies on it
                // between markers.
                quiet = 0;
            }
        } else {
            // A hole the server left: nothing loud was heard there.
            quiet += count;
        }
        self->heard_ += count;
        self->quiet_samples_.store(quiet);
        pa_stream_drop(s);
    }
}

tsr::Result<std::unique_ptr<SoundRig>> SoundRig::open() {
    std::unique_ptr<SoundRig> rig(new SoundRig());
    rig->loop_ = pa_threaded_mainloop_new();
    if (!rig->loop_) return std::unexpected(std::string("pa_threaded_mainloop_new failed"));
    rig->context_ = pa_context_new(pa_threaded_mainloop_get_api(rig->loop_), "tessarin-latency-bench");
    pa_context_set_state_callback(
        rig->context_, [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        rig->loop_);
    if (pa_threaded_mainloop_start(rig->loop_) < 0) return std::unexpected(std::string("the main loop did not start"));
    // The loop's thread is running from here on, so calls on the context need its lock.
    pa_threaded_mainloop_lock(rig->loop_);
    std::string failed;
    if (pa_context_connect(rig->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        failed = pa_strerror(pa_context_errno(rig->context_));
    } else {
        for (;;) {
            const auto st = pa_context_get_state(rig->context_);
            if (st == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(st)) {
                failed = pa_strerror(pa_context_errno(rig->context_));
                break;
            }
            // Waiting releases the lock until the state callback signals. The signal does not say
            // what changed, so the state is read again each time round.
            pa_threaded_mainloop_wait(rig->loop_);
        }
    }
    pa_threaded_mainloop_unlock(rig->loop_);
    if (!failed.empty()) return std::unexpected("the sound server: " + failed);
    return rig;
}

// Callbacks hold raw pointers to the players and probes, so they are detached under the lock
// before those objects are freed with the members.
SoundRig::~SoundRig() {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    for (auto& p : players_) {
        pa_stream_set_write_callback(p->stream_, nullptr, nullptr);
        pa_stream_disconnect(p->stream_);
        pa_stream_unref(p->stream_);
    }
    for (auto& p : probes_) {
        pa_stream_set_read_callback(p->stream_, nullptr, nullptr);
        pa_stream_disconnect(p->stream_);
        pa_stream_unref(p->stream_);
    }
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
    }
    // Stopping joins the loop's thread, which may itself need the lock, so the lock must be given
    // up first.
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    if (context_) pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
}

// Returns only once the stream is ready or has failed. `owner` goes to the callbacks as a raw
// pointer and must match `playback`: a TonePlayer for true, an OnsetProbe for false. It must
// outlive the stream.
tsr::Result<pa_stream*> SoundRig::connect(const std::string& device, bool playback,
                                                         const pa_buffer_attr& attr, void* owner) {
    pa_threaded_mainloop_lock(loop_);
    pa_stream* s = pa_stream_new(context_, playback ? "bench tone" : "bench probe", &kFormat, nullptr);
    if (!s) {
        pa_threaded_mainloop_unlock(loop_);
        return std::unexpected(std::string("pa_stream_new failed"));
    }
    pa_stream_set_state_callback(
        s, [](pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        loop_);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);
    int rc;
    if (playback) {
        // Set before connecting, so the server's first request already finds its handler.
        pa_stream_set_write_callback(s, TonePlayer::on_write, owner);
        rc = pa_stream_connect_playback(s, device.c_str(), &attr, flags, nullptr, nullptr);
    } else {
        pa_stream_set_read_callback(s, OnsetProbe::on_read, owner);
        rc = pa_stream_connect_record(s, device.c_str(), &attr, flags);
    }
    std::string failed;
    if (rc < 0) {
        failed = pa_strerror(pa_context_errno(context_));
    } else {
        for (;;) {
            const auto st = pa_stream_get_state(s);
            if (st == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(st)) {
                failed = pa_strerror(pa_context_errno(context_));
                break;
            }
            pa_threaded_mainloop_wait(loop_);
        }
    }
    // The caller frees `owner` on an error, so no callback may be left pointing at it.
    if (!failed.empty()) {
        pa_stream_set_write_callback(s, nullptr, nullptr);
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_unref(s);
    }
    pa_threaded_mainloop_unlock(loop_);
    if (!failed.empty()) return std::unexpected(device + ": " + failed);
    return s;
}

tsr::Result<TonePlayer*> SoundRig::player(const std::string& sink, std::chrono::microseconds queue) {
    auto p = std::make_unique<TonePlayer>();
    pa_buffer_attr attr{};
    // The value -1 leaves a field to the server's default; only the queue length is chosen here.
    // At 2 bytes a sample, 20 ms comes to 1920 bytes.
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = std::uint32_t(-1);
    attr.tlength = std::uint32_t(pa_usec_to_bytes(pa_usec_t(queue.count()), &kFormat));
    auto s = connect(sink, true, attr, p.get());
    if (!s) return std::unexpected(s.error());
    // The callbacks may already have run by now, which is why they use the stream they are handed
    // and not stream_. Moving the unique_ptr into the vector leaves the object's address as it
    // was.
    p->stream_ = *s;
    players_.push_back(std::move(p));
    return players_.back().get();
}

tsr::Result<OnsetProbe*> SoundRig::probe(const std::string& source,
                                                        std::chrono::microseconds fragment) {
    auto p = std::make_unique<OnsetProbe>();
    pa_buffer_attr attr{};
    attr.maxlength = attr.prebuf = attr.minreq = attr.tlength = std::uint32_t(-1);
    // A 10 ms fragment is 960 bytes, so on_read gets about 480 samples at a time.
    attr.fragsize = std::uint32_t(pa_usec_to_bytes(pa_usec_t(fragment.count()), &kFormat));
    auto s = connect(source, false, attr, p.get());
    if (!s) return std::unexpected(s.error());
    p->stream_ = *s;
    probes_.push_back(std::move(p));
    return probes_.back().get();
}

}  // namespace tsr::bench
