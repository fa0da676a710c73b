/*
 * Reads one text message from the service, applies its effects and returns an outcome that tells
 * the connection what to do next. The text is parsed, batches are unpacked by recursion, and each
 * single event goes to handle_server_event or, for errors, on to handle_error. Effects go out
 * through the channel's optional parts: subtitles and error events through partials, finished
 * turns through turns, playback through player. A part that is not set is skipped, and the outcome
 * is still returned.
 */
#include "client/translator/service_events.hpp"

#include "client/translator/reconnect_policy.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace tsr {

namespace {

// Counted in bytes after stripping, so an id of three-byte characters can hold at most 53 of them.
constexpr std::size_t kMaxTurnIdBytes = 160;

ServiceEventOutcome outcome(ServiceEventKind kind) { return ServiceEventOutcome{kind, 0}; }

// A missing key and a value of another type look the same to the caller. The dispatcher has
// already checked that v is an object.
std::optional<std::string> string_of(const json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An unsigned 64-bit integer; negative and fractional numbers are absent.
std::optional<std::uint64_t> turn_seq_of(const json& v) {
    auto it = v.find("client_turn_seq");
    if (it == v.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // A whole number can also be held as signed, so that form is accepted once it is known not to
    // be negative.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The range ends at U+200A, so the zero width space U+200B is not stripped and can
            // remain as part of an id.
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes one UTF-8 scalar at `i` (valid text assumed: it came from the
// JSON reader); returns its length.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& out) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text is read as one byte, which keeps the loop below
    // inside the string.
    if (i + n > s.size()) n = 1;
    char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // Each following byte adds six bits: E3 80 80 starts with 3, becomes 0xC0 and ends as 0x3000,
    // the ideographic space.
    for (std::size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out = v;
    return n;
}

std::string strip_unicode_space(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        char32_t c;
        const std::size_t n = utf8_at(s, begin, c);
        if (!is_unicode_space(c)) break;
        begin += n;
    }
    // Walk back to the start of the last scalar each time.
    while (end > begin) {
        // Bytes of the form 10xxxxxx are passed over to reach the lead byte; the last byte of
        // U+3000 alone is 0x80, which would not count as a space.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t c;
        utf8_at(s, start, c);
        if (!is_unicode_space(c)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::optional<std::string> bounded_turn_id(const json& v) {
    auto raw = string_of(v, "turn_id");
    if (!raw) return std::nullopt;
    std::string id = strip_unicode_space(*raw);
    // An id that is too long is treated as absent, not cut, since a shortened id could match
    // another turn.
    if (id.empty() || id.size() > kMaxTurnIdBytes) return std::nullopt;
    return id;
}

bool is_me_channel(const ServiceChannel& c) { return c.name.starts_with("me"); }

void emit_subtitle(const ServiceChannel& c, TranslationEvent e) {
    if (c.partials) c.partials->track(std::move(e));
}

const TranslationEventTarget* target_of(const ServiceChannel& c) {
    return c.partials ? &c.partials->context().target : nullptr;
}

std::string map_error_code(const json& v) {
    auto code = string_of(v, "code");
    // An error without a code is still shown, as INTERNAL; codes other than the two cases below
    // pass through unchanged.
    if (!code) return "INTERNAL";
    if (*code == "RATE_LIMITED") {
        const auto reason = string_of(v, "reason");
        if (reason == "me_cooldown") return "ME_REQUEST_COOLDOWN";
        if (reason == "me_busy") return "ME_REQUEST_BUSY";
    }
    return *code;
}

ServiceEventOutcome handle_error(const ServiceChannel& c, const json& v) {
    const auto code = string_of(v, "code");
    // These codes return before an error event is emitted, so a reroute shows no error of its own.
    if (code == "ROUTE_ASSIGNMENT_UNAVAILABLE" || code == "ROUTE_ASSIGNMENT_MISMATCH" ||
        code == "ROUTE_ASSIGNMENT_EXPIRED")
        return outcome(ServiceEventKind::Reroute);
    const bool terminal = code && is_terminal_error_code(*code);
    // A terminal error is emitted without a turn number because it concerns more than the turn it
    // arrived with.
    if (const auto* target = target_of(c))
        emit_error_event(*target, c.name, map_error_code(v), terminal ? std::nullopt : turn_seq_of(v));
    if (terminal) return outcome(ServiceEventKind::Terminal);
    if (code == "IDLE_TIMEOUT") return outcome(ServiceEventKind::IdleTimeout);
    if (code == "RATE_LIMITED") {
        const auto reason = string_of(v, "reason");
        // These two refusals concern a single request, so the connection gets no back-off.
        if (reason == "me_cooldown" || reason == "me_busy") return outcome(ServiceEventKind::Nothing);
        return ServiceEventOutcome{ServiceEventKind::RateLimited, rate_limit_delay_secs(reason.value_or(""))};
    }
    return outcome(ServiceEventKind::Nothing);
}

ServiceEventOutcome handle_server_event(const ServiceChannel& c, const json& v) {
    const auto type = string_of(v, "type");
    if (!type) return outcome(ServiceEventKind::Nothing);
    const auto seq = turn_seq_of(v);

    // On microphone channels an event for any turn but the latest spoken one is ignored, errors
    // included. Terminal errors still pass, and so do events that carry no turn number.
    if (is_me_channel(c) && c.turns && seq && *seq != c.turns->latest_spoken_generation()) {
        const auto code = string_of(v, "code");
        if (!code || !is_terminal_error_code(*code)) return outcome(ServiceEventKind::Nothing);
    }

    if (*type == "session.ready") return outcome(ServiceEventKind::Ready);
    if (*type == "session.waiting") return outcome(ServiceEventKind::Waiting);
    if (*type == "text.partial" || *type == "text.clear") {
        const bool partial = *type == "text.partial";
        auto id = bounded_turn_id(v);
        // Without a turn number or a usable id the subtitle cannot be tied to a turn, but the
        // message still counts as activity.
        if (!seq || !id) return outcome(ServiceEventKind::TurnActivity);
        TranslationEvent e;
        e.kind = partial ? "subtitle_partial" : "subtitle_clear";
        e.source = c.name;
        if (partial) {
            e.en = string_of(v, "src").value_or("");
            e.zh = string_of(v, "zh").value_or("");
            // A partial with no text in either language would show nothing, so it is not emitted.
            // A clear event carries no text and skips this check.
            if (e.en.empty() && e.zh.empty()) return outcome(ServiceEventKind::TurnActivity);
        }
        e.running = true;
        e.turn_id = std::move(id);
        e.client_turn_seq = seq;
        emit_subtitle(c, std::move(e));
        return outcome(ServiceEventKind::TurnActivity);
    }
    if (*type == "text.done") {
        TranslationEvent e;
        e.kind = "subtitle";
        e.source = c.name;
        e.en = string_of(v, "src").value_or("");
        e.zh = string_of(v, "zh").value_or("");
        e.turn_id = bounded_turn_id(v);
        if (seq && c.turns) c.turns->finish_turn(*seq);
        e.running = true;
        e.client_turn_seq = seq;
        auto sent = v.find("server_sent_at_ms");
        e.timing = json{{"serverSentAtMs", sent == v.end() ? json(nullptr) : *sent}};
        // The counts and the id are taken before the event is moved away below; reading e after
        // the move would be unreliable.
        const std::string trace = "source=" + c.name + " en_chars=" + std::to_string(scalar_count(e.en)) +
                                  " zh_chars=" + std::to_string(scalar_count(e.zh));
        const std::optional<std::string> turn_id = e.turn_id;
        emit_subtitle(c, std::move(e));
        if (is_me_channel(c) && c.player && turn_id && seq) {
            // The lock ends with this block, so the trace callback runs without holding the
            // player's mutex.
            std::lock_guard lock(c.player->mu);
            apply_player_command(c.player->state, player::TurnStart{*turn_id, *seq});
        }
        if (c.trace) c.trace("translation_received", trace);
        return outcome(ServiceEventKind::TurnActivity);
    }
    if (*type == "turn.done") {
        // Only the "no_text" result on a microphone channel has an effect; it closes the turn
        // without a subtitle.
        if (is_me_channel(c) && string_of(v, "result") == "no_text") {
            if (seq && c.turns) c.turns->finish_turn(*seq);
            if (const auto* target = target_of(c)) emit_ptt_event(*target, "no_text", seq);
        }
        return outcome(ServiceEventKind::TurnActivity);
    }
    if (*type == "audio.done") {
        // The id is taken as received: no stripping, no bound.
        if (auto id = string_of(v, "turn_id"); c.player && id && seq)
            send_player_command(*c.player, player::AudioDone{*id, *seq});
        return outcome(ServiceEventKind::TurnActivity);
    }
    if (*type == "error") return handle_error(c, v);
    return outcome(ServiceEventKind::Nothing);
}

ServiceEventOutcome dispatch_server_value(const ServiceChannel& c, const json& v, int depth) {
    if (!v.is_object()) return outcome(ServiceEventKind::Nothing);
    if (string_of(v, "type") != "text.batch") return handle_server_event(c, v);
    // The limit applies to batches only: a plain event at this depth was already handled by the
    // line before.
    if (depth >= kMaxBatchDepth) return outcome(ServiceEventKind::Nothing);
    auto items = v.find("items");
    if (items == v.end() || !items->is_array()) return outcome(ServiceEventKind::Nothing);
    ServiceEventOutcome last = outcome(ServiceEventKind::Nothing);
    // Items take effect in order, and the caller receives the outcome of the last one; an empty
    // array gives Nothing.
    for (const auto& item : *items) last = dispatch_server_value(c, item, depth + 1);
    return last;
}

}  // namespace

bool is_terminal_error_code(std::string_view code) { return code == "CLIENT_UPDATE_REQUIRED"; }

ServiceEventOutcome dispatch_server_text(const ServiceChannel& channel, std::string_view text) {
    JsonReadOptions options;
    // When a key is repeated the later value counts: two "type" entries, first "error" and then
    // "turn.done", read as "turn.done".
    options.duplicates = DuplicateKeys::KeepLater;
    options.max_depth = kMaxServiceJsonDepth;
    auto value = read_json(text, options);
    // Text that cannot be parsed or exceeds the depth limit is ignored, and no error event is
    // emitted for it.
    if (!value) return outcome(ServiceEventKind::Nothing);
    return dispatch_server_value(channel, *value, 0);
}

}  // namespace tsr
