#pragma once
// The chat-screenshot translation's one record: which panel the history
// window shows (the upper-overlay view), the current request, its result and
// the automatic hide of a shown result, tied to the login it belongs to.
// Every reader first resets it for the current login, so nothing of another
// login is ever shown.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_fwd.hpp"
#include "common/result.hpp"

namespace tsr {

// The running session's word on chat translation: its readiness cell (1
// ready, read afresh at every check) and whether its scene is the game.
struct ScreenshotGate {
    std::shared_ptr<std::atomic<int>> readiness;
    bool is_valorant = false;
    bool open() const { return is_valorant && readiness && readiness->load() == 1; }
    // The session's channels are still connecting; or the session has ended.
    bool connecting() const { return is_valorant && readiness && readiness->load() == 0; }
    bool stopped() const { return readiness && readiness->load() == 2; }
};

enum class UpperOverlayView : std::uint8_t { Hidden = 0, History = 1, Screenshot = 2 };
std::string_view upper_overlay_view_text(UpperOverlayView view);

struct ScreenshotItem {
    std::optional<std::string> sender;
    std::string translation;
    bool operator==(const ScreenshotItem&) const = default;
};

// A request's end: the translated lines or the message to show.
using ScreenshotResult = tsr::Result<std::vector<ScreenshotItem>>;

// What the history page draws of the screenshot translation.
struct ScreenshotView {
    UpperOverlayView view = UpperOverlayView::Hidden;
    double width = 0;  // the caption's width in CSS pixels; 0 before the renderer reported it
    double scale = 0;
    std::string request_id;
    bool pending = false;
    bool has_result = false;
    std::uint32_t translate_vk_code = 0;
    std::uint32_t translate_modifiers = 0;
    std::vector<ScreenshotItem> items;
    std::string message;
};
ordered_json serialize_screenshot_view(const ScreenshotView& view);

struct ScreenshotRecord {
    std::optional<std::uint64_t> generation;
    std::string request_id;
    std::vector<ScreenshotItem> items;
    std::string message;
    bool pending = false;
    bool has_result = false;
    std::optional<std::chrono::steady_clock::time_point> autohide_deadline;
    UpperOverlayView view = UpperOverlayView::Hidden;
};

// Empties the record for another login; nothing when it belongs to this one.
void reset_screenshot_state(ScreenshotRecord& record, std::uint64_t generation);
// Ends the request `request_id`; a result of an earlier request is dropped.
void store_screenshot_result(ScreenshotRecord& record, std::string_view request_id, const ScreenshotResult& result);
// Logout: no login, nothing shown.
void clear_screenshot_record(ScreenshotRecord& record);

class ScreenshotState {
  public:
    // Runs `f` on the record under the lock; `f` does no I/O.
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mu_);
        return f(record_);
    }

    UpperOverlayView overlay_mode() const;
    // Stores the view; a change also drops the automatic-hide deadline.
    // Returns whether it changed.
    bool set_overlay_mode(UpperOverlayView view);

  private:
    mutable std::mutex mu_;
    ScreenshotRecord record_;
};

}  // namespace tsr
