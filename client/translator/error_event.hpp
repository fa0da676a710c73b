#pragma once
// Where a translation session's events go: the main page ("translation:event"
// to the window "main") and, through the overlay controller, the renderer.
// Every emitter of the session ends in `deliver_translation_event`.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/translation_event.hpp"
#include "common/result.hpp"

namespace tsr {

// The renderer's side of session events; the overlay controller implements
// it. Queues the event without waiting and never fails; without a renderer
// link it does nothing.
class TranslationEventForwarder {
  public:
    virtual ~TranslationEventForwarder() = default;
    virtual void forward_translation_event(const TranslationEvent& event) = 0;
};

// Sends one named event with a JSON payload (keys in the order given) to one
// window; an error text when the shell could not deliver it.
using PageEventSender = std::function<tsr::Result<void>(
    std::string_view window, std::string_view event, const ordered_json& payload)>;

// What a session's code holds to emit events (the application handle of
// the session's view).
struct TranslationEventTarget {
    PageEventSender page;
    std::shared_ptr<TranslationEventForwarder> overlay;  // none: nothing is forwarded
};

inline constexpr std::string_view kTranslationEventName = "translation:event";

// The page's JSON: kind, state?, source, en, displayEn?, zh, message,
// running?, turnId?, clientTurnSeq?, timing?, in this order; the speech span
// is for the overlay only and never written.
ordered_json serialize_translation_event(const TranslationEvent& event);

// Forwards the event to the overlay, then sends it to the page; a failed
// delivery is written to standard error and otherwise lost.
void deliver_translation_event(const TranslationEventTarget& target, const TranslationEvent& event);

// An "error" event: message is an upper-case code, optionally followed by
// ": " and a sentence; running true.
void emit_error_event(const TranslationEventTarget& target, std::string_view source, std::string_view message,
                      std::optional<std::uint64_t> client_turn_seq = std::nullopt);

}  // namespace tsr
