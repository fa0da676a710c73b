// The runtime repair's "events.jsonl" as the client and the repair window
// read it while the worker may still be writing: any content gives complete
// lines and events, and a read event writes back as the same event.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "runtime/repair_progress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    using tsr::fuzz::check;
    for (std::string_view line : tsr::complete_lines(content)) {
        check(line.find('\n') == std::string_view::npos, "a line holds no line break");
        check(line.data() >= content.data() && line.data() + line.size() <= content.data() + content.size(),
              "a line lies within the content");
        auto event = tsr::parse_runtime_event(line);
        if (!event) continue;
        const std::string written = tsr::runtime_event_line(*event);
        check(written.ends_with('\n'), "an event line ends its line");
        auto back = tsr::parse_runtime_event(std::string_view(written).substr(0, written.size() - 1));
        check(back && back->phase == event->phase && back->bytes == event->bytes && back->total == event->total &&
                  back->code == event->code,
              "an event writes back as itself", written);
    }
    tsr::InstallFollower follower;
    follower.observe(content, 1.0);
    (void)follower.should_stop(2.0);
    return 0;
}
