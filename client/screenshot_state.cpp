/*
 * Carries the translation record through login changes, results and logout, and turns a view of it
 * into JSON with a fixed key order. The free functions take no lock and rely on the caller, as
 * inside ScreenshotState::with. The two overlay methods lock the same non-recursive mutex, so a
 * function passed to `with` must not call them.
 */
#include "client/screenshot_state.hpp"
#include "common/json.hpp"

namespace tsr {

std::string_view upper_overlay_view_text(UpperOverlayView view) {
    switch (view) {
        case UpperOverlayView::History: return "history";
        case UpperOverlayView::Screenshot: return "screenshot";
        case UpperOverlayView::Hidden: break;
    }
    return "hidden";
}

ordered_json serialize_screenshot_view(const ScreenshotView& v) {
    // Starts as an array so that no items gives [] and not null.
    ordered_json items = ordered_json::array();
    for (const auto& i : v.items) {
        ordered_json item;
        item["sender"] = i.sender ? ordered_json(*i.sender) : ordered_json(nullptr);
        item["translation"] = i.translation;
        items.push_back(std::move(item));
    }
    ordered_json out;
    out["view"] = upper_overlay_view_text(v.view);
    out["width"] = v.width;
    out["scale"] = v.scale;
    out["requestId"] = v.request_id;
    out["pending"] = v.pending;
    out["hasResult"] = v.has_result;
    out["translateVkCode"] = v.translate_vk_code;
    out["translateModifiers"] = v.translate_modifiers;
    out["items"] = std::move(items);
    out["message"] = v.message;
    return out;
}

void reset_screenshot_state(ScreenshotRecord& r, std::uint64_t generation) {
    // A record without a login has no generation, which equals no number, so the first call always
    // claims it.
    if (r.generation == generation) return;
    r.generation = generation;
    r.request_id.clear();
    r.items.clear();
    r.message.clear();
    r.pending = false;
    r.has_result = false;
    r.autohide_deadline.reset();
    // The history panel stays open across a login change.
    if (r.view == UpperOverlayView::Screenshot) r.view = UpperOverlayView::Hidden;
}

void store_screenshot_result(ScreenshotRecord& r, std::string_view request_id, const ScreenshotResult& result) {
    if (request_id != r.request_id) return;
    r.pending = false;
    r.autohide_deadline.reset();
    if (!result) {
        // Earlier items and has_result stay as they were, so a failure adds a message without
        // removing them.
        r.message = result.error();
        return;
    }
    r.items = *result;
    r.has_result = true;
    r.message.clear();
}

void clear_screenshot_record(ScreenshotRecord& r) { r = ScreenshotRecord{}; }

UpperOverlayView ScreenshotState::overlay_mode() const {
    std::lock_guard lock(mu_);
    return record_.view;
}

bool ScreenshotState::set_overlay_mode(UpperOverlayView view) {
    std::lock_guard lock(mu_);
    // Setting the same view again leaves a running deadline alone.
    if (record_.view == view) return false;
    record_.view = view;
    record_.autohide_deadline.reset();
    return true;
}

}  // namespace tsr
