#pragma once
// The live subtitle tools: while the renderer's live-edit session is open, a
// small web-view window beside the caption (a rail of four buttons and one
// open panel) that shows while the pointer rests on the caption, passes the
// pointer through except over its buttons and panel, and hides 200 ms after
// the pointer left. One thread per session polls the pointer every 25 ms.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/overlay_controller.hpp"
#include "client/overlay_windows.hpp"
#include "common/result.hpp"

namespace tsr {

inline constexpr std::string_view kLiveToolsAreaInvalid = "字幕工具区域无效。";
inline constexpr std::string_view kLiveToolsUnavailable = "当前不能调整字幕窗口。";
inline constexpr std::string_view kLiveToolsLabelPrefix = "subtitle-setup-live-";

// left, top, right, bottom; right and bottom outside.
using ToolRect = std::array<std::int32_t, 4>;

struct ToolsPanel {
    std::uint32_t index = 0;
    ToolRect rect{};
    bool operator==(const ToolsPanel&) const = default;
};

struct ToolsLayout {
    std::array<ToolRect, 4> buttons{};
    std::optional<ToolsPanel> panel;
    bool operator==(const ToolsLayout&) const = default;
};
// The page's report; the record may also be the array [buttons, panel].
tsr::Result<ToolsLayout> parse_tools_layout(const json& value);
// Every edge within 0..8192 with left < right and top < bottom, panel index at most 2.
bool tools_layout_in_limits(const ToolsLayout& layout);

struct LiveToolsView {
    SubtitleDesign design;
    bool left_side = false;
    double rail_top = 0;
    double paint_margin = 0;
    bool operator==(const LiveToolsView&) const = default;
};
ordered_json serialize_live_tools_view(const LiveToolsView& view);

// Where the tools window goes beside a caption on a monitor.
struct LiveToolsPlacement {
    platform::PixelRect window;  // with the paint margin on every side
    bool left_side = false;
    double rail_top = 0;
    double paint_margin = 0;
};
// `caption` in screen pixels; `bottom` the caption window's bottom edge;
// `gap` the caption's top to that bottom in device-independent pixels.
LiveToolsPlacement place_live_tools(const platform::PixelRect& monitor, const platform::PixelRect& caption,
                                    std::int32_t bottom, double gap, double scale, bool panel_open);

class LiveTools : public std::enable_shared_from_this<LiveTools> {
  public:
    using Clock = std::chrono::steady_clock;

    struct Deps {
        OverlayWindows* windows = nullptr;
        std::function<std::optional<OverlayBounds>()> bounds;
        std::function<bool()> overlay_visible;
        // Renderer commands through the running renderer (3-second wait).
        std::function<OverlayResult(bool hover)> send_hover;
        std::function<OverlayResult(const LiveEditChange&)> send_live_edit;
        std::function<std::string()> ui_language;
        std::function<void(std::string_view tag, std::string_view message)> log;
        // Posts the click-ring stop for a session's label to the window thread.
        std::function<void(std::string label)> stop_click_ring;
        // False in tests that tick the loop themselves.
        bool start_threads = true;
    };
    explicit LiveTools(Deps deps);

    // ---- from the renderer link
    void set(const std::optional<SubtitleDesign>& design);
    void move(const std::array<std::int32_t, 4>& caption_box);
    void wake();
    void replace_design(const SubtitleDesign& design);

    // ---- page commands, with the calling window's label
    std::optional<ordered_json> get(std::string_view window);
    WindowResult layout(std::string_view window, const ToolsLayout& layout);
    WindowResult edit(std::string_view window, const LiveEditChange& change);

    // The current session's label, if any.
    std::optional<std::string> current_label();
    // Whether `window` is the current session's window and the tools show.
    bool showing_in(std::string_view window);

    // One session's loop; the thread runs it, tests tick it by hand.
    class Loop {
      public:
        Loop(std::shared_ptr<LiveTools> tools, std::string label);
        // False when the session is already gone.
        bool start(Clock::time_point now);
        // One tick at `now`: true to go on, false when the session ended,
        // or the error that ends the loop.
        tsr::Result<bool> tick(Clock::time_point now);
        // After the loop: the session out of the slot, the window destroyed,
        // an error logged.
        void finish(const tsr::Result<bool>& last);
        // Parks up to 25 ms (a wake ends it early), never closer than 8 ms
        // to the previous tick; returns the tick's instant.
        Clock::time_point wait();

      private:
        WindowResult hide_tools();
        // The steps of a tick.
        WindowResult follow_panel_dismiss(Clock::time_point now, const std::optional<ToolsPanel>& panel, bool on_panel);
        WindowResult place_window(const LiveToolsPlacement& p);
        WindowResult follow_pointer_shape(const std::optional<platform::PixelPoint>& pointer,
                                          const std::optional<ToolsLayout>& layout);
        tsr::Result<bool> publish_view(const LiveToolsPlacement& p, bool has_layout, bool view_present);
        struct Cache {
            OverlayBounds bounds;
            std::array<std::int32_t, 4> box{};
            platform::PixelRect monitor;
        };

        std::shared_ptr<LiveTools> tools_;
        std::string label_;
        bool created_ = false, shown_ = false;
        Clock::time_point last_active_{}, previous_tick_{};
        std::optional<std::pair<Clock::time_point, std::uint32_t>> dismiss_;
        bool button_was_down_ = false, press_engaged_ = false, panel_drag_ = false, panel_was_open_ = false;
        bool interactive_ = false;
        platform::PixelRect last_rect_{};
        std::optional<Cache> cache_;
        std::optional<double> caption_gap_;
    };

  private:
    struct Parker {
        std::mutex mu;
        std::condition_variable cv;
        bool woken = false;
        void wake();
    };
    struct Session {
        std::optional<std::string> window_handle;
        std::optional<ToolsLayout> layout;
        std::string label;
        SubtitleDesign design;
        std::optional<LiveToolsView> view;
        std::shared_ptr<Parker> thread;
        std::optional<std::array<std::int32_t, 4>> caption_box;
    };

    Deps d_;
    std::mutex mu_;  // the live-tools slot
    std::optional<Session> session_;
    std::atomic<std::uint64_t> counter_{0};
};

}  // namespace tsr
