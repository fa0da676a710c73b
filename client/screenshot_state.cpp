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
    ordered_json items = ordered_json::array();
    for (const auto& i : v.items) items.push_back({{"sender", i.sender}, {"translation", i.translation}});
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

UpperOverlayView ScreenshotState::overlay_mode() const {
    std::lock_guard lock(mu_);
    return view_;
}

bool ScreenshotState::set_overlay_mode(UpperOverlayView view) {
    std::lock_guard lock(mu_);
    if (view_ == view) return false;
    view_ = view;
    autohide_.reset();
    return true;
}

ScreenshotState::Result ScreenshotState::result() const {
    std::lock_guard lock(mu_);
    return result_;
}

void ScreenshotState::set_result(Result result) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
}

std::optional<std::uint64_t> ScreenshotState::arm_autohide() {
    std::lock_guard lock(mu_);
    if (view_ != UpperOverlayView::Screenshot || !result_.has_result || result_.pending || autohide_)
        return std::nullopt;
    autohide_ = next_autohide_++;
    return autohide_;
}

bool ScreenshotState::autohide_due(std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (autohide_ != id) return false;
    autohide_.reset();
    return true;
}

}  // namespace tsr
