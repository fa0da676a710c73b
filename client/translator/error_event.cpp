#include "client/translator/error_event.hpp"

#include <cstdio>

namespace tsr {

ordered_json serialize_translation_event(const TranslationEvent& e) {
    ordered_json j = ordered_json::object();
    j["kind"] = e.kind;
    if (e.state) j["state"] = *e.state;
    j["source"] = e.source;
    j["en"] = e.en;
    if (e.display_en) j["displayEn"] = *e.display_en;
    j["zh"] = e.zh;
    j["message"] = e.message;
    if (e.running) j["running"] = *e.running;
    if (e.turn_id) j["turnId"] = *e.turn_id;
    if (e.client_turn_seq) j["clientTurnSeq"] = *e.client_turn_seq;
    if (e.timing) j["timing"] = ordered_json::parse(e.timing->dump(-1, ' ', false, json::error_handler_t::replace));
    return j;
}

void deliver_translation_event(const TranslationEventTarget& target, const TranslationEvent& event) {
    if (target.overlay) target.overlay->forward_translation_event(event);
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
    e.running = true;
    e.client_turn_seq = client_turn_seq;
    deliver_translation_event(target, e);
}

}  // namespace tsr
