#pragma once
// Internal to the Linux backend of app_audio.hpp: the /proc reader's pieces
// and the two halves that live in their own files.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/app_audio.hpp"

namespace tsr::platform::app_audio {

struct StatFields {
    char state = 0;
    std::uint32_t parent = 0;
    std::uint64_t start_ticks = 0;  // clock ticks after boot
};
// /proc/PID/stat: the fields after the last ')' (the name may hold any byte);
// nullopt when malformed.
std::optional<StatFields> parse_proc_stat(std::string_view stat);
FileTime creation_file_time(std::uint64_t boot_seconds, std::uint64_t start_ticks, std::uint64_t ticks_per_second);

Result<std::vector<WindowEntry>> list_x11_windows();
Result<void> probe_pulse_loopback();
Result<std::unique_ptr<LoopbackSource>> open_pulse_loopback(std::uint32_t pid, std::function<void()> waker,
                                                            System& system);

}  // namespace tsr::platform::app_audio
