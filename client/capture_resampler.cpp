#include "client/capture_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tsr {

namespace {

constexpr std::uint32_t kOutputRate = 16000;
constexpr std::size_t kPhases = 256;
constexpr double kCutoff = 0.9375;

double blackman_harris(double n, double length) {
    const double x = 2.0 * std::numbers::pi * n / length;
    return 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
}

}  // namespace

SincResampler::SincResampler(std::uint32_t input_rate, std::size_t block_size)
    : rate_(input_rate),
      block_(block_size),
      taps_(((input_rate + kOutputRate - 1) / kOutputRate) * 128),
      table_((kPhases + 1) * taps_),
      history_(taps_ + block_size, 0.0f) {
    // Cutoff relative to the input's Nyquist frequency: 0.9375 of the lower
    // of the two Nyquist frequencies.
    const double fc = kCutoff * std::min(1.0, double(kOutputRate) / input_rate);
    const double half = double(taps_) / 2;
    double sum = 0;
    std::vector<double> raw(table_.size());
    for (std::size_t p = 0; p <= kPhases; ++p) {
        for (std::size_t k = 0; k < taps_; ++k) {
            // Distance from the output instant to input tap k at this phase.
            double x = double(p) / kPhases + half - 1 - double(k);
            double u = std::numbers::pi * fc * x;
            double sinc = x == 0 ? 1.0 : std::sin(u) / u;
            double v = fc * sinc * blackman_harris(x + half, double(taps_));
            raw[p * taps_ + k] = v;
            if (p < kPhases) sum += v;
        }
    }
    // DC gain 1: on average a phase's taps sum to one.
    const double scale = double(kPhases) / sum;
    for (std::size_t i = 0; i < raw.size(); ++i) table_[i] = float(raw[i] * scale);
}

std::uint64_t SincResampler::output_delay() const { return taps_ * kOutputRate / rate_ / 2; }

std::size_t SincResampler::max_output() const { return block_ * kOutputRate / rate_ + 2; }

std::size_t SincResampler::process(const float* in, float* out) {
    std::copy(in, in + block_, history_.begin() + std::ptrdiff_t(taps_));
    const std::uint64_t end = consumed_ + block_;
    std::size_t n = 0;
    for (;;) {
        // Output j sits at input time j × rate / 16000 − taps / 2; split the
        // tap-window start into an integer and a phase in exact integers.
        const std::uint64_t scaled = next_output_ * rate_;
        const std::uint64_t whole = scaled / kOutputRate;
        if (whole >= end) break;
        const std::uint64_t rem = scaled % kOutputRate;
        const std::uint64_t pos = rem * kPhases;
        const std::size_t phase = std::size_t(pos / kOutputRate);
        const float frac = float(pos % kOutputRate) / float(kOutputRate);
        // First tap: input index whole − taps + 1; history_[0] is input
        // consumed_ − taps.
        const float* x = history_.data() + (whole + 1 - consumed_);
        const float* a = table_.data() + phase * taps_;
        const float* b = a + taps_;
        float sa = 0, sb = 0;
        for (std::size_t k = 0; k < taps_; ++k) {
            sa += x[k] * a[k];
            sb += x[k] * b[k];
        }
        out[n++] = sa + (sb - sa) * frac;
        ++next_output_;
    }
    consumed_ = end;
    std::copy(history_.end() - std::ptrdiff_t(taps_), history_.end(), history_.begin());
    return n;
}

void SincResampler::reset() {
    std::fill(history_.begin(), history_.end(), 0.0f);
    next_output_ = 0;
    consumed_ = 0;
}

CaptureResampler::CaptureResampler(std::uint32_t input_rate)
    : rate_(input_rate), block_((input_rate + 199) / 200, 0.0f) {
    if (input_rate != kOutputRate) {
        filter_.emplace(input_rate, block_.size());
        output_.resize(filter_->max_output());
        discard_ = filter_->output_delay();
    }
}

void CaptureResampler::emit(std::int16_t v, std::vector<std::uint8_t>& out) {
    out.push_back(std::uint8_t(std::uint16_t(v) & 0xff));
    out.push_back(std::uint8_t(std::uint16_t(v) >> 8));
}

std::uint64_t CaptureResampler::due_total() const {
    return (fed_ * kOutputRate + rate_ - 1) / rate_;
}

void CaptureResampler::push(float sample, std::vector<std::uint8_t>& out) {
    ++fed_;
    if (!filter_) {
        ++emitted_;
        emit(std::int16_t(sample), out);
        return;
    }
    block_[index_++] = sample;
    if (index_ == block_.size()) run_block(out);
}

void CaptureResampler::run_block(std::vector<std::uint8_t>& out) {
    std::size_t n = filter_->process(block_.data(), output_.data());
    std::size_t first = std::size_t(std::min<std::uint64_t>(discard_, n));
    discard_ -= first;
    std::uint64_t due = due_total() - std::min(due_total(), emitted_);
    std::size_t count = std::size_t(std::min<std::uint64_t>(due, n - first));
    for (std::size_t i = first; i < first + count; ++i) {
        float v = std::clamp(std::round(output_[i]), -32768.0f, 32767.0f);
        emit(std::int16_t(v), out);
    }
    emitted_ += count;
    index_ = 0;
}

void CaptureResampler::flush(std::vector<std::uint8_t>& out) {
    if (filter_) {
        while (emitted_ < due_total()) {
            std::fill(block_.begin() + std::ptrdiff_t(index_), block_.end(), 0.0f);
            run_block(out);
        }
    }
    reset();
}

void CaptureResampler::reset() {
    if (filter_) {
        filter_->reset();
        discard_ = filter_->output_delay();
    }
    std::fill(block_.begin(), block_.end(), 0.0f);
    index_ = 0;
    fed_ = 0;
    emitted_ = 0;
}

}  // namespace tsr
