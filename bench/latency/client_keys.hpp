#pragma once
// The push-to-talk key as the client itself saw it, read from its log: the
// bench presses again only once the client took the last release, and lets
// go only once it took the press. Its key poll runs every 20 ms, slower on a
// busy machine: a release and a press closer than one poll would read as
// one long press.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tsr::bench {

struct ClientKeyState {
    std::uint64_t pressed = 0;   // generation of the newest "ptt_down"
    std::uint64_t released = 0;  // generation of the newest "ptt_up"
    bool down() const { return pressed > released; }
};

// Folds the whole lines of `text` into `state` ("ptt_started" begins a new
// session's count); a line cut short at the end is left for the next call,
// and the count of bytes taken is returned.
std::size_t read_key_lines(std::string_view text, ClientKeyState& state);

// Follows the client's log from where it last read; a log that was cut
// (shorter than what was read) is read again from its start.
class ClientKeyLog {
  public:
    explicit ClientKeyLog(std::filesystem::path file) : file_(std::move(file)) {}
    const ClientKeyState& read();

  private:
    std::filesystem::path file_;
    std::uintmax_t offset_ = 0;
    ClientKeyState state_;
};

}  // namespace tsr::bench
