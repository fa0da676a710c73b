#pragma once
// Speech for the voice tests, made at run time: espeak-ng speaks a sentence,
// sox turns it into 16 kHz mono 16-bit samples.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tsr::testing_support {

inline std::vector<std::int16_t> run_for_samples(const std::string& command) {
    std::vector<std::int16_t> out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    std::int16_t buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, sizeof(std::int16_t), 4096, p)) > 0) out.insert(out.end(), buf, buf + n);
    ::pclose(p);
    return out;
}

inline std::vector<std::int16_t> spoken(const std::string& sentence) {
    return run_for_samples("espeak-ng -v en -s 150 --stdout '" + sentence +
                           "' 2>/dev/null | sox -q -t wav - -t raw -r 16000 -c 1 -b 16 -e signed-integer -L -");
}

// White noise at the given amplitude (0..1) for `seconds`.
inline std::vector<std::int16_t> noise(double seconds, double amplitude) {
    return run_for_samples("sox -q -n -t raw -r 16000 -c 1 -b 16 -e signed-integer -L - synth " +
                           std::to_string(seconds) + " whitenoise vol " + std::to_string(amplitude));
}

inline std::vector<std::uint8_t> as_bytes(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> out(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        out[2 * i] = std::uint8_t(samples[i] & 0xff);
        out[2 * i + 1] = std::uint8_t((samples[i] >> 8) & 0xff);
    }
    return out;
}

}  // namespace tsr::testing_support
