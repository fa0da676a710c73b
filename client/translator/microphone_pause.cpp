/*
 * Flips the paused flag of a running session, switches its sinks to match and sends events saying
 * so. The checks come first, so a refused toggle changes nothing and sends nothing. The session's
 * mode flags decide both which channels must be connected and which events go out.
 */
#include "client/translator/microphone_pause.hpp"

#include "client/capture.hpp"

namespace tsr {

namespace {

TranslationEvent pause_event(std::string kind, std::string source, std::string word) {
    TranslationEvent e;
    e.kind = std::move(kind);
    e.source = std::move(source);
    e.message = std::move(word);
    return e;
}

}  // namespace

void toggle_microphone_pause(PauseState* state, const TranslationEventTarget& target) {
    if (!state || !(state->cable_enabled || state->dual_subtitles)) return;
    if (!state->session_alive || !state->session_alive->load()) return;
    if (!state->channel_states) return;
    {
        const ChannelMap map = state->channel_states->current();
        bool listened = false;
        if (state->dual_subtitles) {
            // With dual subtitles one connected channel is enough; otherwise it has to be "cable",
            // and a missing entry counts as not connected.
            for (const auto& [key, connected] : map) listened = listened || connected;
        } else {
            auto it = map.find("cable");
            listened = it != map.end() && it->second;
        }
        if (!listened) return;
    }
    const bool paused = !state->paused.load();
    state->paused = paused;
    if (state->teammate_sink) state->teammate_sink->set_active(!paused);
    if (state->microphone_sink) state->microphone_sink->set_active(!paused);
    const std::string word = paused ? "paused" : "resumed";
    if (state->dual_subtitles)
        deliver_translation_event(target, pause_event("microphone_pause", "me_anchor", word));
    // With both mode flags set, both events are sent; with the cable alone, just this one.
    if (!state->dual_subtitles || state->cable_enabled) {
        TranslationEvent e = pause_event("teammate_pause", "cable", word);
        e.running = true;
        deliver_translation_event(target, e);
    }
}

}  // namespace tsr
