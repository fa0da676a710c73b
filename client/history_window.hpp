#pragma once
// The window "history" above the caption: the teammate-history panel or the
// screenshot-translation panel, placed against the caption card that the
// renderer reports, shown, hidden and sized from the history page's reports.
// Also the screenshot view the history page draws.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/overlay_controller.hpp"
#include "client/overlay_windows.hpp"
#include "client/screenshot_state.hpp"
#include "common/result.hpp"
#include "platform/clock.hpp"

namespace tsr {

inline constexpr std::string_view kHistoryWindowLabel = "history";
inline constexpr std::string_view kCaptionWindowMissing = "字幕窗口尚未初始化。";
inline constexpr std::string_view kHistoryWindowMissing = "历史窗口尚未初始化。";
inline constexpr std::string_view kCaptionPositionUnknown = "字幕窗口位置暂不可用。";
inline constexpr std::string_view kCaptionStyleUnknown = "字幕样式暂不可用。";
inline constexpr std::string_view kCaptionScreenUnknown = "字幕所在屏幕暂不可用。";
inline constexpr std::string_view kHistoryHeightInvalid = "历史窗口高度无效。";
inline constexpr std::string_view kScreenshotSizeInvalid = "截图窗口尺寸无效。";

// Where the panel above the caption may go; physical pixels.
struct HistoryWindowPlacement {
    double scale = 1;     // the caption's scale factor
    double ui_scale = 1;  // the caption's text scale as a factor
    std::int32_t left = 0;
    std::int32_t bottom = 0;  // lowest bottom edge of the panel
    std::uint32_t width = 0;
    std::uint32_t available_height = 0;
    bool operator==(const HistoryWindowPlacement&) const = default;
};

// Rounding with halves away from zero into the i32 range (NaN gives 0).
std::int32_t round_to_i32(double v);
std::uint32_t round_to_u32(double v);

class HistoryWindow : public std::enable_shared_from_this<HistoryWindow> {
  public:
    struct Deps {
        OverlayWindows* windows = nullptr;
        // The overlay controller's view: the last caption bounds and history
        // panel, whether the overlay shows, and the caption space report.
        std::function<std::optional<OverlayBounds>()> bounds;
        std::function<std::optional<HistoryOverlay>()> panel;
        std::function<bool()> overlay_visible;
        std::function<void(bool blocked)> forward_screenshot_space;
        ScreenshotState* screenshot = nullptr;
        std::function<Settings()> read_settings;
        // The credential store's session generation; the screenshot record
        // is reset for it before every view. Empty: never reset.
        std::function<std::uint64_t()> current_generation;
        // Runs the automatic hide's wait; empty: a thread of its own.
        std::function<void(std::function<void()>)> spawn;
        std::chrono::milliseconds autohide_after{10000};
        const platform::Clock* clock = &platform::system_clock();
    };
    explicit HistoryWindow(Deps deps);

    tsr::Result<HistoryWindowPlacement> placement();
    // The overlay shows and has reported what a panel above it needs, so
    // the panel can be placed: what a key pressed early waits for.
    bool ready_to_place();
    WindowResult open();
    WindowResult hide();
    WindowResult block_screenshot_space();
    WindowResult refresh();
    WindowResult layout();
    tsr::Result<bool> layout_screenshot_overlay(double height, double width, double scale,
                                                               std::string_view request_id, bool pending);
    WindowResult set_height(double height);
    // The history key, with the session's running flag.
    WindowResult toggle(bool running);

    ScreenshotView build_screenshot_view();
    // "screenshot:changed" and "upper-overlay:view" to the history page.
    void emit_screenshot_changed();
    void schedule_screenshot_autohide();
    // The automatic hide's step on the window thread: hides the shown result
    // once its deadline has passed unchanged.
    void hide_screenshot_view_when_due();

  private:
    bool overlay_visible();
    void forward_space(bool blocked);
    std::optional<OverlayBounds> bounds();
    std::optional<HistoryOverlay> panel();

    Deps d_;
};

}  // namespace tsr
