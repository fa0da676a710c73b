#pragma once
// The screenshot translation's state as the windows around the caption see
// it: which panel the history window shows (the upper-overlay view), the
// request shown, its result and the automatic hide of a finished result.
// The screenshot translation itself fills the result fields.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_fwd.hpp"

namespace tsr {

enum class UpperOverlayView : std::uint8_t { Hidden = 0, History = 1, Screenshot = 2 };
std::string_view upper_overlay_view_text(UpperOverlayView view);

struct ScreenshotItem {
    std::string sender;
    std::string translation;
    bool operator==(const ScreenshotItem&) const = default;
};

// What the history page draws of the screenshot translation.
struct ScreenshotView {
    UpperOverlayView view = UpperOverlayView::Hidden;
    double width = 0;  // CSS pixels
    double scale = 1;
    std::string request_id;
    bool pending = false;
    bool has_result = false;
    std::uint32_t translate_vk_code = 0;
    std::uint32_t translate_modifiers = 0;
    std::vector<ScreenshotItem> items;
    std::string message;
};
ordered_json serialize_screenshot_view(const ScreenshotView& view);

class ScreenshotState {
  public:
    struct Result {
        std::string request_id;
        bool pending = false;
        bool has_result = false;
        std::vector<ScreenshotItem> items;
        std::string message;
    };

    UpperOverlayView overlay_mode() const;
    // Stores the view; on a change also drops a pending automatic hide.
    // Returns whether it changed.
    bool set_overlay_mode(UpperOverlayView view);

    Result result() const;
    void set_result(Result result);

    // Arms the hide when a finished result is shown and none is armed:
    // returns the deadline's number for `autohide_due`, or nullopt.
    std::optional<std::uint64_t> arm_autohide();
    // True once when the armed deadline `id` is still the current one.
    bool autohide_due(std::uint64_t id);

  private:
    mutable std::mutex mu_;
    UpperOverlayView view_ = UpperOverlayView::Hidden;
    Result result_;
    std::optional<std::uint64_t> autohide_;
    std::uint64_t next_autohide_ = 1;
};

}  // namespace tsr
