#include "client/translator.hpp"

namespace tsr {

ordered_json translation_status_to_json(const TranslationStatus& s) {
    ordered_json j = ordered_json::object();
    j["running"] = s.running;
    j["teammatePaused"] = s.teammate_paused;
    j["state"] = s.state;
    j["title"] = s.title;
    j["message"] = s.message;
    j["elapsedSeconds"] = s.elapsed_seconds;
    return j;
}

TranslationStatus build_translation_status(const std::optional<TranslationSessionHandle>& slot) {
    if (!slot) return TranslationStatus{};
    TranslationStatus s = slot->snapshot ? slot->snapshot() : TranslationStatus{};
    s.running = true;
    if (s.state != "running") s.state = "connecting";
    return s;
}

TranslationStatus stop_translation_session(std::optional<TranslationSessionHandle>& slot,
                                           std::chrono::milliseconds wait) {
    if (!slot) return TranslationStatus{};
    TranslationSessionHandle session = std::move(*slot);
    slot.reset();
    session.stop->store(true);
    if (session.finished.valid() && session.finished.wait_for(wait) != std::future_status::ready && session.abort)
        session.abort();
    return TranslationStatus{};
}

}  // namespace tsr
