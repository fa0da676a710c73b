/*
 * Turns session happenings into events and hands them to deliver_translation_event. Status,
 * push-to-talk and restored-connection events go there directly. Subtitles passed to
 * SubtitlePartialTracker first update its remembered retraction and then run through
 * emit_translation_event, which adds speech timing, filters, annotates and delivers. The channel
 * functions edit a watched map of connections, from which publish_channel_status derives the
 * status event.
 */
#include "client/translator/translation_events.hpp"

#include <cstdio>

#include "client/subtitle_filter/subtitle_filter.hpp"
#include "client/subtitle_readings.hpp"

namespace tsr {

namespace {

TranslationEvent direct_event(std::string kind, std::string source) {
    TranslationEvent e;
    e.kind = std::move(kind);
    e.source = std::move(source);
    return e;
}

// The retraction of a partial: same identity, no texts.
TranslationEvent retraction_of(const TranslationEvent& partial) {
    // Starting from a copy keeps the source, turn id and turn number, by which track() matches a
    // clear to its partial.
    TranslationEvent r = partial;
    r.kind = "subtitle_clear";
    r.en.clear();
    r.zh.clear();
    r.display_en.reset();
    return r;
}

}  // namespace

void emit_status_event(const TranslationEventTarget& target, bool running, std::string_view state,
                       std::string_view message) {
    TranslationEvent e = direct_event("status", "system");
    e.state = std::string(state);
    e.running = running;
    e.message = std::string(message);
    deliver_translation_event(target, e);
}

void emit_ptt_event(const TranslationEventTarget& target, std::string_view message,
                    std::optional<std::uint64_t> client_turn_seq) {
    TranslationEvent e = direct_event("ptt", "me");
    e.message = std::string(message);
    e.running = true;
    e.client_turn_seq = client_turn_seq;
    deliver_translation_event(target, e);
}

void emit_connection_restored(const TranslationEventTarget& target, std::string_view channel) {
    TranslationEvent e = direct_event("connection_restored", std::string(channel));
    e.state = "running";
    e.running = true;
    deliver_translation_event(target, e);
}

std::optional<TranslationEvent> filter_translation_event(TranslationEvent event, const SubtitleFilter* filter) {
    // Without a filter partials pass as well; they are dropped only when one is set.
    if (!filter) return event;
    if (event.kind == "subtitle_partial") return std::nullopt;
    if (event.kind == "subtitle") {
        // No result from the masking leaves the text as it was.
        if (auto masked = mask_subtitle_text(*filter, event.en)) event.en = std::move(*masked);
        if (auto masked = mask_subtitle_text(*filter, event.zh)) event.zh = std::move(*masked);
    }
    return event;
}

void emit_translation_event(const ChannelEventContext& context, TranslationEvent event) {
    // A partial copies the turn's span and leaves it in the map for later events; the final
    // subtitle or a clear takes it and erases it, so finished turns do not pile up. The lock
    // covers only this block and is released before filtering and delivery.
    if (event.client_turn_seq && context.speech_spans) {
        std::lock_guard lock(context.speech_spans->mu);
        auto& spans = context.speech_spans->spans;
        if (auto it = spans.find(*event.client_turn_seq); it != spans.end()) {
            event.speech = it->second;
            if (event.kind == "subtitle" || event.kind == "subtitle_clear") spans.erase(it);
        }
    }
    auto filtered = filter_translation_event(std::move(event), context.filter.get());
    if (!filtered) return;
    // If the readings fail, the subtitle is not delivered: an error event goes out in its place
    // and the session is ended when a handle for that is present. The source is read from filtered
    // because event has been moved from.
    if (auto annotated = annotate_subtitle_readings(*filtered, context.readings.get()); !annotated) {
        emit_error_event(context.target, filtered->source, annotated.error());
        if (context.end_session) context.end_session->end_session_queue();
        return;
    }
    deliver_translation_event(context.target, *filtered);
}

SubtitlePartialTracker::~SubtitlePartialTracker() { flush(); }

// The exchange empties pending_ before emitting, so a second flush, such as the destructor's after
// an explicit one, sends nothing.
void SubtitlePartialTracker::flush() {
    if (auto r = std::exchange(pending_, std::nullopt)) emit_translation_event(context_, std::move(*r));
}

void SubtitlePartialTracker::track(TranslationEvent e) {
    if (e.kind == "subtitle_clear") {
        // Only a clear for the same turn number and turn id settles the pending retraction; a
        // clear for another turn is still emitted but leaves it in place.
        if (pending_ && pending_->client_turn_seq == e.client_turn_seq && pending_->turn_id == e.turn_id)
            pending_.reset();
    } else if (e.kind == "subtitle_partial") {
        // A newer turn, or an update of the same one, takes over the slot. With turn 4 pending, a
        // partial of turn 5 replaces it and one of turn 3 does not; a numbered partial also
        // replaces an unnumbered one.
        bool replace = !pending_;
        if (pending_) {
            const auto& r = *pending_;
            if (e.client_turn_seq && (!r.client_turn_seq || *r.client_turn_seq < *e.client_turn_seq)) replace = true;
            else if (e.client_turn_seq == r.client_turn_seq && e.turn_id == r.turn_id) replace = true;
        }
        if (replace) pending_ = retraction_of(e);
    } else if (e.kind == "subtitle" && pending_) {
        const auto& r = pending_->client_turn_seq;
        // A final subtitle settles its own turn and earlier ones: number 6 clears a pending 5,
        // number 4 does not. Without a number it settles only an unnumbered partial.
        const bool done = e.client_turn_seq ? (!r || *r <= *e.client_turn_seq) : !r;
        if (done) pending_.reset();
    }
    emit_translation_event(context_, std::move(e));
}

std::shared_ptr<ChannelStates> new_channel_states(ChannelMap initial) {
    return std::make_shared<ChannelStates>(std::move(initial));
}

// The swap happens inside the cell's update, so the returned map is exactly the one replaced.
// Returning true publishes even when both maps are equal.
ChannelMap replace_channel_states(ChannelStates& cell, ChannelMap map) {
    ChannelMap old;
    cell.publish_if([&](ChannelMap& value) {
        old = std::exchange(value, std::move(map));
        return true;
    });
    return old;
}

void set_channel_connected(ChannelStates& cell, std::string_view key, bool connected) {
    cell.publish_if([&](ChannelMap& value) {
        auto it = value.find(std::string(key));
        if (it == value.end() || it->second == connected) return false;
        it->second = connected;
        return true;
    });
}

// Publishes even if the key was already absent, unlike set_channel_connected.
void remove_microphone_channel(ChannelStates& cell) {
    cell.publish_if([](ChannelMap& value) {
        value.erase("me");
        return true;
    });
}

ChannelTitle channel_status_title(const ChannelMap& map) {
    bool any = false, all = true;
    for (const auto& [key, connected] : map) {
        any = any || connected;
        all = all && connected;
    }
    // Has to come before the test of all, which stays true for an empty map; no channels thus
    // reads as connecting.
    if (!any) return {false, "正在连接翻译服务…"};
    if (all) return {true, "翻译运行中…"};
    auto cable = map.find("cable");
    // Here some channel is connected and some other is not, so the state of "cable" decides which
    // one the text calls ready.
    if (cable != map.end() && cable->second) return {true, "队友翻译中，我的语音连接中…"};
    return {true, "我的语音翻译中，队友声音连接中…"};
}

void publish_channel_status(const TranslationEventTarget& target, bool stopping, const ChannelStates& cell,
                            std::string_view message) {
    if (stopping) return;
    const ChannelTitle t = channel_status_title(cell.current());
    // With no channel connected the computed title is dropped in favour of the caller's message.
    // The running flag is true either way.
    if (t.connected) emit_status_event(target, true, "running", t.title);
    else emit_status_event(target, true, "connecting", message);
}

}  // namespace tsr
