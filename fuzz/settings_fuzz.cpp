// The settings file readers and the subtitle position reader: no crash, and a
// record read is written and read back equal.
#include <cstdint>
#include <string>

#include "client/settings/json_form.hpp"
#include "client/settings/reader.hpp"
#include "fuzz_check.hpp"

// Hands the same bytes to the strict settings reader, to the settings parser once per streamer
// value, and to the subtitle position reader. Text that a reader refuses is passed over; text it
// accepts must give an equal value after being written and read again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (auto strict = tsr::read_settings_strict(text)) {
        const std::string written = tsr::settings_file_text(*strict);
        auto back = tsr::read_settings_strict(written);
        tsr::fuzz::check(back.has_value(), "a strictly read record reads back", written);
        tsr::fuzz::check(*back == *strict, "a strictly read record reads back equal", written);
    }
    // Both parses use the same streamer value, so only the writing in between can make the records
    // differ.
    for (bool streamer : {false, true}) {
        auto read = tsr::parse_settings_json(text, streamer);
        if (!read) continue;
        const std::string written = tsr::settings_file_text(*read);
        auto back = tsr::parse_settings_json(written, streamer);
        tsr::fuzz::check(back.has_value(), "a read record reads back", written);
        tsr::fuzz::check(*back == *read, "a read record reads back equal", written);
    }
    if (auto position = tsr::read_subtitle_position_text(text)) {
        // Built by hand: x -1920 and bottom 1040 give the text of one of the position seeds.
        const std::string written =
            "{\"x\":" + std::to_string(position->x) + ",\"bottom\":" + std::to_string(position->bottom) + "}";
        tsr::fuzz::check(tsr::read_subtitle_position_text(written) == position, "a position reads back", written);
    }
    return 0;
}
