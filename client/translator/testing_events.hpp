/*
 * Records session events in memory instead of sending them to a page or an overlay. A test creates
 * one log, passes the target built from it to the code under test, and reads the log afterwards or
 * while events are still arriving. The target shares ownership of the log, so the log lives as
 * long as either side needs it.
 */
#pragma once
// A recording event target for tests of the session's events.
#include <memory>
#include <mutex>
#include <vector>

#include "client/speech_player.hpp"
#include "client/translator/error_event.hpp"
#include "common/result.hpp"

namespace tsr::testing {

// The mutex guards both lists, because events may be recorded on another thread than the one that
// reads them.
struct EventLog {
    std::mutex mu;
    std::vector<TranslationEvent> overlay;
    std::vector<ordered_json> page;

    // Returns a copy, so the caller can look through it without the lock while more events come
    // in.
    std::vector<ordered_json> page_events() {
        std::lock_guard lock(mu);
        return page;
    }
    std::vector<std::string> kinds() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& e : page) out.push_back(e["kind"].get<std::string>());
        return out;
    }
    // "kind:source:message" of every page event.
    std::vector<std::string> brief() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& e : page)
            out.push_back(e["kind"].get<std::string>() + ":" + e["source"].get<std::string>() + ":" +
                          e["message"].get<std::string>());
        return out;
    }
};

struct OverlayRecorder final : TranslationEventForwarder {
    std::shared_ptr<EventLog> log;
    explicit OverlayRecorder(std::shared_ptr<EventLog> l) : log(std::move(l)) {}
    void forward_translation_event(const TranslationEvent& e) override {
        std::lock_guard lock(log->mu);
        log->overlay.push_back(e);
    }
};

// The page side drops the first two arguments, keeps the payload and reports success, so tests see
// no delivery failures.
inline TranslationEventTarget recording_target(const std::shared_ptr<EventLog>& log) {
    return TranslationEventTarget{
        [log](std::string_view, std::string_view, const ordered_json& payload) -> tsr::Result<void> {
            std::lock_guard lock(log->mu);
            log->page.push_back(payload);
            return {};
        },
        std::make_shared<OverlayRecorder>(log)};
}

// Only counts the requests to end the session; nothing is stopped.
struct CountingEnd final : SessionEnd {
    std::atomic<int> count{0};
    void end_session_queue() override { ++count; }
};

}  // namespace tsr::testing
