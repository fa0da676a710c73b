#pragma once
// Subtitle setup: the user places, sizes and styles the caption on the real
// screen. Every monitor gets a transparent mask window; the one under the
// caption carries the toolbar. The renderer runs in setup mode meanwhile;
// ending restores the design and position in force before, or hands the
// edited ones to the main page.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/overlay_controller.hpp"
#include "client/overlay_windows.hpp"
#include "platform/clock.hpp"

namespace tsr {

inline constexpr std::string_view kNoSetupMonitor = "未找到可用于字幕设置的显示器。";
inline constexpr std::string_view kSetupNotResizable = "当前不能调整字幕尺寸。";
inline constexpr std::string_view kMainWindowNotReady = "主窗口未初始化。";

struct SetupWindow {
    std::string label;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool ready = false;
};

class SubtitleSetup : public std::enable_shared_from_this<SubtitleSetup> {
  public:
    struct Deps {
        OverlayWindows* windows = nullptr;
        std::function<std::shared_ptr<OverlayController>()> controller;
        // The saved caption position, when there is one.
        std::function<std::optional<OverlayPosition>()> load_position;
        // Restores the main window (collapse false).
        std::function<WindowResult()> restore_main_window;
        // Starts a thread of the setup (the Esc watcher, the closing wait).
        std::function<void(std::function<void()>)> spawn;
        // What the closing wait and the Esc watcher sleep on.
        const platform::Clock* clock = &platform::system_clock();
        std::chrono::milliseconds close_delay{300};
        std::chrono::milliseconds escape_poll{30};
    };
    explicit SubtitleSetup(Deps deps);

    // The first step of a begin: takes the setup's slot. False when a setup
    // runs or is being begun; the caller then replies null.
    bool reserve();
    // Gives the slot back when a begin fails before `begin_reserved`.
    void release_reservation();
    // The rest of a begin, with the slot reserved, the running flag and the
    // settings copy (whose streamer right was already confirmed).
    WindowResult begin_reserved(std::string_view language, bool running, const Settings& settings);

    std::optional<ordered_json> state();
    // A setup page reports its mask drawn.
    WindowResult mask_ready(std::string_view window);
    WindowResult preview_design(const SubtitleDesign& design);
    WindowResult set_scale(std::uint32_t scale);
    WindowResult raise_caption();
    WindowResult reset_position();
    WindowResult finish(bool save);
    void abandon();
    void note_geometry(const SetupGeometry& geometry);
    void refresh_state();
    bool is_active();

  private:
    struct Session {
        std::vector<SetupWindow> windows;
        std::optional<SubtitleDesign> original_design, edited_design;
        std::optional<OverlayPosition> original_position;
        std::optional<SetupGeometry> geometry;
        bool resizable = false;
        bool running = false;
        bool begun = false;  // false while the begin is still under way
        std::uint64_t serial = 0;
    };

    WindowResult open_windows(std::string_view language);
    WindowResult reveal();
    void close_windows(std::vector<std::string> labels);
    void emit_state();
    void start_escape_watcher(std::uint64_t serial);
    bool is_current(std::uint64_t serial);
    std::vector<std::string> labels_locked() const;
    void run(std::function<void()> job);
    std::shared_ptr<OverlayController> controller();

    Deps d_;
    std::mutex mu_;
    std::optional<Session> session_;
    std::uint64_t serial_ = 0;
    std::atomic<std::uint64_t> sequence_{0};
};

}  // namespace tsr
