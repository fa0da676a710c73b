/*
 * Sends two kinds of user report to the service, each as one POST made with the current access
 * token, without which neither is sent. For diagnostics, the upload coroutine gathers an id, the
 * log tail, settings and translation state into one inputs struct, and a plain function turns that
 * struct into JSON. Feedback passes the caller's object on and hands back the reply.
 */
#include "client/reports.hpp"

#include "client/auth/refresh.hpp"
#include "client/auth/requests.hpp"
#include "client/diagnostics.hpp"
#include "client/settings/store.hpp"
#include "client/translator.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "platform/secure_random.hpp"

namespace tsr {

tsr::Result<std::string> new_diagnostic_id() { return platform::random_uuid_hex(); }

// Heading and line feed take 33 of the 4,000 characters, so of a 12,000-character tail the first
// 3,967 stay. Broken bytes are replaced before the cut, which therefore counts whole characters.
std::string diagnostics_details(const std::optional<std::string>& log_tail) {
    std::string text(kDiagnosticsHeading);
    text += '\n';
    // The tail may begin inside a character.
    text += log_tail ? utf8_lossy(*log_tail) : std::string(kDiagnosticsNoLog);
    // The service takes the first characters: heading and oldest lines stay.
    return truncate_chars(text, kDiagnosticsDetailsChars);
}

ordered_json diagnostics_report(const DiagnosticsInputs& in) {
    ordered_json platform_info = {
        {"diagnostic_id", in.id},
        {"shell", "webkitgtk"},
        {"edition", in.edition == kEditionStreamer ? "streamer" : "normal"},
        {"os", "linux"},
        {"arch", "x86_64"},
        {"translation", in.translation},
        {"me_enabled", in.settings.me_enabled},
        {"cable_enabled", in.settings.cable_enabled},
        {"tts_enabled", in.settings.tts_enabled},
        {"streamer_mode", in.settings.streamer_mode},
        {"communication_language", in.settings.communication_language},
    };
    return ordered_json{
        {"client_version", in.client_version},
        {"source", "desktop_client_diagnostics"},
        {"code", "USER_DIAGNOSTICS_UPLOAD"},
        {"message", "User uploaded diagnostics " + in.id},
        {"details", in.details},
        {"stack", ""},
        {"platform", std::move(platform_info)},
    };
}

boost::asio::awaitable<CommandResult> upload_diagnostics(AppState state) {
    auto token = TSR_CO_TRY(current_access_token(*state.credentials));
    auto id = TSR_CO_TRY(new_diagnostic_id());

    // This reference stays valid across the suspensions below because the state is a by-value
    // parameter, kept in the coroutine's frame.
    const std::string& storage = state.config.storage_id;
    append_log_line(storage, kDiagnosticsTag, "requested id=" + id);
    // An unreadable log doesn't stop the upload: the tail stays empty and the details carry the
    // no-log sentence.
    std::optional<std::string> tail;
    if (auto read = read_log_tail(storage, kDiagnosticsLogBytes)) tail = std::move(*read);

    DiagnosticsInputs in{.id = id,
                         .client_version = state.config.client_version,
                         .edition = state.edition,
                         .details = diagnostics_details(tail),
                         .translation = {},
                         .settings = state.settings ? read_settings(*state.settings) : Settings{}};
    {
        // The guard lives only for this block, so the translation lock is free again before the
        // network call, however long that takes.
        auto guard = co_await state.translation->lock.scoped_lock();
        in.translation = translation_status_to_json(build_translation_status(state.translation->session));
    }

    auto sent = co_await api_post(api_client_from_state(state), std::move(token), "/v1/client/errors", {},
                                  json(diagnostics_report(in)));
    TSR_CO_CHECK(sent);
    // Reached only once the post has succeeded, so a returned id stands for a delivered report.
    append_log_line(storage, kDiagnosticsTag, "completed id=" + id);
    co_return ordered_json(id);
}

boost::asio::awaitable<CommandResult> submit_feedback(AppState state, json payload) {
    auto token = TSR_CO_TRY(current_access_token(*state.credentials));
    auto reply = co_await api_post(api_client_from_state(state), std::move(token), "/v1/client/feedback", {},
                                   std::move(payload));
    co_return ordered_json(TSR_CO_TRY(reply));
}

}  // namespace tsr
