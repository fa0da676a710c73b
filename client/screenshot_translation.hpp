#pragma once
// Chat translation from a screenshot: the translate key captures the game's
// chat corner, sends it to the service and shows the translated lines in the
// screenshot panel above the caption; the view key shows or hides that
// panel. Keys and the panel run on the window thread, the request on the
// task runtime and the capture on the blocking pool.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/auth/credentials.hpp"
#include "client/auth/requests.hpp"
#include "client/history_window.hpp"
#include "client/screenshot_state.hpp"
#include "client/settings/record.hpp"
#include "common/result.hpp"

namespace tsr {

class TaskRuntime;

inline constexpr std::string_view kScreenshotPath = "/v1/translate/screenshot";
inline constexpr std::chrono::seconds kScreenshotRequestTimeout{65};
inline constexpr std::size_t kScreenshotReplyMaxBytes = 524'288;
inline constexpr std::size_t kScreenshotMaxItems = 100;
inline constexpr std::size_t kScreenshotMaxTranslationChars = 4000;
inline constexpr std::size_t kScreenshotMaxSenderChars = 200;
// The panel's height before scaling, in CSS pixels.
inline constexpr double kScreenshotPanelHeight = 120;

inline constexpr std::string_view kShotSignInFirst = "请先登录后使用聊天翻译。";
inline constexpr std::string_view kShotGateClosed = "翻译已停止或正在连接，未提交截图。";
inline constexpr std::string_view kShotCaptureJobFailed = "截图采集失败，请重试。";
inline constexpr std::string_view kShotLoginChanged = "登录状态已变更，请重新翻译。";
inline constexpr std::string_view kShotConnectFailed = "聊天翻译连接失败，请重试。";
inline constexpr std::string_view kShotLoginExpired = "登录已失效，请重新登录。";
inline constexpr std::string_view kShotForbidden = "当前账号暂不能使用聊天翻译。";
inline constexpr std::string_view kShotTooFrequent = "聊天翻译过于频繁，请稍后重试。";
inline constexpr std::string_view kShotFailed = "聊天翻译失败，请稍后重试。";
inline constexpr std::string_view kShotBadReply = "聊天翻译结果无效，请重试。";
inline constexpr std::string_view kShotWindowUnavailable = "字幕窗口暂不可用，请重新打开字幕窗口。";

// The service's reply: exactly {"request_id", "items": [{"sender"?, "translation"}]}
// with no other, missing or repeated key, `request_id` equal to the one sent,
// and every length rule kept. Nullopt for anything else.
std::optional<std::vector<ScreenshotItem>> read_screenshot_reply(std::string_view body, std::string_view request_id);

// The panel needs ceil(scale × ui_scale × 120) pixels above the caption.
bool screenshot_panel_fits(const HistoryWindowPlacement& placement);

// A 36-character lower-case version-4 UUID text.
std::string screenshot_request_id();

// What a request needs, fixed when the key is pressed.
struct ScreenshotJob {
    ApiClient api;
    std::shared_ptr<CredentialStore> credentials;
    std::optional<Tokens> tokens;
    std::uint64_t generation = 0;
    std::string language;
    TranslationRegion region = TranslationRegion::Domestic;
    std::string request_id;
    ScreenshotGate gate;
};

// The request's steps up to its result (not stored here).
struct ScreenshotRequestDeps {
    TaskRuntime* runtime = nullptr;
    // Blocking: the WebP bytes or the capture's message.
    std::function<tsr::Result<std::string>()> capture;
};
boost::asio::awaitable<ScreenshotResult> translate_screenshot(const ScreenshotJob& job,
                                                              const ScreenshotRequestDeps& deps);

class ScreenshotTranslation : public std::enable_shared_from_this<ScreenshotTranslation> {
  public:
    struct Deps {
        ScreenshotState* state = nullptr;
        std::shared_ptr<HistoryWindow> history;
        std::function<WindowResult()> show_overlay;
        std::function<LoadedTokens()> load_tokens;
        std::function<Settings()> read_settings;
        // The job's fixed parts: the service client and the credentials.
        std::function<ScreenshotJob()> new_job;
        // Runs the job's request and hands its result to `finish`.
        std::function<void(ScreenshotJob)> spawn_request;
    };
    explicit ScreenshotTranslation(Deps deps);

    // The translate key. A press that waited for a session still
    // connecting is answered (the request ends with the gate's message)
    // rather than dropped.
    void start(const ScreenshotGate& gate, bool answer_if_connecting = false);
    // The view key.
    void toggle(const ScreenshotGate& gate);
    // A request's end: stored only while the login is the one it started in.
    void finish(const ScreenshotJob& job, const ScreenshotResult& result);
    // Logout: nothing stays, the panel goes.
    void clear();

  private:
    enum class Room { Ready, NotReady, Blocked };
    Room make_room();
    void store_for_shown_request(std::string_view message);

    Deps d_;
};

}  // namespace tsr
