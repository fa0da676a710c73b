/*
 * Carries a key press through to a stored translation result. `start` writes a pending record
 * under a fresh request id and hands a job to `spawn_request`; `translate_screenshot` captures,
 * sends and reads the reply without touching that record; `finish` stores the outcome. The record
 * in `d_.state` belongs to one login generation, so the key presses and `finish` first reset it
 * against the current one. The gate and the generation are checked again after waits, because
 * either can change meanwhile.
 */
#include "client/screenshot_translation.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <cmath>

#include "client/auth/refresh.hpp"
#include "client/translator/translate_url.hpp"
#include "common/panic.hpp"
#include "common/result.hpp"
#include "common/task_runtime.hpp"
#include "common/text.hpp"
#include "platform/secure_random.hpp"

namespace tsr {

namespace asio = boost::asio;

namespace {

// A 401 gets here only from the second attempt, since the first one leads to a token renewal.
std::string status_message(std::uint16_t status) {
    switch (status) {
        case 401: return std::string(kShotLoginExpired);
        case 403: return std::string(kShotForbidden);
        case 429: return std::string(kShotTooFrequent);
        default: return std::string(kShotFailed);
    }
}

HttpRequest screenshot_request(const ScreenshotJob& job, std::string_view access_token, const std::string& webp) {
    HttpRequest r;
    r.method = "POST";
    r.url = url_with_query(region_base_url(job.api.config.backend_base_url, job.region) + std::string(kScreenshotPath),
                           {{"language", job.language}});
    r.headers = {{"Authorization", "Bearer " + std::string(access_token)},
                 {"Content-Type", "image/webp"},
                 {"X-Request-Id", job.request_id}};
    // Copied, not moved: after a token renewal `translate_screenshot` sends the same image again.
    r.body = webp;
    r.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kScreenshotRequestTimeout);
    r.max_body_bytes = kScreenshotReplyMaxBytes;
    return r;
}

// Pointers, not owned copies: g++ 12 mishandles owning temporaries made in a co_await.
asio::awaitable<HttpResult> send_screenshot_request(const ScreenshotJob& job, const std::string* access_token,
                                                    const std::string* webp) {
    HttpRequest request = screenshot_request(job, *access_token, *webp);
    co_return co_await job.api.http->async_send(std::move(request), asio::use_awaitable);
}

std::uint64_t generation_now(const ScreenshotJob& job) { return current_generation(*job.credentials); }

}  // namespace

bool screenshot_panel_fits(const HistoryWindowPlacement& p) {
    // At scale 1.25 and ui_scale 0.75 the panel needs 1.25 × 90 = 112.5, rounded up to 113, so 112
    // available pixels are refused.
    const double needed = std::ceil(p.scale * (p.ui_scale * kScreenshotPanelHeight));
    return double(p.available_height) >= needed;
}

std::string screenshot_request_id() {
    auto hex = platform::random_uuid_hex();
    // The length check also guards the fixed cuts below: 8 + 4 + 4 + 4 + 12 digits use up all 32,
    // and four hyphens make 36 characters.
    if (!hex || hex->size() != 32) panic("the system's random source failed");
    const std::string& h = *hex;
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20, 12);
}

// Both parameters are references, so the caller must keep the job and the deps alive until the
// coroutine ends.
asio::awaitable<ScreenshotResult> translate_screenshot(const ScreenshotJob& job, const ScreenshotRequestDeps& deps) {
    if (!job.tokens) co_return fail_text(kShotSignInFirst);
    if (!job.gate.open()) co_return fail_text(kShotGateClosed);

    const ScreenshotGate* gate = &job.gate;
    const auto* capture = &deps.capture;
    auto captured = co_await deps.runtime->async_blocking([gate, capture]() -> tsr::Result<std::string> {
        // The call may have waited for a pool thread, so the gate is asked again just before the
        // capture.
        if (!gate->open()) return fail_text(kShotGateClosed);
        return (*capture)();
    });
    // The outer failure means the blocking call itself failed; the inner one, unpacked next,
    // carries the capture's own message.
    if (!captured) co_return fail_text(kShotCaptureJobFailed);
    const std::string webp = TSR_CO_TRY(*captured);

    if (generation_now(job) != job.generation) co_return fail_text(kShotLoginChanged);
    if (!job.gate.open()) co_return fail_text(kShotGateClosed);

    HttpResult sent = co_await send_screenshot_request(job, &job.tokens->access, &webp);
    if (!sent) co_return fail_text(kShotConnectFailed);
    // One renewal and one retry at most. The generation is compared before the refresh, so an old
    // job does not renew another login's tokens, and after it, since the login can change during
    // the wait.
    if (sent->status == 401) {
        if (generation_now(job) != job.generation) co_return fail_text(kShotLoginChanged);
        TokensResult renewed = co_await refresh_tokens(job.api, job.credentials);
        if (!renewed) co_return fail_text(kShotLoginExpired);
        if (generation_now(job) != job.generation) co_return fail_text(kShotLoginChanged);
        if (!job.gate.open()) co_return fail_text(kShotGateClosed);
        sent = co_await send_screenshot_request(job, &renewed->access, &webp);
        if (!sent) co_return fail_text(kShotConnectFailed);
    }
    if (sent->status < 200 || sent->status > 299) co_return std::unexpected(status_message(sent->status));
    if (!sent->body) co_return fail_text(kShotBadReply);
    auto items = read_screenshot_reply(*sent->body, job.request_id);
    if (!items) co_return fail_text(kShotBadReply);
    co_return std::move(*items);
}

ScreenshotTranslation::ScreenshotTranslation(Deps deps) : d_(std::move(deps)) {}

ScreenshotTranslation::Room ScreenshotTranslation::make_room() {
    // Only a measured lack of height can lead to Blocked, which makes `start` leave without a
    // record or a request. With NotReady `start` goes on and stores a message instead.
    if (!d_.show_overlay || !d_.show_overlay()) return Room::NotReady;
    auto placement = d_.history->placement();
    if (!placement) return Room::NotReady;
    if (screenshot_panel_fits(*placement)) return Room::Ready;
    if (!d_.history->block_screenshot_space()) return Room::NotReady;
    return Room::Blocked;
}

void ScreenshotTranslation::store_for_shown_request(std::string_view message) {
    const std::string id = d_.history->build_screenshot_view().request_id;
    d_.state->with([&](ScreenshotRecord& r) { store_screenshot_result(r, id, fail_text(message)); });
}

void ScreenshotTranslation::start(const ScreenshotGate& gate, bool answer_if_connecting) {
    if (!gate.open() && !(answer_if_connecting && gate.connecting())) return;
    const Room room = make_room();
    if (room == Room::Blocked) return;

    ScreenshotJob job = d_.new_job();
    const Settings settings = d_.read_settings();
    // Tokens and generation come from one load so that they belong together. Missing tokens are
    // let through; `translate_screenshot` answers them with the sign-in message.
    const LoadedTokens loaded = d_.load_tokens();
    job.tokens = loaded.tokens;
    job.generation = loaded.generation;
    job.language = settings.communication_language;
    job.region = settings.translation_region;
    job.gate = gate;

    const bool was_pending = d_.state->with([&](ScreenshotRecord& r) {
        // The reset comes first: after a login change it clears `pending`, so an old login's
        // request cannot hold back this press.
        reset_screenshot_state(r, loaded.generation);
        r.view = UpperOverlayView::Screenshot;
        r.autohide_deadline.reset();
        const bool pending = r.pending;
        if (!pending) {
            r.request_id = screenshot_request_id();
            r.pending = true;
            r.message.clear();
        }
        job.request_id = r.request_id;
        return pending;
    });
    d_.history->emit_screenshot_changed();

    if (room == Room::Ready) {
        if (d_.history->open()) {
            if (!was_pending) d_.spawn_request(std::move(job));
            return;
        }
    }
    // The record was marked pending above; without a stored failure it would stay so, and later
    // presses would spawn nothing. A request that was already running brings its own result.
    if (!was_pending) store_for_shown_request(kShotWindowUnavailable);
    d_.history->emit_screenshot_changed();
}

void ScreenshotTranslation::toggle(const ScreenshotGate& gate) {
    if (!gate.open()) return;
    if (d_.state->overlay_mode() != UpperOverlayView::Screenshot) {
        if (make_room() != Room::Ready) return;
    }
    const std::uint64_t generation = d_.load_tokens().generation;
    const UpperOverlayView next = d_.state->with([&](ScreenshotRecord& r) {
        // On a login change the reset hides the screenshot view, so the flip below then shows an
        // empty panel.
        reset_screenshot_state(r, generation);
        r.view = r.view != UpperOverlayView::Screenshot ? UpperOverlayView::Screenshot : UpperOverlayView::Hidden;
        r.autohide_deadline.reset();
        return r.view;
    });
    if (next == UpperOverlayView::Screenshot) {
        d_.history->emit_screenshot_changed();
        if (!d_.show_overlay()) return;
        (void)d_.history->open();
    } else {
        (void)d_.history->hide();
        d_.history->emit_screenshot_changed();
    }
}

void ScreenshotTranslation::finish(const ScreenshotJob& job, const ScreenshotResult& result) {
    const std::uint64_t generation = d_.load_tokens().generation;
    d_.state->with([&](ScreenshotRecord& r) {
        reset_screenshot_state(r, generation);
        // A late result from an earlier login is dropped, yet the change is still announced
        // because the reset may have emptied the record.
        if (generation == job.generation) store_screenshot_result(r, job.request_id, result);
    });
    d_.history->emit_screenshot_changed();
}

void ScreenshotTranslation::clear() {
    d_.state->with([](ScreenshotRecord& r) { clear_screenshot_record(r); });
    (void)d_.history->hide();
    d_.history->emit_screenshot_changed();
}

}  // namespace tsr
