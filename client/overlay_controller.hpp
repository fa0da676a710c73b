#pragma once
// The overlay controller: turns the user's settings and design into renderer
// commands over the current renderer link, starting the renderer when needed.
//
// Lock order: the translation-session slot, then the controller's mutex, then
// (each alone and briefly) the streamer record, the credential store, the
// current-link slot and the link's own mutexes.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/blocking.hpp"
#include "client/renderer_link.hpp"
#include "client/services.hpp"
#include "client/settings/record.hpp"
#include "client/translation_event.hpp"
#include "common/result.hpp"

namespace tsr {

inline constexpr std::string_view kOverlayNotInitialised = "字幕组件尚未初始化。";
inline constexpr std::string_view kRendererStopping = "正在停止翻译，请稍后重新开始。";
inline constexpr std::string_view kStreamerReverify = "请重新验证主播资格后打开固定字幕窗口。";
inline constexpr std::string_view kStopBeforeDesign = "请先停止翻译，再调整字幕窗口。";
inline constexpr std::string_view kLoginFirst = "请先登录";
inline constexpr std::string_view kLoginChanged = "登录状态已变更，请重新操作。";

inline constexpr std::uint32_t kFixedCaptionHeight = 512;

// render_settings_from: the renderer's view of a settings copy.
RenderSettings render_settings_from(const Settings& settings, bool video_mode);
// The fields of a session event that the overlay draws; nullopt for kinds it
// does not show.
std::optional<SubtitleEvent> overlay_subtitle_event(const TranslationEvent& event);

// The process's one overlay controller (tests make their own).
class OverlayController {
  public:
    OverlayController(OverlayHost host, const Settings& loaded);
    ~OverlayController();
    OverlayController(const OverlayController&) = delete;
    OverlayController& operator=(const OverlayController&) = delete;

    const OverlayHost& host() const;
    // Validation result of the settings the controller started with.
    OverlayResult initial_check() const { return initial_check_; }

    // ---- renderer link
    // The caller holds the controller's mutex (the operations below do).
    tsr::Result<std::shared_ptr<RendererLink>> start_subtitle_renderer_locked();
    std::shared_ptr<RendererLink> current_link() const;

    // ---- controller operations
    RenderSettings render_settings() const;
    bool render_settings_unchanged(const Settings& settings) const;
    OverlayResult apply_render_settings(const Settings& settings);
    OverlayResult start_overlay_for_session(const Settings& settings, std::string_view scene);
    OverlayResult present_overlay(bool start);
    std::optional<SubtitleDesign> current_subtitle_design() const;
    OverlayResult apply_subtitle_design(const std::optional<SubtitleDesign>& design);
    OverlayResult preview_subtitle_design(const SubtitleDesign& design);
    // The kept design takes a size the renderer already draws (a setup
    // saved after only a size change); nothing is sent. A size outside the
    // design's ranges is not taken.
    void keep_design_geometry(const SetupGeometry& geometry);
    bool is_overlay_visible() const;
    OverlayResult show_overlay(bool visible);
    OverlayResult send_setup_mode(std::optional<SetupMode> mode);
    OverlayResult reset_subtitle_position();
    OverlayResult send_to_running_renderer(Command command);
    // Under the controller's lock: starts or reuses the renderer and sends
    // ValidateFixed with the settings' renderer view and the current design.
    OverlayResult validate_fixed(const Settings& settings);
    std::optional<OverlayBounds> overlay_bounds_snapshot() const;
    std::optional<HistoryOverlay> history_overlay_snapshot() const;
    void forward_translation_event(const TranslationEvent& event);
    void forward_screenshot_space(bool blocked);
    // Confirms the streamer right for the current login when `fixed_height`.
    boost::asio::awaitable<OverlayResult> verify_streamer_for_overlay(bool fixed_height);
    // The last steps of the exit path: hide, shut the renderer down (up to
    // the shutdown wait for its process to end).
    void shutdown();

  private:
    OverlayResult check_streamer_locked() const;

    std::shared_ptr<RendererLink::Shared> shared_;
    mutable std::mutex mu_;  // the controller's mutex
    RenderSettings settings_;
    OverlayResult initial_check_;
    mutable std::mutex link_mu_;
    std::shared_ptr<RendererLink> link_;
};

// ---- the process's controller

// Creates the controller once; later calls keep the first. Returns the
// derived settings' validation (the controller exists either way).
OverlayResult init_overlay_controller(OverlayHost host, const Settings& loaded);
// The controller, or null before init.
std::shared_ptr<OverlayController> overlay_controller();

// The settings commands' side of the overlay, on the process's controller.
class ControllerOverlayControl final : public OverlayControl {
  public:
    // `blocking` runs the controller's waits off the task workers.
    explicit ControllerOverlayControl(AsyncBlockingRunner blocking) : blocking_(std::move(blocking)) {}
    boost::asio::awaitable<tsr::Result<bool>> render_settings_unchanged(const Settings&) override;
    boost::asio::awaitable<OverlayResult> read_overlay_state(bool required) override;
    boost::asio::awaitable<OverlayResult> validate_fixed(const Settings&) override;
    boost::asio::awaitable<OverlayResult> apply_render_settings(const Settings&) override;

  private:
    AsyncBlockingRunner blocking_;
};

}  // namespace tsr
