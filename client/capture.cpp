/*
 * Turns blocks of captured samples into timestamped chunks and hands them from producer threads to
 * a consumer. CaptureSink reduces each block to one channel, resamples it into a pending byte
 * buffer and cuts full chunks from that, stamping them from an origin it recomputes with each
 * block. CaptureQueue holds the chunks in order with markers, and either makes room or refuses
 * audio when full. An active sink must be configured before samples arrive. Locks nest one way:
 * the sink keeps its mutex while it pushes, and the queue takes its own inside.
 */
#include "client/capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/panic.hpp"

namespace tsr {

namespace pa = platform::audio;

namespace {

constexpr std::size_t kChunkBytes = 3200;
// How late a block may start, measured from the expected end of the previous one, before the audio
// counts as broken.
constexpr std::int64_t kGapNs = 500'000'000;
// 1,000,000,000 ns / 16,000 samples per second, so the 1600 samples of a full chunk span exactly
// 100 ms.
constexpr std::int64_t kNsPerOutputSample = 62'500;

bool is_audio(const CaptureChunk& c) { return std::holds_alternative<chunk::Audio>(c); }

std::int16_t to_i16(const SampleBlock& b, std::size_t i) {
    switch (b.format) {
        case pa::SampleFormat::I16: return static_cast<const std::int16_t*>(b.data)[i];
        case pa::SampleFormat::U16:
            // Shifts the unsigned midpoint to zero: 32768 becomes 0 and 0 becomes -32768.
            return std::int16_t(std::int32_t(static_cast<const std::uint16_t*>(b.data)[i]) - 32768);
        // Whatever is not I16 or U16 is read as float, so other formats have to be refused before
        // a block gets here.
        default: {
            float f = static_cast<const float*>(b.data)[i];
            // std::clamp lets NaN through and converting NaN to an integer is undefined, so it
            // becomes silence first. Other values lose their fraction towards zero: 0.5 gives
            // 16383.5, then 16383.
            if (std::isnan(f)) return 0;
            float v = std::clamp(f, -1.0f, 1.0f) * 32767.0f;
            return std::int16_t(std::clamp(v, -32768.0f, 32767.0f));
        }
    }
}

}  // namespace

// ---- queue ------------------------------------------------------------------

CaptureQueue::CaptureQueue(std::size_t capacity, const platform::Clock& clock)
    : clock_(clock), capacity_(std::max<std::size_t>(capacity, 1)) {}

std::size_t CaptureQueue::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

std::optional<CaptureChunk> CaptureQueue::try_pop() {
    std::lock_guard lock(mu_);
    if (entries_.empty()) return std::nullopt;
    CaptureChunk c = std::move(entries_.front());
    entries_.pop_front();
    return c;
}

// The permit is one flag, so several pushes collapse into one wake-up, and it may be left over
// from an entry that an earlier try_pop already took. An empty result can therefore come before
// the limit has passed; it means nothing is queued now, not that the time is up.
std::optional<CaptureChunk> CaptureQueue::pop_wait(std::chrono::milliseconds limit) {
    if (auto c = try_pop()) return c;
    {
        std::unique_lock lock(wake_mu_);
        wake_.wait_for(lock, limit, [&] { return permit_; });
        permit_ = false;
    }
    return try_pop();
}

// The count goes to the caller and is not added to dropped_; count_dropped_audio is there for
// that. The flags are cleared under the same lock that the pushes set them under, so they match
// the emptied queue.
std::uint64_t CaptureQueue::discard_all() {
    std::lock_guard lock(mu_);
    std::uint64_t n = std::count_if(entries_.begin(), entries_.end(), is_audio);
    entries_.clear();
    evicted_ = false;
    overflowed_ = false;
    return n;
}

std::deque<CaptureChunk> CaptureQueue::take_all() {
    std::lock_guard lock(mu_);
    std::deque<CaptureChunk> out;
    out.swap(entries_);
    evicted_ = false;
    overflowed_ = false;
    return out;
}

// Runs after mu_ is released, so a listener may pop from the queue. Pushes made by a CaptureSink
// still hold that sink's mutex here, so a listener must not call back into the sink. The
// shared_ptr copy keeps the function alive if set_wake_listener replaces it during the call.
void CaptureQueue::signal() {
    std::shared_ptr<const std::function<void()>> listener;
    {
        std::lock_guard lock(wake_mu_);
        permit_ = true;
        listener = listener_;
    }
    wake_.notify_one();
    if (listener && *listener) (*listener)();
}

void CaptureQueue::set_wake_listener(std::function<void()> listener) {
    auto shared = listener ? std::make_shared<const std::function<void()>>(std::move(listener)) : nullptr;
    std::lock_guard lock(wake_mu_);
    listener_ = std::move(shared);
}

// Needs mu_ held and a non-empty queue. Callers evict when size has reached capacity_, which the
// constructor keeps at 1 or more, so there is a front entry. Markers leave without being counted
// as dropped audio.
void CaptureQueue::evict_front_locked() {
    if (is_audio(entries_.front())) ++dropped_;
    entries_.pop_front();
}

std::pair<bool, bool> CaptureQueue::push_audio(std::vector<std::uint8_t> bytes, Instant captured_at,
                                               bool evict_oldest) {
    bool full = false;
    {
        std::lock_guard lock(mu_);
        if (entries_.size() >= capacity_) {
            full = true;
            overflowed_ = true;
            // Without eviction the new chunk is the one lost. The consumer is not woken, since
            // nothing was added.
            if (!evict_oldest) {
                ++dropped_;
                return {true, false};
            }
            evicted_ = true;
            evict_front_locked();
        }
        entries_.push_back(chunk::Audio{std::move(bytes), captured_at, clock_.steady_now()});
    }
    signal();
    return {full, true};
}

MarkerPush CaptureQueue::push_discontinuity() {
    MarkerPush r;
    {
        std::lock_guard lock(mu_);
        // Consecutive breaks merge: if the newest entry is already a discontinuity, a second one
        // adds nothing and pushed stays false. Audio or another marker in between makes a new
        // entry necessary.
        if (entries_.empty() || !std::holds_alternative<chunk::Discontinuity>(entries_.back())) {
            while (entries_.size() >= capacity_) {
                evicted_ = true;
                overflowed_ = true;
                evict_front_locked();
                ++r.evicted;
            }
            entries_.push_back(chunk::Discontinuity{clock_.steady_now()});
            r.pushed = true;
        }
    }
    signal();
    return r;
}

MarkerPush CaptureQueue::push_marker(CaptureChunk marker) {
    MarkerPush r;
    {
        std::lock_guard lock(mu_);
        // Markers are not refused: old entries make way for them whatever the eviction policy for
        // audio is.
        while (entries_.size() >= capacity_) {
            overflowed_ = true;
            evict_front_locked();
            ++r.evicted;
        }
        entries_.push_back(std::move(marker));
        r.pushed = true;
    }
    signal();
    return r;
}

// ---- sink -------------------------------------------------------------------

std::optional<std::string> CaptureSink::configure(std::uint32_t rate, std::uint16_t channels, bool select_loudest) {
    if (rate == 0) return std::string("输入音频采样率无效");
    // Zero channels count as one, which keeps the division by channels in push_samples valid.
    std::uint64_t ch = std::max<std::uint16_t>(channels, 1);
    Config c{ch, rate, select_loudest, std::vector<std::int64_t>(ch, 0), CaptureResampler(rate), {}, {}, {}, 0, 0, {}};
    c.pending.reserve(2 * kChunkBytes);
    std::lock_guard lock(mu_);
    config_.emplace(std::move(c));
    return std::nullopt;
}

// The queue stored here serves mark_discontinuity and set_active; push_samples and finish_ptt use
// the one passed to them.
void CaptureSink::attach(std::shared_ptr<CaptureQueue> queue, bool evict_oldest) {
    std::lock_guard lock(mu_);
    queue_ = std::move(queue);
    evict_oldest_ = evict_oldest;
}

bool CaptureSink::active() const {
    std::lock_guard lock(mu_);
    return active_;
}

bool CaptureSink::configured() const {
    std::lock_guard lock(mu_);
    return config_.has_value();
}

void CaptureSink::reset_locked() {
    if (!config_) return;
    auto& c = *config_;
    c.pending.clear();
    c.resampler.reset();
    c.expected.reset();
    c.origin.reset();
    c.frames_since_origin = 0;
    c.stamped_since_origin = 0;
}

std::pair<bool, bool> CaptureSink::push_chunk_locked(std::vector<std::uint8_t> bytes, CaptureQueue& queue,
                                                     bool evict_oldest) {
    auto& c = *config_;
    // Counts on from the origin in output samples: with 1600 already stamped, the chunk starts
    // 1600 * 62,500 ns = 100 ms after it. The counter advances even when the queue refuses the
    // chunk, so later stamps stay correct.
    Instant at = c.origin.value_or(Instant{}) +
                 std::chrono::nanoseconds(std::int64_t(c.stamped_since_origin) * kNsPerOutputSample);
    c.stamped_since_origin += bytes.size() / 2;
    return queue.push_audio(std::move(bytes), at, evict_oldest);
}

PushResult CaptureSink::push_samples(const SampleBlock& block, Instant captured_at, CaptureQueue& queue,
                                     bool evict_oldest) {
    std::lock_guard lock(mu_);
    if (!active_) return {};
    if (!config_) panic("samples pushed into an unconfigured capture sink");
    auto& c = *config_;
    const std::uint64_t frames = block.samples / c.channels;

    // After a reset expected is empty, so a first block cannot be a gap. With 480 frames at 48,000
    // Hz the next block is due 10 ms later and breaks the audio when it starts more than 510 ms
    // later. The reset drops the partial chunk, so no chunk joins sound from both sides.
    if (c.expected && captured_at - *c.expected > std::chrono::nanoseconds(kGapNs)) {
        reset_locked();
        queue.push_discontinuity();
    }
    const auto ns = [&](std::uint64_t n) {
        return std::chrono::nanoseconds(std::int64_t(n * 1'000'000'000ull / c.rate));
    };
    c.expected = captured_at + ns(frames);
    // Recomputed from the newest block so that stamps follow the reported capture times instead of
    // drifting with the sample count. It must use the frame count from before this block, hence
    // the increment comes after it.
    c.origin = captured_at - ns(c.frames_since_origin);
    c.frames_since_origin += frames;
    if (block.samples < c.channels) return {};

    // Mono, one 16-bit value per frame.
    c.mono.resize(frames);
    if (c.channels == 1) {
        for (std::uint64_t f = 0; f < frames; ++f) c.mono[f] = to_i16(block, f);
    } else if (c.select_loudest) {
        // The choice is made anew for each block by summed squares; on a tie the lowest channel
        // index wins.
        std::fill(c.energy.begin(), c.energy.end(), 0);
        for (std::uint64_t f = 0; f < frames; ++f)
            for (std::uint64_t ch = 0; ch < c.channels; ++ch) {
                std::int64_t v = to_i16(block, f * c.channels + ch);
                c.energy[ch] += v * v;
            }
        std::size_t loudest = std::size_t(std::max_element(c.energy.begin(), c.energy.end()) - c.energy.begin());
        for (std::uint64_t f = 0; f < frames; ++f) c.mono[f] = to_i16(block, f * c.channels + loudest);
    } else {
        for (std::uint64_t f = 0; f < frames; ++f) {
            std::int32_t a = to_i16(block, f * c.channels), b = to_i16(block, f * c.channels + 1);
            // Averages the first two channels, rounding down: -3 and 0 give -2. Further channels
            // are ignored.
            c.mono[f] = std::int16_t((a + b) >> 1);  // floor
        }
    }

    const std::size_t before = c.pending.size();
    for (std::int16_t v : c.mono) c.resampler.push(float(v), c.pending);

    PushResult r;
    // The level covers the samples this block added, not the remainder from earlier ones, and
    // stays 0 when the resampler produced nothing.
    const std::size_t n = (c.pending.size() - before) / 2;
    if (n > 0) {
        double sum = 0;
        for (std::size_t i = before; i + 1 < c.pending.size(); i += 2) {
            double v = std::int16_t(std::uint16_t(c.pending[i] | (c.pending[i + 1] << 8)));
            sum += v * v;
        }
        r.rms = std::uint32_t(std::clamp(std::sqrt(sum / double(n)), 0.0, 4294967295.0));
    }

    std::size_t at = 0;
    // Cuts whole chunks and leaves the rest for the next block: 7000 bytes give two chunks and 600
    // bytes remain. Refused chunks are consumed too but not added to r.bytes.
    while (c.pending.size() - at >= kChunkBytes) {
        std::vector<std::uint8_t> bytes(c.pending.begin() + std::ptrdiff_t(at),
                                        c.pending.begin() + std::ptrdiff_t(at + kChunkBytes));
        at += kChunkBytes;
        if (push_chunk_locked(std::move(bytes), queue, evict_oldest).second) r.bytes += kChunkBytes;
    }
    c.pending.erase(c.pending.begin(), c.pending.begin() + std::ptrdiff_t(at));
    return r;
}

void CaptureSink::mark_discontinuity() {
    std::lock_guard lock(mu_);
    if (!queue_) return;
    reset_locked();
    queue_->push_discontinuity();
}

void CaptureSink::set_active(bool active) {
    std::lock_guard lock(mu_);
    // Only the change from active to inactive queues a break; the reset below happens on each
    // call.
    if (active_ && !active && queue_) queue_->push_discontinuity();
    active_ = active;
    reset_locked();
}

void CaptureSink::begin_ptt() {
    std::lock_guard lock(mu_);
    reset_locked();
    active_ = true;
}

PttFinish CaptureSink::finish_ptt(CaptureQueue& queue, bool evict_oldest, std::uint64_t generation) {
    std::lock_guard lock(mu_);
    // Cleared under the lock that covers the whole method, so a block arriving later is ignored
    // and cannot land behind the end marker.
    active_ = false;
    PttFinish r;
    if (config_) {
        auto& c = *config_;
        c.resampler.flush(c.pending);
        std::vector<std::uint8_t> pending = std::move(c.pending);
        c.pending = {};
        c.pending.reserve(2 * kChunkBytes);
        // Unlike push_samples this also sends a short last piece, so the end of the speech is not
        // held back. The PttEnd marker follows once the tail has been offered.
        for (std::size_t at = 0; at < pending.size(); at += kChunkBytes) {
            std::size_t len = std::min(kChunkBytes, pending.size() - at);
            std::vector<std::uint8_t> piece(pending.begin() + std::ptrdiff_t(at),
                                            pending.begin() + std::ptrdiff_t(at + len));
            auto [full, pushed] = push_chunk_locked(std::move(piece), queue, evict_oldest);
            if (full) ++r.dropped_old_audio;
            if (pushed) r.bytes += len;
        }
    }
    auto m = queue.push_marker(chunk::PttEnd{generation});
    r.dropped_old_audio += m.evicted;
    r.release_enqueued = m.pushed;
    return r;
}

Instant capture_instant(Instant now, const pa::StreamTiming& timing) {
    if (timing.capture >= timing.callback) return now;
    return now - (timing.callback - timing.capture);
}

// ---- application audio ----------------------------------------------------

PushResult push_loopback_packet(LoopbackFeed& feed, const float* samples, std::size_t count, std::uint32_t rate,
                                std::uint16_t channels, bool discontinuity, Instant captured_at) {
    std::pair<std::uint32_t, std::uint16_t> format{rate, channels};
    if (!feed.format || *feed.format != format) {
        // On failure feed.format keeps its old value, so the next packet with the same bad format
        // tries again and queues another marker.
        if (feed.sink->configure(rate, channels, false)) {
            feed.queue->push_marker(chunk::CaptureFailed{});
            return {};
        }
        feed.format = format;
    }
    if (discontinuity) feed.sink->mark_discontinuity();
    // A packet without data carries no frames, so the null pointer is never read; an active sink
    // still updates its timing.
    if (!samples) count = 0;
    return feed.sink->push_samples({pa::SampleFormat::F32, samples, count}, captured_at, *feed.queue,
                                   feed.evict_oldest);
}

void report_loopback_failure(LoopbackFeed& feed) { feed.queue->push_marker(chunk::CaptureFailed{}); }

}  // namespace tsr
