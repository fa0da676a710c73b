/*
 * Turns the client's growing log into the newest press and release generations.
 * ClientKeyLog::read() loads the bytes past its offset, and read_key_lines() folds whole lines
 * into the state and reports how far the offset may move.
 */
#include "bench/latency/client_keys.hpp"

#include <charconv>
#include <fstream>

namespace tsr::bench {

namespace {

// The N of "TAG generation=N" in `line`, when the line has that tag.
bool generation_of(std::string_view line, std::string_view tag, std::uint64_t& out) {
    // The leading space and the " generation=" after the tag make it match as a whole word, so
    // "xptt_up" is not taken for "ptt_up".
    const std::string word = " " + std::string(tag) + " generation=";
    const auto at = line.find(word);
    if (at == std::string_view::npos) return false;
    const char* first = line.data() + at + word.size();
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(first, line.data() + line.size(), n);
    // Parsing stops at the first non-digit, so "generation=1 pcm_bytes=0" gives 1. No digits or an
    // overflow leaves `out` untouched.
    if (ec != std::errc() || end == first) return false;
    out = n;
    return true;
}

}  // namespace

std::size_t read_key_lines(std::string_view text, ClientKeyState& state) {
    std::size_t taken = 0;
    for (;;) {
        const auto end = text.find('\n', taken);
        if (end == std::string_view::npos) return taken;
        const std::string_view line = text.substr(taken, end - taken);
        std::uint64_t n = 0;
        // Each session's key poll counts its presses from 1 again.
        if (line.find(" ptt_started ") != std::string_view::npos) state = {};
        else if (generation_of(line, "ptt_down", n)) state.pressed = n;
        else if (generation_of(line, "ptt_up", n)) state.released = n;
        taken = end + 1;
    }
}

const ClientKeyState& ClientKeyLog::read() {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file_, ec);
    // While the file cannot be sized, the last known state stands.
    if (ec) return state_;
    if (size < offset_) offset_ = 0;
    if (size == offset_) return state_;
    std::ifstream in(file_, std::ios::binary);
    in.seekg(std::streamoff(offset_));
    std::string text(std::size_t(size - offset_), '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(std::size_t(in.gcount()));
    // Advances past whole lines only, so an unfinished tail is read again with its remainder next
    // time.
    offset_ += read_key_lines(text, state_);
    return state_;
}

}  // namespace tsr::bench
