#pragma once
// The client's side of the subtitle renderer: the link to one running
// tessarin-subtitle child (its pipe threads, request ids and reply waits,
// one orderly failure path), the overlay controller that turns the user's
// settings and design into renderer commands, and the orderly shutdown.
//
// Lock order: the translation-session slot, then the controller's mutex, then
// (each alone and briefly) the streamer record, the credential store, the
// current-link slot and the link's own mutexes.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/blocking.hpp"
#include "client/services.hpp"
#include "client/settings/record.hpp"
#include "client/translation_event.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"
#include "common/subtitle_protocol.hpp"
#include "platform/process.hpp"

namespace tsr {

class SettingsStore;
struct CredentialStore;
struct TranslationSlot;

inline constexpr std::string_view kOverlayNotInitialised = "字幕组件尚未初始化。";
inline constexpr std::string_view kRendererTimeout = "字幕组件响应超时，本次翻译已停止。";
inline constexpr std::string_view kRendererBacklog = "字幕通信已断开或积压。";
inline constexpr std::string_view kRendererWriteFailed = "字幕通信写入失败。";
inline constexpr std::string_view kRendererExited = "字幕进程已退出。";
inline constexpr std::string_view kRendererBadMessage = "字幕通信消息无效。";
inline constexpr std::string_view kRendererClosed = "字幕组件已关闭。";
inline constexpr std::string_view kRendererUnavailable = "字幕组件不可用，请重新开始翻译。";
inline constexpr std::string_view kRendererStopping = "正在停止翻译，请稍后重新开始。";
inline constexpr std::string_view kStreamerReverify = "请重新验证主播资格后打开固定字幕窗口。";
inline constexpr std::string_view kRendererStartFailed = "无法启动字幕组件，请重新安装客户端。";
inline constexpr std::string_view kNoInstallFolder = "客户端安装目录不可用。";
inline constexpr std::string_view kOverlayFailedEvent = "OVERLAY_WINDOW_FAILED: 字幕显示异常，本次翻译已停止，请重新开始。";
inline constexpr std::string_view kStopBeforeDesign = "请先停止翻译，再调整字幕窗口。";
inline constexpr std::string_view kLoginFirst = "请先登录";
inline constexpr std::string_view kLoginChanged = "登录状态已变更，请重新操作。";

inline constexpr std::size_t kRendererQueueCapacity = 256;
inline constexpr std::uint32_t kFixedCaptionHeight = 512;

using OverlayResult = tsr::Result<void>;

// What the overlay reaches of the rest of the client. Every hook may be left
// empty; the overlay then does without it.
struct OverlayHost {
    // The renderer program; empty means "tessarin-subtitle" beside the client.
    std::filesystem::path renderer_program;
    std::chrono::milliseconds initialize_wait{8000};
    std::chrono::milliseconds reply_wait{3000};
    std::chrono::milliseconds shutdown_wait{3000};

    SettingsStore* settings = nullptr;
    std::shared_ptr<CredentialStore> credentials;
    std::shared_ptr<TranslationSlot> translation;

    // A page event to one window; failures are dropped.
    std::function<void(std::string window, std::string event, ordered_json payload)> emit;
    // Runs a job on the window thread (dropped when the loop has stopped).
    std::function<void(std::function<void()>)> post_window;
    // Runs a job that may wait for locks off the task workers.
    std::function<void(std::function<void()>)> spawn_blocking;
    // One client log line with its tag.
    std::function<void(std::string_view tag, std::string_view message)> log;
    // The service's word on the account's streamer right.
    std::function<boost::asio::awaitable<OverlayResult>()> ensure_streamer_allowed;
    // An error event of the running translation to the main page and the overlay.
    std::function<void(std::string_view source, std::string_view message)> emit_error_event;
    std::function<void()> show_main_window;
    // Collapses (true) or restores (false) the main window.
    std::function<OverlayResult(bool collapse)> collapse_main_window;
    std::function<void()> hide_history_window;
    std::function<void()> refresh_history_window;

    // The windows around the caption, where present.
    std::function<void(const SetupGeometry&)> note_setup_geometry;
    std::function<void()> refresh_setup_state;
    std::function<void()> abandon_setup;
    std::function<OverlayResult(bool save)> finish_setup;
    std::function<void(const std::optional<SubtitleDesign>&)> set_live_tools;
    std::function<void(const SubtitleDesign&)> replace_live_tools_design;
    std::function<void(const std::array<std::int32_t, 4>&)> move_live_tools;
    std::function<void()> wake_live_tools;
    std::function<void(std::int32_t x, std::int32_t y, double scale)> caption_pressed;
};

class OverlayController;

// One running renderer process. Shared between the controller's slot, its
// callers and its own threads (which hold it only weakly).
class RendererLink : public std::enable_shared_from_this<RendererLink> {
  public:
    struct Shared;  // what outlives the controller's pieces: host and counters

    std::uint64_t serial() const { return serial_; }
    bool failed() const { return failed_.load(); }
    bool stopping() const { return stopping_.load(); }
    bool stop_handled() const { return stop_handled_.load(); }
    bool overlay_visible() const { return overlay_visible_.load(); }
    std::optional<OverlayBounds> last_bounds() const;
    std::optional<HistoryOverlay> last_history() const;
    // The renderer's process id, for logs and tests; 0 once gone.
    pid_t process_id() const;

    // Sends with a fresh id and waits up to `wait` for the Reply.
    OverlayResult send_request(Command command, std::chrono::milliseconds wait);
    // Puts a request on the queue without waiting; a full queue fails the link.
    OverlayResult queue_command(Request request);
    // Marks the link failed (the first message stays), wakes every waiter with
    // it, ends the process and, unless shutting down, stops the translation.
    void fail(std::string message);
    std::string fault_message() const;
    void note_overlay_visible(bool visible);
    // One event of the renderer; the reader thread's only caller.
    void handle_event(Event event);

    // Process-wide link counter and the newest serial.
    bool is_newest() const;

    RendererLink(std::shared_ptr<Shared> shared, std::uint64_t serial, ChannelSender<Request> queue,
                 platform::Child child);
    ~RendererLink();

  private:
    friend class OverlayController;
    void stop_translation_after_failure();
    void stop_translation_on_request();

    std::shared_ptr<Shared> shared_;
    const std::uint64_t serial_;
    ChannelSender<Request> queue_;
    mutable std::mutex pending_mu_;
    std::map<std::uint64_t, std::promise<OverlayResult>> pending_;
    std::atomic<std::uint64_t> next_request_id_{1};
    mutable std::mutex process_mu_;
    std::optional<platform::Child> process_;
    mutable std::mutex fault_mu_;
    std::optional<std::string> fault_message_;
    mutable std::mutex history_mu_;
    std::optional<HistoryOverlay> last_history_;
    mutable std::mutex bounds_mu_;
    std::optional<OverlayBounds> last_bounds_;
    std::atomic<bool> failed_{false}, stopping_{false}, stop_handled_{false}, overlay_visible_{false};
};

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

// What shutdown asks of the shell besides the controller.
struct OverlayShutdownHost {
    std::function<void()> hide_main_window;  // failures ignored
    std::function<void(int)> exit;           // ends the event loop with a code
};

// Hides the overlay, shuts the renderer down, hides "main" and exits with 0.
// Waits for the renderer: never on a task worker.
void shutdown_overlay(const OverlayShutdownHost& host);

}  // namespace tsr
