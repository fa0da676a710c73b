// The translation service's text messages on a channel: any text gives an
// outcome and well-formed events, never a crash, and nesting never recurses
// without bound.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/subtitle_filter/subtitle_filter.hpp"
#include "client/subtitle_readings.hpp"
#include "client/translator/service_events.hpp"
#include "common/result.hpp"
#include "fuzz_check.hpp"

// The fuzzed channel has no speech player, filter or readings analyser;
// these are linked only to be refused if ever reached.
namespace tsr {
void apply_player_command(PlayerState&, PlayerCommand) { std::abort(); }
void send_player_command(OutputPlayer&, PlayerCommand) { std::abort(); }
std::optional<std::string> mask_subtitle_text(const SubtitleFilter&, std::string_view) { std::abort(); }
tsr::Result<void> annotate_subtitle_readings(TranslationEvent&, vuzudori::FuriganaAnalyzer* a) {
    if (a) std::abort();
    return {};
}
}  // namespace tsr

namespace {

std::shared_ptr<tsr::PttCommitTracker> turns_at(std::uint64_t spoken) {
    auto t = std::make_shared<tsr::PttCommitTracker>();
    t->raise_latest_spoken(spoken);
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const char* kNames[] = {"cable", "me", "me_anchor"};
    const std::string name = kNames[data[0] % 3];
    std::size_t events = 0;
    tsr::TranslationEventTarget target{
        [&](std::string_view, std::string_view, const tsr::ordered_json& payload) -> tsr::Result<void> {
            tsr::fuzz::check(payload.is_object() && payload["kind"].is_string(), "an event has a kind");
            ++events;
            return {};
        },
        nullptr};
    {
        tsr::SubtitlePartialTracker partials(tsr::ChannelEventContext{target, {}, {}, {}, {}});
        tsr::ServiceChannel channel;
        channel.name = name;
        channel.partials = &partials;
        if (data[0] & 4) channel.turns = turns_at(3);
        channel.trace = [](std::string_view tag, std::string_view) {
            tsr::fuzz::check(tag == "translation_received", "only the received-text trace");
        };
        const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
        const auto outcome = tsr::dispatch_server_text(channel, text);
        if (outcome.kind == tsr::ServiceEventKind::RateLimited)
            tsr::fuzz::check(outcome.delay_secs == 5 || outcome.delay_secs == 60, "a rate limit waits 5 or 60 s");
    }
    (void)events;
    return 0;
}
