#pragma once
// The JSON fields of the translation session's status and of its events, in
// the order the main page gets them. Included by source files only: it
// brings in the JSON library.
#include "client/translation_event.hpp"
#include "client/translator.hpp"
#include "common/json_record_fields.hpp"

namespace tsr {

template <>
struct RecordFields<TranslationStatus> {
    using R = TranslationStatus;
    static constexpr std::string_view name = "TranslationStatus";
    static constexpr auto fields = std::make_tuple(
        json_field("running", &R::running), json_field("teammatePaused", &R::teammate_paused),
        json_field("state", &R::state), json_field("title", &R::title), json_field("message", &R::message),
        json_field("elapsedSeconds", &R::elapsed_seconds));
};

// The speech span is for the overlay only and never written.
template <>
struct RecordFields<TranslationEvent> {
    using R = TranslationEvent;
    static constexpr auto kOmitted = JsonPresence::Omitted;
    static constexpr std::string_view name = "TranslationEvent";
    static constexpr auto fields = std::make_tuple(
        json_field("kind", &R::kind), json_field("state", &R::state, kOmitted), json_field("source", &R::source),
        json_field("en", &R::en), json_field("displayEn", &R::display_en, kOmitted), json_field("zh", &R::zh),
        json_field("message", &R::message), json_field("running", &R::running, kOmitted),
        json_field("turnId", &R::turn_id, kOmitted), json_field("clientTurnSeq", &R::client_turn_seq, kOmitted),
        json_field("timing", &R::timing, kOmitted));
};

}  // namespace tsr
