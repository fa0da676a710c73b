// The 16 kHz capture resampler: where an impulse lands, the pass band, the
// cutoff and the stop band, and how much comes out once flushed.
#include "client/capture_resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace tsr {
namespace {

std::vector<std::int16_t> run(std::uint32_t rate, const std::vector<float>& input, bool flush = true) {
    CaptureResampler r(rate);
    std::vector<std::uint8_t> bytes;
    for (float s : input) r.push(s, bytes);
    if (flush) r.flush(bytes);
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = std::int16_t(std::uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    return out;
}

std::vector<float> sine(std::uint32_t rate, double hz, double amplitude, std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = float(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate));
    return v;
}

double rms(const std::vector<std::int16_t>& v, std::size_t from, std::size_t to) {
    double s = 0;
    for (std::size_t i = from; i < to; ++i) s += double(v[i]) * v[i];
    return std::sqrt(s / double(to - from));
}

TEST(CaptureResampler, AnImpulseAtInputThreeKPeaksAtOutputK) {
    for (std::size_t k : {0u, 1u, 100u, 257u}) {
        std::vector<float> in(48000, 0.0f);
        in[3 * k] = 20000.0f;
        auto out = run(48000, in);
        auto peak = std::max_element(out.begin(), out.end(),
                                     [](auto a, auto b) { return std::abs(a) < std::abs(b); });
        EXPECT_EQ(std::size_t(peak - out.begin()), k);
    }
}

TEST(CaptureResampler, PassBandCutoffAndStopBandAt48k) {
    constexpr double amplitude = 30000;
    const double in_rms = amplitude / std::sqrt(2.0);
    auto db = [&](double hz) {
        auto out = run(48000, sine(48000, hz, amplitude, 48000));
        return 20 * std::log10(rms(out, 2000, 14000) / in_rms);
    };
    EXPECT_NEAR(db(1000), 0.0, 0.1);
    EXPECT_NEAR(db(7500), -6.0, 0.5);
    EXPECT_LE(db(10000), -70.0);

    std::vector<float> dc(48000, 10000.0f);
    auto out = run(48000, dc);
    for (std::size_t i = 1000; i < 15000; i += 997) EXPECT_NEAR(out[i], 10000, 2) << i;
}

TEST(CaptureResampler, DelayIsDiscardedAndFlushingGivesEveryOutput) {
    struct Case {
        std::uint32_t rate;
        std::uint64_t delay;
    };
    for (auto c : {Case{48000, 64}, Case{44100, 69}, Case{32000, 64}, Case{8000, 128}, Case{22050, 92}}) {
        EXPECT_EQ(SincResampler(c.rate, (c.rate + 199) / 200).output_delay(), c.delay) << c.rate;
        // 1.3 s of input gives ceil(fed × 16000 / rate) samples once flushed,
        // and never more than that before.
        std::size_t fed = c.rate * 13 / 10;
        std::vector<float> in = sine(c.rate, 440, 8000, fed);
        auto partial = run(c.rate, in, false);
        EXPECT_LE(partial.size(), (fed * 16000 + c.rate - 1) / c.rate) << c.rate;
        auto full = run(c.rate, in);
        EXPECT_EQ(full.size(), (fed * 16000 + c.rate - 1) / c.rate) << c.rate;
    }
}

TEST(CaptureResampler, SixteenKilohertzPassesStraightThrough) {
    std::vector<float> in{0, 1, -1, 32767, -32768, 1234};
    auto out = run(16000, in);
    EXPECT_EQ(out, (std::vector<std::int16_t>{0, 1, -1, 32767, -32768, 1234}));
}

}  // namespace
}  // namespace tsr
