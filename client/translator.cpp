/*
 * Derives the status the pages see from the session slot and tears a session down. The status is
 * worked out afresh on each call from the handle's shared cells, so nothing is cached here. A stop
 * takes the handle out of the slot before it waits for the task, so the status it returns is the
 * idle one.
 */
#include "client/translator.hpp"

#include "client/capture.hpp"
#include "client/translation_fields.hpp"
#include "client/translator/microphone_pause.hpp"
#include "client/translator/status_watcher.hpp"
#include "client/translator/translation_events.hpp"
#include "common/json.hpp"
#include "common/panic.hpp"
#include "common/task_runtime.hpp"
#include "common/watch.hpp"

namespace tsr {

ordered_json translation_status_to_json(const TranslationStatus& status) {
    return json_record_value(status);
}

void request_session_stop(WatchSender<bool>& stop, bool value) { stop.publish(value); }

TranslationStatus build_translation_status(const std::optional<SessionHandle>& slot) {
    if (!slot || !slot->session_alive || !slot->session_alive->load()) return TranslationStatus{};
    const SessionHandle& h = *slot;
    const ChannelTitle channel =
        h.channel_states ? channel_status_title(h.channel_states->current()) : channel_status_title({});
    TranslationStatus s;
    s.running = true;
    const bool paused = h.pause && h.pause->paused.load();
    s.teammate_paused = paused;
    s.state = channel.connected ? "running" : "connecting";
    s.title = channel.connected ? "翻译进行中" : "正在连接";
    s.message = channel.title;
    // The channel title is replaced only once connected; a pause outranks the microphone-only text
    // when both apply.
    if (h.dual_subtitles && channel.connected) {
        if (paused) s.message = "字幕监听已暂停";
        else if (!h.cable_enabled) s.message = "正在监听麦克风";
    }
    if (h.running_since) {
        std::lock_guard lock(h.running_since->mu);
        if (h.running_since->at) {
            const auto since = std::chrono::steady_clock::now() - *h.running_since->at;
            // Whole seconds, rounded down: 1999 ms gives 1. A start time ahead of the clock gives
            // 0 instead of wrapping to a huge unsigned number.
            s.elapsed_seconds =
                since.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count())
                                  : 0;
        }
    }
    return s;
}

TranslationStatus stop_translation_session(std::optional<SessionHandle>& slot) {
    if (!slot) return build_translation_status(slot);
    if (TaskRuntime::on_any_worker_thread())
        panic("stop_translation_session on a task worker: run it on the blocking pool");
    SessionHandle session = std::move(*slot);
    // Moving from an optional leaves it engaged, so the reset is what empties the slot.
    slot.reset();
    session.readiness->store(2);
    if (session.stop) request_session_stop(*session.stop, true);
    session.session_alive->store(false);
    if (session.running_since) {
        std::lock_guard lock(session.running_since->mu);
        session.running_since->at.reset();
    }
    // An invalid future must not be waited on. After a timeout the task is cancelled but not
    // waited for again here, so it may still be unwinding on return.
    if (session.task.finished.valid() &&
        session.task.finished.wait_for(session.stop_wait) != std::future_status::ready && session.task.cancel)
        session.task.cancel();
    return build_translation_status(slot);
}

}  // namespace tsr
