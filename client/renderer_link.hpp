#pragma once
// The client's link to one running tessarin-subtitle child: its pipe
// threads, request ids and reply waits, the watch on its end, and one
// orderly failure path.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

#include "common/channel.hpp"
#include "common/result.hpp"
#include "common/subtitle_protocol.hpp"
#include "platform/process.hpp"

namespace tsr {

class SettingsStore;
struct CredentialStore;
struct TranslationSlot;

inline constexpr std::string_view kRendererTimeout = "字幕组件响应超时，本次翻译已停止。";
inline constexpr std::string_view kRendererBacklog = "字幕通信已断开或积压。";
inline constexpr std::string_view kRendererWriteFailed = "字幕通信写入失败。";
inline constexpr std::string_view kRendererExited = "字幕进程已退出。";
inline constexpr std::string_view kRendererBadMessage = "字幕通信消息无效。";
inline constexpr std::string_view kRendererClosed = "字幕组件已关闭。";
inline constexpr std::string_view kRendererUnavailable = "字幕组件不可用，请重新开始翻译。";
inline constexpr std::string_view kRendererStartFailed = "无法启动字幕组件，请重新安装客户端。";
inline constexpr std::string_view kNoInstallFolder = "客户端安装目录不可用。";
inline constexpr std::string_view kOverlayFailedEvent = "OVERLAY_WINDOW_FAILED: 字幕显示异常，本次翻译已停止，请重新开始。";

inline constexpr std::size_t kRendererQueueCapacity = 256;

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

    // Starts the renderer program (the host's, else "tessarin-subtitle"
    // beside the client) with its pipe threads and the watch on its end. The
    // link has sent nothing yet.
    static tsr::Result<std::shared_ptr<RendererLink>> launch(const std::shared_ptr<Shared>& shared);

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
    // The end watcher's word that the renderer's process has ended.
    void note_process_ended();
    // Waits until the process has ended or `deadline` passes; true when it ended.
    bool wait_process_ended(std::chrono::steady_clock::time_point deadline);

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
    std::mutex ended_mu_;
    std::condition_variable ended_cv_;
    bool ended_ = false;
};

// What outlives the controller's pieces: the host, the link counter, the
// design and the streamer record, shared by the controller and its links.
struct RendererLink::Shared {
    OverlayHost host;
    std::atomic<std::uint64_t> link_counter{0};
    mutable std::mutex design_mu;
    std::optional<SubtitleDesign> design;
    mutable std::mutex streamer_mu;
    bool streamer_verified = false;
    std::uint64_t streamer_generation = 0;
    // The controller that owns the links; cleared when it goes.
    std::mutex owner_mu;
    OverlayController* owner = nullptr;
};

}  // namespace tsr
