/*
 * Builds session events, turns them into JSON and hands them to the overlay and the main page,
 * with error events taking the same delivery path.
 */
#include "client/translator/error_event.hpp"

#include <cstdio>

#include "client/translation_fields.hpp"

namespace tsr {

ordered_json serialize_translation_event(const TranslationEvent& e) { return json_record_value(e); }

void deliver_translation_event(const TranslationEventTarget& target, const TranslationEvent& event) {
    if (target.overlay) target.overlay->forward_translation_event(event);
    // Without a page sender the event has still reached the overlay, and the JSON is not built.
    if (!target.page) return;
    auto sent = target.page("main", kTranslationEventName, serialize_translation_event(event));
    if (!sent) std::fprintf(stderr, "failed to deliver translation event: %s\n", sent.error().c_str());
}

void emit_error_event(const TranslationEventTarget& target, std::string_view source, std::string_view message,
                      std::optional<std::uint64_t> client_turn_seq) {
    TranslationEvent e;
    e.kind = "error";
    e.source = std::string(source);
    e.message = std::string(message);
    // Marked as running, since the error alone does not end the session.
    e.running = true;
    e.client_turn_seq = client_turn_seq;
    deliver_translation_event(target, e);
}

}  // namespace tsr
