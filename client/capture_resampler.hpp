#pragma once
// Mono conversion of any capture rate to 16 kHz: a fixed-ratio windowed-sinc
// filter (Blackman-Harris window, 256 phases read with linear interpolation)
// run on fixed 5 ms input blocks, its delay discarded, its output never
// running ahead of the input fed.
#include <cstdint>
#include <optional>
#include <vector>

namespace tsr {

// The filter proper: feed it blocks of exactly `block_size()` samples.
class SincResampler {
  public:
    SincResampler(std::uint32_t input_rate, std::size_t block_size);

    std::size_t block_size() const { return block_; }
    std::size_t taps() const { return taps_; }
    // Output samples the filter lags behind its input.
    std::uint64_t output_delay() const;
    // Largest output count of one block.
    std::size_t max_output() const;
    // Runs one full block and writes its outputs to `out` (at least
    // `max_output()` long); returns how many.
    std::size_t process(const float* in, float* out);
    void reset();

  private:
    std::uint32_t rate_;
    std::size_t block_, taps_;
    std::vector<float> table_;    // (256 + 1) phases × taps
    std::vector<float> history_;  // the last `taps_` inputs, then the block
    std::uint64_t next_output_ = 0;
    std::uint64_t consumed_ = 0;
};

// The capture side's resampler: collects 5 ms input blocks, discards the
// delay, caps output at ceil(fed × 16000 / rate), appends little-endian i16.
class CaptureResampler {
  public:
    explicit CaptureResampler(std::uint32_t input_rate);

    // Appends the 16 kHz bytes made available by this sample to `out`.
    void push(float sample, std::vector<std::uint8_t>& out);
    // Runs zero-filled blocks until the output has caught up with the input
    // fed, then resets.
    void flush(std::vector<std::uint8_t>& out);
    void reset();

    std::uint64_t fed() const { return fed_; }
    std::uint64_t emitted() const { return emitted_; }
    std::uint32_t rate() const { return rate_; }

  private:
    void run_block(std::vector<std::uint8_t>& out);
    std::uint64_t due_total() const;
    void emit(std::int16_t v, std::vector<std::uint8_t>& out);

    std::uint32_t rate_;
    std::vector<float> block_;
    std::size_t index_ = 0;
    std::optional<SincResampler> filter_;  // none at 16 kHz
    std::vector<float> output_;
    std::uint64_t discard_ = 0;
    std::uint64_t fed_ = 0;
    std::uint64_t emitted_ = 0;
};

}  // namespace tsr
