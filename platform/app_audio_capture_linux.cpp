// Loopback capture on PulseAudio. One process tree: every sink-input whose
// application.process.id is the target or one of its descendants gets a
// monitor stream (redone as sink-inputs appear), and the streams are summed
// into 20 ms packets paced by the clock, silent while none plays. The whole
// system: the default sink's monitor as it comes.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "platform/app_audio_linux.hpp"
#include "platform/pulse_linux.hpp"

namespace tsr::platform::app_audio {

namespace {

using namespace std::chrono_literals;
using audio::make_error;
using Clock = std::chrono::steady_clock;

// Every tap asks for this one format whatever the application plays; the server converts, so
// samples of different taps can be added one to one.
constexpr std::uint32_t kTapRate = 48000;
constexpr std::uint16_t kTapChannels = 2;
constexpr std::uint32_t kPacketFrames = kTapRate / 50;  // 20 ms
// 960 frames of two channels make 1920 values.
constexpr std::size_t kPacketSamples = std::size_t(kPacketFrames) * kTapChannels;
// A tap starts contributing once it holds two packets, and keeps at most ten.
constexpr std::size_t kPrimeSamples = 2 * kPacketSamples;
constexpr std::size_t kMaxTapSamples = 10 * kPacketSamples;
// In packets, and equal to what a tap holds at most: 200 ms.
constexpr std::uint64_t kMaxCatchUp = 10;

// The value -1 leaves a field to the server. Only fragsize matters for recording here: 20 ms of
// 16-bit stereo at 48000 Hz is 3840 bytes per delivery.
pa_buffer_attr buffer_attr(const pa_sample_spec& spec) {
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &spec));
    return attr;
}

// ADJUST_LATENCY lets the server tune the source to the requested fragment size, and DONT_MOVE
// keeps the stream on the monitor it was connected to.
constexpr auto kStreamFlags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                             PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);

// Whether `pid` is `root` or descends from it.
bool in_tree(std::uint32_t pid, std::uint32_t root, const std::map<std::uint32_t, std::uint32_t>& parents) {
    // Climbs from child to parent until root is met. The depth limit ends a walk through parents
    // that form a circle, which can arise when process ids are reused while the table is read.
    for (int depth = 0; depth < 4096 && pid != 0; ++depth) {
        if (pid == root) return true;
        auto it = parents.find(pid);
        // An unknown parent, or a process listed as its own parent, ends the climb without a
        // match.
        if (it == parents.end() || it->second == pid) return false;
        pid = it->second;
    }
    return false;
}

// A nonzero pid_ selects the mix of one process tree, zero the whole default device. Stream
// callbacks run on the PulseAudio loop thread with the loop lock held and fill the buffers; next()
// takes the same lock to empty them. That lock is the only guard for the shared members, so new
// code touching them must hold it too.
class PulseLoopback final : public LoopbackSource {
  public:
    PulseLoopback(std::unique_ptr<pulse::Connection> c, std::uint32_t pid, std::function<void()> waker, System& sys)
        : conn_(std::move(c)), pid_(pid), waker_(std::move(waker)), sys_(sys) {}

    // Callbacks are removed and streams dropped under the lock, and only then is the loop stopped,
    // since stopping it waits for its thread.
    ~PulseLoopback() override {
        pa_threaded_mainloop_lock(conn_->loop());
        pa_context_set_subscribe_callback(conn_->context(), nullptr, nullptr);
        for (auto& [index, tap] : taps_) drop_stream(tap.stream);
        drop_stream(system_stream_);
        // A sink lookup may still be answered before the loop stops; tap() sees this mark and
        // opens no new stream.
        closing_ = true;
        pa_threaded_mainloop_unlock(conn_->loop());
        // Must be explicit: conn_ is declared first and would be destroyed last, leaving the loop
        // running while the maps its callbacks use are already gone.
        conn_.reset();  // stops the loop: no callback runs after this
    }

    PacketFormat format() const override { return format_; }

    Result<void> start_process() {
        format_ = {SampleFormat::I16, kTapRate, kTapChannels};
        mix_.assign(kPacketSamples, 0);
        // Packet times are counted from here, so silent packets come due even before the first tap
        // exists.
        origin_ = Clock::now();
        pa_threaded_mainloop_lock(conn_->loop());
        // Subscribing comes before listing, so a sink-input that appears in between is not missed.
        // One reported both ways is tapped once, because consider() skips known indexes.
        pa_context_set_subscribe_callback(conn_->context(), on_event, this);
        pa_operation* op = pa_context_subscribe(conn_->context(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
        if (op) pa_operation_unref(op);
        op = pa_context_get_sink_input_info_list(conn_->context(), on_sink_input, this);
        // Success means only that the list was requested; the taps open later from callbacks.
        bool ok = op != nullptr;
        if (op) pa_operation_unref(op);
        pa_threaded_mainloop_unlock(conn_->loop());
        if (!ok) return std::unexpected(conn_->context_error());
        return {};
    }

    Result<void> start_system() {
        // Both queries run before the lock is taken, so an early return on failure leaves nothing
        // locked.
        auto defaults = TSR_TRY(conn_->defaults());
        auto sinks = TSR_TRY(conn_->sinks());
        auto it = std::find_if(sinks.begin(), sinks.end(), [&](const auto& s) { return s.name == defaults.sink; });
        if (it == sinks.end()) return std::unexpected(make_error(audio::kElementNotFound, "no default playback device"));
        // Rate and channel count follow the device; only the sample type is set to float.
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, it->sample.rate, it->sample.channels};
        format_ = {SampleFormat::F32, spec.rate, spec.channels};
        pa_threaded_mainloop_lock(conn_->loop());
        system_stream_ = pa_stream_new(conn_->context(), "tessarin loopback", &spec, nullptr);
        int rc = -1;
        if (system_stream_) {
            // The callbacks are set before connecting, because on_system_state() has to signal the
            // wait below.
            pa_stream_set_read_callback(system_stream_, on_system_read, this);
            pa_stream_set_state_callback(system_stream_, on_system_state, this);
            pa_buffer_attr attr = buffer_attr(spec);
            rc = pa_stream_connect_record(system_stream_, it->monitor_source.c_str(), &attr, kStreamFlags);
        }
        if (rc >= 0) {
            // Waiting releases the lock so the loop thread can make progress. The state is read
            // again after each wake-up, as read callbacks signal too.
            for (;;) {
                pa_stream_state_t st = pa_stream_get_state(system_stream_);
                if (st == PA_STREAM_READY) break;
                if (!PA_STREAM_IS_GOOD(st)) {
                    rc = -1;
                    break;
                }
                pa_threaded_mainloop_wait(conn_->loop());
            }
        }
        Result<void> r;
        // The error is read while the lock is still held. A stream that failed to start stays in
        // system_stream_ for the destructor to drop.
        if (rc < 0) r = std::unexpected(conn_->context_error());
        pa_threaded_mainloop_unlock(conn_->loop());
        return r;
    }

    // The returned packet points into mix_ or out_f32_, which callbacks do not touch, so it stays
    // valid after unlocking until the next call.
    Result<std::optional<Packet>> next() override {
        pa_threaded_mainloop_lock(conn_->loop());
        auto r = pid_ ? next_mix() : next_system();
        pa_threaded_mainloop_unlock(conn_->loop());
        return r;
    }

  private:
    // One monitor stream of one sink-input. Callbacks append to held and set ended; next_mix()
    // consumes held, switches primed and removes ended taps.
    struct Tap {
        pa_stream* stream = nullptr;
        std::vector<std::int16_t> held;
        bool primed = false;
        bool ended = false;
    };

    // Needs the loop lock. Callbacks are cleared first so that disconnecting cannot call back into
    // this object, and the pointer is nulled so a second call does nothing.
    void drop_stream(pa_stream*& s) {
        if (!s) return;
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
        s = nullptr;
    }

    // Called from stream callbacks, so the waker should only signal another thread: next() takes
    // the loop lock, which PulseAudio forbids on the loop thread.
    void wake() {
        if (waker_) waker_();
    }

    Result<std::optional<Packet>> next_system() {
        // A failure goes before samples still held and is returned again on each later call.
        if (system_failed_) return std::unexpected(*system_failed_);
        if (held_f32_.empty()) return std::optional<Packet>{};
        // Swapping hands over all that has gathered as one packet of varying length, while
        // callbacks go on filling the other buffer.
        out_f32_.swap(held_f32_);
        held_f32_.clear();
        Packet p;
        p.data = out_f32_.data();
        p.frames = std::uint32_t(out_f32_.size() / format_.channels);
        p.flags = system_flags_;
        // The newest frame is taken as just captured, so the first is as old as the packet is
        // long: 960 frames at 48000 Hz give 20,000,000 ns.
        p.age_ns = std::uint64_t(p.frames) * 1'000'000'000ULL / format_.rate;
        system_flags_ = 0;
        return std::optional<Packet>{p};
    }

    Result<std::optional<Packet>> next_mix() {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(conn_->context())))
            return std::unexpected(conn_->context_error());
        for (auto it = taps_.begin(); it != taps_.end();) {
            if (it->second.ended) {
                // The key is the stream pointer, so it has to be erased before drop_stream() nulls
                // that pointer.
                tap_keys_.erase(it->second.stream);
                drop_stream(it->second.stream);
                it = taps_.erase(it);
            } else {
                ++it;
            }
        }
        // Whole 20 ms steps since the start: after 50 ms two packets are due, and the reader gets
        // one per call until emitted_ reaches that number.
        auto due = std::uint64_t((Clock::now() - origin_) / 20ms);
        if (due <= emitted_) return std::optional<Packet>{};
        std::uint32_t flags = 0;
        // With 30 due and 5 emitted the gap is 25, so emitted_ jumps to 29 and only one packet
        // follows. A gap of exactly 10 is still made up packet by packet.
        if (due - emitted_ > kMaxCatchUp) {
            // The reader fell behind by more than the taps can hold.
            emitted_ = due - 1;
            flags |= kPacketDiscontinuity;
        }
        // Sums are 32 bits wide so that several loud taps can exceed the 16-bit range before they
        // are clamped.
        std::vector<std::int32_t> sum(kPacketSamples, 0);
        bool any = false;
        for (auto& [index, tap] : taps_) {
            if (tap.held.size() > kMaxTapSamples) {
                // Drops the oldest samples and keeps the newest 200 ms, so a tap that runs ahead
                // does not add lasting delay.
                tap.held.erase(tap.held.begin(), tap.held.end() - std::ptrdiff_t(kMaxTapSamples));
                flags |= kPacketDiscontinuity;
            }
            if (!tap.primed && tap.held.size() >= kPrimeSamples) tap.primed = true;
            if (!tap.primed) continue;
            std::size_t n = std::min(kPacketSamples, tap.held.size());
            for (std::size_t i = 0; i < n; ++i) sum[i] += tap.held[i];
            tap.held.erase(tap.held.begin(), tap.held.begin() + std::ptrdiff_t(n));
            // The tap ran dry. What it had is mixed, the rest of its share stays silent, and it
            // must gather two packets again before it contributes, which avoids a gap in packet
            // after packet.
            if (n < kPacketSamples) tap.primed = false;
            any = any || n > 0;
        }
        // Limits instead of wrapping round: 30000 + 10000 becomes 32767.
        for (std::size_t i = 0; i < kPacketSamples; ++i) mix_[i] = std::int16_t(std::clamp(sum[i], -32768, 32767));
        ++emitted_;
        Packet p;
        p.data = mix_.data();
        p.frames = kPacketFrames;
        // Silent means that no tap gave a sample; the data is then all zeros and can still be
        // read.
        p.flags = flags | (any ? 0 : kPacketSilent);
        p.age_ns = 20'000'000;
        return std::optional<Packet>{p};
    }

    // A sink-input of the target's tree that is not tapped yet: find its
    // sink's monitor, then open a monitor stream on it.
    void consider(const pa_sink_input_info& i) {
        // Change events come here again for the same sink-input, so one already tapped or being
        // looked up is left alone.
        if (taps_.count(i.index) || pending_.count(i.index)) return;
        const char* owner = pa_proplist_gets(i.proplist, PA_PROP_APPLICATION_PROCESS_ID);
        if (!owner) return;
        char* end = nullptr;
        unsigned long owner_pid = std::strtoul(owner, &end, 10);
        // The whole property must be a number from 1 to the largest 32-bit value; "12a" or an
        // empty text is refused.
        if (end == owner || *end != '\0' || owner_pid == 0 || owner_pid > UINT32_MAX) return;
        // The process table is read anew for each candidate, so children started after the capture
        // began are found. If reading fails the map stays empty and only the target itself
        // matches.
        std::map<std::uint32_t, std::uint32_t> parents;
        if (auto procs = sys_.processes())
            for (const auto& p : *procs) parents[p.pid] = p.parent;
        if (!in_tree(std::uint32_t(owner_pid), pid_, parents)) return;
        pending_.insert(i.index);
        // Owned by on_sink_of_input(), which deletes it when the reply ends; if no request could
        // be made it is deleted below.
        auto* ask = new std::pair<PulseLoopback*, std::uint32_t>(this, i.index);
        pa_operation* op = pa_context_get_sink_info_by_index(conn_->context(), i.sink, on_sink_of_input, ask);
        if (op) {
            pa_operation_unref(op);
        } else {
            pending_.erase(i.index);
            delete ask;
        }
    }

    void tap(std::uint32_t input, const std::string& monitor) {
        // From here the entry in taps_ takes over from the pending mark. If no stream can be made
        // neither remains, and a later event for this sink-input may try again.
        pending_.erase(input);
        if (closing_ || taps_.count(input)) return;
        pa_sample_spec spec{PA_SAMPLE_S16LE, kTapRate, kTapChannels};
        pa_stream* s = pa_stream_new(conn_->context(), "tessarin application capture", &spec, nullptr);
        if (!s) return;
        // Must precede connecting; it narrows the sink's monitor to this one sink-input instead of
        // all that the sink plays.
        if (pa_stream_set_monitor_stream(s, input) < 0) {
            pa_stream_unref(s);
            return;
        }
        Tap& t = taps_[input];
        t.stream = s;
        t.held.reserve(kMaxTapSamples + kPacketSamples);
        // Registered before the callbacks are set, since they find their tap through this map.
        tap_keys_[s] = input;
        pa_stream_set_read_callback(s, on_tap_read, this);
        pa_stream_set_state_callback(s, on_tap_state, this);
        pa_buffer_attr attr = buffer_attr(spec);
        // Only marked here; the next call of next_mix() removes it like any other ended tap.
        if (pa_stream_connect_record(s, monitor.c_str(), &attr, kStreamFlags) < 0) t.ended = true;
    }

    // Gives null when the stream is no longer registered or its index now belongs to another
    // stream, so callers must check.
    Tap* tap_of(pa_stream* s) {
        auto k = tap_keys_.find(s);
        if (k == tap_keys_.end()) return nullptr;
        auto t = taps_.find(k->second);
        return t == taps_.end() || t->second.stream != s ? nullptr : &t->second;
    }

    static void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* u) {
        auto* self = static_cast<PulseLoopback*>(u);
        auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) return;  // its stream ends by itself
        // New and changed sink-inputs are both looked up, and consider() decides whether one needs
        // a tap.
        pa_operation* op = pa_context_get_sink_input_info(c, index, on_sink_input, self);
        if (op) pa_operation_unref(op);
    }

    static void on_sink_input(pa_context*, const pa_sink_input_info* i, int eol, void* u) {
        // The callback runs once per entry and once more with eol set, and a failed request also
        // arrives with eol set.
        if (eol || !i) return;
        static_cast<PulseLoopback*>(u)->consider(*i);
    }

    static void on_sink_of_input(pa_context*, const pa_sink_info* i, int eol, void* u) {
        auto* ask = static_cast<std::pair<PulseLoopback*, std::uint32_t>*>(u);
        if (eol) {
            // Once the reply list ends; a failed lookup clears the pending mark.
            ask->first->pending_.erase(ask->second);
            delete ask;
            return;
        }
        if (i && i->monitor_source_name) ask->first->tap(ask->second, i->monitor_source_name);
    }

    static void on_tap_read(pa_stream* s, std::size_t, void* u) {
        auto* self = static_cast<PulseLoopback*>(u);
        Tap* t = self->tap_of(s);
        const void* data = nullptr;
        std::size_t size = 0;
        // Takes every fragment that is ready. Each one is dropped even without a tap, or the loop
        // would see the same fragment again.
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &size) < 0 || size == 0) break;
            if (t) {
                std::size_t n = size / sizeof(std::int16_t);
                // A size without data is a hole in the recording; zeros of the same length keep
                // later samples in their place in time.
                if (data) {
                    auto* v = static_cast<const std::int16_t*>(data);
                    t->held.insert(t->held.end(), v, v + n);
                } else {
                    t->held.insert(t->held.end(), n, 0);
                }
            }
            pa_stream_drop(s);
        }
        self->wake();
    }

    static void on_tap_state(pa_stream* s, void* u) {
        auto* self = static_cast<PulseLoopback*>(u);
        auto st = pa_stream_get_state(s);
        // Only marks the tap: the stream is in use by the callback that runs now, so next_mix()
        // drops it later.
        if (st != PA_STREAM_FAILED && st != PA_STREAM_TERMINATED) return;
        // A sink-input that stops playing takes its monitor with it; the
        // target itself is watched through its process.
        if (Tap* t = self->tap_of(s)) t->ended = true;
    }

    static void on_system_read(pa_stream* s, std::size_t, void* u) {
        auto* self = static_cast<PulseLoopback*>(u);
        const void* data = nullptr;
        std::size_t size = 0;
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &size) < 0 || size == 0) break;
            std::size_t n = size / sizeof(float);
            if (data) {
                auto* v = static_cast<const float*>(data);
                self->held_f32_.insert(self->held_f32_.end(), v, v + n);
            } else {
                self->held_f32_.insert(self->held_f32_.end(), n, 0.0f);
                self->system_flags_ |= kPacketDiscontinuity;
            }
            pa_stream_drop(s);
        }
        // A reader that stopped reading must not grow this without bound.
        std::size_t cap = std::size_t(self->format_.rate) * self->format_.channels;
        if (self->held_f32_.size() > cap) {
            self->held_f32_.erase(self->held_f32_.begin(), self->held_f32_.end() - std::ptrdiff_t(cap));
            self->system_flags_ |= kPacketDiscontinuity;
        }
        self->wake();
        pa_threaded_mainloop_signal(self->conn_->loop(), 0);
    }

    static void on_system_state(pa_stream* s, void* u) {
        auto* self = static_cast<PulseLoopback*>(u);
        auto st = pa_stream_get_state(s);
        // The first failure is kept, and next_system() reports it from then on.
        if (st == PA_STREAM_FAILED && !self->system_failed_) {
            int e = pa_context_errno(pa_stream_get_context(s));
            // A stream can fail while the context reports no error; a code for "killed" then
            // stands in, so the failure is not described as success.
            self->system_failed_ = pulse::error_of(e == PA_OK ? PA_ERR_KILLED : e);
            self->wake();
        }
        pa_threaded_mainloop_signal(self->conn_->loop(), 0);
    }

    std::unique_ptr<pulse::Connection> conn_;
    std::uint32_t pid_;
    std::function<void()> waker_;
    System& sys_;
    PacketFormat format_;
    bool closing_ = false;

    std::map<std::uint32_t, Tap> taps_;
    // Leads from a stream, which is what callbacks receive, to its key in taps_; both maps must
    // change together.
    std::map<pa_stream*, std::uint32_t> tap_keys_;
    std::set<std::uint32_t> pending_;
    Clock::time_point origin_;
    // Steps of 20 ms already accounted for, including those skipped after a long pause.
    std::uint64_t emitted_ = 0;
    std::vector<std::int16_t> mix_;

    pa_stream* system_stream_ = nullptr;
    // Callbacks fill held_f32_, while out_f32_ backs the packet last handed out.
    std::vector<float> held_f32_, out_f32_;
    std::uint32_t system_flags_ = 0;
    std::optional<Error> system_failed_;
};

}  // namespace

// Opens a connection and closes it at once; reaching the sound server is the whole test.
Result<void> probe_pulse_loopback() {
    TSR_TRY(pulse::Connection::open());
    return {};
}

Result<std::unique_ptr<LoopbackSource>> open_pulse_loopback(std::uint32_t pid, std::function<void()> waker,
                                                            System& system) {
    auto c = TSR_TRY(pulse::Connection::open());
    auto source = std::make_unique<PulseLoopback>(std::move(c), pid, std::move(waker), system);
    // If starting fails, the early return destroys source, whose destructor drops any stream and
    // stops the loop.
    TSR_TRY(pid ? source->start_process() : source->start_system());
    return std::unique_ptr<LoopbackSource>(std::move(source));
}

}  // namespace tsr::platform::app_audio
