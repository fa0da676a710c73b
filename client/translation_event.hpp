#pragma once
// One translation-session event as the main page and the overlay receive it.
// The session that emits these is not part of this build yet; the record is
// what the subtitle filter and the Japanese readings work on meanwhile.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/subtitle_protocol.hpp"

namespace tsr {

struct TranslationEvent {
    std::string kind;  // "subtitle", "subtitle_partial", "subtitle_clear", "status", "ptt", "error", ...
    std::optional<std::string> state;
    std::string source;  // "me", "me_anchor", "cable" or "system"
    std::string en;
    std::optional<std::string> display_en;  // en with Japanese readings, only when it differs
    std::string zh;
    std::string message;
    std::optional<bool> running;
    std::optional<std::string> turn_id;
    std::optional<std::uint64_t> client_turn_seq;
    std::optional<json> timing;
    std::optional<SpeechSpan> speech;  // for the overlay only, never written to the page

    bool operator==(const TranslationEvent&) const = default;
};

}  // namespace tsr
