/*
 * Turns a page's choice of game audio into a running loopback capture. The list command probes the
 * system, enumerates processes and sorts them; one entry comes back as JSON, which is parsed and
 * checked against the running processes before a session, and parsed again when the stream opens.
 * From then on the native module calls forward_loopback_packet, which hands samples or a failure
 * to the two callbacks in the Context, and these feed the channel's queue. GameAudioStream owns
 * the capture handle, so releasing the stream stops the callbacks before their context is freed.
 */
#include "client/app_audio_sources.hpp"

#include <algorithm>
#include <cstdio>

#include "client/auth/account_rules.hpp"
#include "client/commands.hpp"
#include "client/native/loopback_capture.h"
#include "common/result.hpp"
#include "common/text.hpp"
#include "common/text_case.hpp"

namespace tsr {

namespace {

constexpr std::string_view kDetectFailed = "应用音频检测失败，请刷新后重试。";
constexpr std::string_view kListFailed = "无法读取应用列表，请刷新后重试。";
constexpr std::string_view kProcessGone = "所选进程已退出或重新启动，请重新选择音频来源。";
constexpr std::string_view kProcessUnsupported = "当前系统不支持应用音频捕捉，请选择电脑音频。";
constexpr std::string_view kBadStartedAt = "进程标识无效，请重新选择音频来源。";
constexpr std::string_view kTaskFailed = "音频来源读取失败，请重试。";
// Limits the raw PNG, not the text made from it: 131072 bytes grow to 174764 base64 characters. A
// larger icon is left out, but its process stays in the list.
constexpr std::size_t kMaxIconBytes = 131072;

// These codes mean that the system has no per-application capture, which the callers tell apart
// from a probe that failed.
bool unsupported(std::int32_t r) { return r == TSR_LOOPBACK_UNSUPPORTED || r == TSR_E_NOTIMPL || r == TSR_E_NOT_SUPPORTED; }


struct Listing {
    std::vector<AudioSourceProcess> items;
};

// Runs once per process found, with `context` pointing at the Listing of
// list_audio_source_processes. Null strings become empty ones, and everything is copied, so an
// entry keeps no pointer into the native module's memory.
void collect_audio_source_process(void* context, std::uint32_t pid, std::uint64_t creation_time,
                                  const char16_t* exe_name, const char16_t* window_title, const std::uint8_t* png,
                                  std::size_t png_length) {
    auto* list = static_cast<Listing*>(context);
    AudioSourceProcess p;
    p.pid = pid;
    p.name = utf16_lossy(exe_name ? std::u16string_view(exe_name) : std::u16string_view());
    p.window_title = utf16_lossy(window_title ? std::u16string_view(window_title) : std::u16string_view());
    // Decimal text, because a JavaScript number is exact only up to 2^53 and a creation time such
    // as 133500000000000000 lies beyond that.
    p.started_at = std::to_string(creation_time);
    if (png && png_length >= 1 && png_length <= kMaxIconBytes)
        p.icon = "data:image/png;base64," +
                 encode_base64(std::string_view(reinterpret_cast<const char*>(png), png_length));
    list->items.push_back(std::move(p));
}

// The callbacks' context as the capture thread sees it.
void forward_loopback_packet(void* user, const float* samples, std::uint32_t frames, std::uint32_t rate,
                             std::uint16_t channels, std::int32_t flags, std::uint64_t age_ns) {
    auto* ctx = static_cast<GameAudioCapture::Context*>(user);
    // Tested before anything reads the samples: a null pointer reports a failure, and `flags` then
    // carries the error code instead of packet flags.
    if (!samples) {
        ctx->failure(samples, frames, rate, channels, flags);
        return;
    }
    Instant now = std::chrono::steady_clock::now();
    auto age = std::chrono::nanoseconds(age_ns);
    // Dates the packet back to its capture: an age of 5000000 ns gives an instant 5 ms before now.
    // An age reaching past the clock's epoch falls back to now, so the instant never precedes the
    // epoch.
    Instant at = age > now.time_since_epoch() ? now : now - std::chrono::duration_cast<Instant::duration>(age);
    // The count is in samples, so 480 stereo frames give 960. Widening `frames` first keeps the
    // product from wrapping at 32 bits. Bit 0 of `flags` becomes the discontinuity argument.
    ctx->data(samples, std::size_t(frames) * channels, rate, channels, (flags & 1) != 0, at);
}

}  // namespace

std::string utf16_lossy(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Joins the two halves, ten bits from each: D83C DFAE gives 0x10000 + 0xF000 + 0x3AE =
            // U+1F3AE. The extra step of `i` then skips the low half, which would otherwise be
            // taken for an unpaired one.
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

// Checks the shape only. Fields beyond those needed are ignored, and `startedAt` is kept as
// written, even when it is not a number; open_game_audio_capture rejects such text later.
tsr::Result<GameAudioSource> game_audio_source_from_json(const json& v) {
    if (!v.is_object()) return std::unexpected(std::string("expected an object"));
    auto kind = v.find("kind");
    if (kind == v.end() || !kind->is_string()) return std::unexpected(std::string("missing field `kind`"));
    if (*kind == "system") return game_audio::System{};
    if (*kind != "process")
        return std::unexpected("unknown variant `" + text_excerpt(kind->get_ref<const std::string&>()) +
                               "`, expected `system` or `process`");
    auto pid = v.find("pid");
    if (pid == v.end()) return std::unexpected(std::string("missing field `pid`"));
    auto pid_value = TSR_TRY(json_to_u32(*pid));
    auto started = v.find("startedAt");
    if (started == v.end()) return std::unexpected(std::string("missing field `startedAt`"));
    if (!started->is_string()) return std::unexpected(std::string("invalid type: expected a string for `startedAt`"));
    return game_audio::Process{pid_value, started->get<std::string>()};
}

ordered_json to_json(const AudioSourceProcess& p) {
    ordered_json j;
    j["pid"] = p.pid;
    j["name"] = p.name;
    j["windowTitle"] = p.window_title;
    j["startedAt"] = p.started_at;
    j["icon"] = p.icon ? ordered_json(*p.icon) : ordered_json(nullptr);
    return j;
}

ordered_json to_json(const ApplicationAudioCapability& c) {
    ordered_json j;
    j["windowsBuild"] = c.windows_build;
    j["processSupported"] = c.process_supported;
    j["processes"] = ordered_json::array();
    for (const auto& p : c.processes) j["processes"].push_back(to_json(p));
    return j;
}

// With `windows_only` the list is limited to processes that have a titled window; without it,
// windows are not looked at. Any native error discards what was collected so far and returns one
// fixed text.
tsr::Result<std::vector<AudioSourceProcess>> list_audio_source_processes(bool windows_only) {
    Listing list;
    std::int32_t r = enumerate_audio_source_processes(&list, collect_audio_source_process, windows_only);
    if (r != 0) return std::unexpected(std::string(kListFailed));
    std::vector<std::pair<std::string, AudioSourceProcess>> keyed;
    keyed.reserve(list.items.size());
    // std::move is only a cast here, so the lower-case key is computed from the name before the
    // pair takes the entry over. Storing the key also saves lowering names again in every
    // comparison.
    for (auto& p : list.items) keyed.emplace_back(unicode_lower(p.name), std::move(p));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;  // byte order: a prefix first
        // Names that differ only in case have equal keys and are ordered by pid: "Game" 30, "game"
        // 20 and "GAME" 10 come out as 10, 20, 30.
        return a.second.pid < b.second.pid;
    });
    std::vector<AudioSourceProcess> out;
    out.reserve(keyed.size());
    for (auto& [key, p] : keyed) out.push_back(std::move(p));
    return out;
}

tsr::Result<ApplicationAudioCapability> get_application_audio_capability() {
    ApplicationAudioCapability c;
    c.windows_build = get_windows_build_number();
    std::int32_t r = probe_process_loopback();
    if (r == 0) {
        auto list = TSR_TRY(list_audio_source_processes(true));
        c.process_supported = true;
        c.processes = std::move(list);
        return c;
    }
    // A system without the feature is a valid answer, not an error: the page gets the build
    // number, `processSupported` false and an empty list.
    if (unsupported(r)) return c;
    return std::unexpected(std::string(kDetectFailed));
}

// The whole system output passes without a probe, so it stays usable where application capture is
// not supported. A process must still run with the same pid and the same creation time, because a
// pid alone may have been given to another program.
tsr::Result<void> check_game_audio_source(const GameAudioSource& source) {
    const auto* process = std::get_if<game_audio::Process>(&source);
    if (!process) return {};
    std::int32_t r = probe_process_loopback();
    if (unsupported(r)) return std::unexpected(std::string(kProcessUnsupported));
    if (r != 0) return std::unexpected(std::string(kDetectFailed));
    auto all = TSR_TRY(list_audio_source_processes(false));
    for (const auto& p : all)
        if (p.pid == process->pid && p.started_at == process->started_at) return {};
    return std::unexpected(std::string(kProcessGone));
}

std::optional<std::uint64_t> parse_started_at(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = std::uint64_t(c - '0');
        // Tests for overflow before multiplying. With v = 1844674407370955161 a last digit of 5
        // still fits and gives UINT64_MAX; with 6 the bound drops to 1844674407370955160 and the
        // text is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// The order matters: the native session holds a raw pointer to the context, so the context must
// outlive the last callback.
GameAudioCapture::~GameAudioCapture() {
    stop_loopback_capture(session_);  // no callback runs after this
    context_.reset();
}

tsr::Result<GameAudioCaptureHandle> open_game_audio_capture(const GameAudioSource& source,
                                                                            LoopbackData data,
                                                                            LoopbackFailure failure) {
    // Both stay 0 for the system source; the native module receives the pair in place of a process
    // identity.
    std::uint32_t pid = 0;
    std::uint64_t created = 0;
    if (const auto* p = std::get_if<game_audio::Process>(&source)) {
        auto t = parse_started_at(p->started_at);
        if (!t) return std::unexpected(std::string(kBadStartedAt));
        pid = p->pid;
        created = *t;
    }
    // Held on the heap, so its address stays the same when ownership moves into the
    // GameAudioCapture below. If the start fails, the unique_ptr frees it on return.
    auto context = std::make_unique<GameAudioCapture::Context>(GameAudioCapture::Context{std::move(data), std::move(failure)});
    LoopbackSession* session = nullptr;
    std::int32_t r = start_loopback_capture(pid, created, context.get(), forward_loopback_packet, &session);
    if (r != 0) {
        char hr[16];
        // "0x" and at most eight digits need 11 bytes with the terminator, so the buffer suffices.
        // The cast prints a negative code as its bit pattern, such as 0x88890004.
        std::snprintf(hr, sizeof hr, "%#x", unsigned(r));
        return std::unexpected("无法打开所选音频来源，请确认应用仍在运行、播放设备可用后重试。（" + std::string(hr) + "）");
    }
    return std::make_unique<GameAudioCapture>(session, std::move(context));
}

void close_game_audio_capture(GameAudioCaptureHandle handle) { handle.reset(); }

tsr::Result<GameAudioCaptureHandle> open_teammate_application_capture(
    const GameAudioSource& source, std::shared_ptr<CaptureQueue> queue, bool evict_oldest,
    std::shared_ptr<CaptureSink> sink) {
    // Each callback gets its own feed, and only the data side carries the sink. Shared ownership
    // lets copies of a std::function work on the same feed, so state kept in it lasts from packet
    // to packet. The queue is copied here and moved on the next line; the reverse order would
    // leave this feed without one.
    auto feed = std::make_shared<LoopbackFeed>(LoopbackFeed{queue, evict_oldest, std::move(sink), std::nullopt});
    auto failed = std::make_shared<LoopbackFeed>(LoopbackFeed{std::move(queue), evict_oldest, nullptr, std::nullopt});
    return open_game_audio_capture(
        source,
        [feed](const float* samples, std::size_t count, std::uint32_t rate, std::uint16_t channels, bool gap,
               Instant at) { push_loopback_packet(*feed, samples, count, rate, channels, gap, at); },
        [failed](const float*, std::uint32_t, std::uint32_t, std::uint16_t, std::int32_t) {
            report_loopback_failure(*failed);
        });
}

namespace {

// Detection runs through async_blocking, off the coroutine. The outer result tells whether that
// job completed, the inner one carries detection's own error text, so the two are unwrapped
// separately.
boost::asio::awaitable<CommandResult> list_game_audio_sources(TaskRuntime& runtime) {
    auto done = co_await runtime.async_blocking([] { return get_application_audio_capability(); });
    if (!done) co_return std::unexpected(std::string(kTaskFailed));
    co_return to_json(TSR_CO_TRY(*done));
}

// The capture is already running once opened; releasing it stops it.
class GameAudioStream final : public platform::audio::Stream {
  public:
    explicit GameAudioStream(GameAudioCaptureHandle handle) : handle_(std::move(handle)) {}
    ~GameAudioStream() override { close(); }
    platform::audio::Result<void> start() override { return {}; }
    void close() override {
        // Moving the handle into the by-value parameter leaves the member null, so an explicit
        // close followed by the destructor stops the capture once.
        if (handle_) close_game_audio_capture(std::move(handle_));
    }

  private:
    GameAudioCaptureHandle handle_;
};

}  // namespace

// Bad JSON returns before anything is opened. On success the capture already delivers into the
// queue when the stream is returned, without waiting for start().
tsr::Result<platform::audio::StreamPtr> open_game_audio_stream(const json& source, LoopbackFeed feed) {
    auto parsed = TSR_TRY(game_audio_source_from_json(source));
    auto handle = TSR_TRY(open_teammate_application_capture(parsed, std::move(feed.queue), feed.evict_oldest,
                                                            std::move(feed.sink)));
    return std::make_unique<GameAudioStream>(std::move(handle));
}

tsr::Result<void> check_game_audio_source_json(const json& source) {
    auto parsed = TSR_TRY(game_audio_source_from_json(source));
    return check_game_audio_source(parsed);
}

void register_game_audio_commands(CommandDispatcher& dispatcher) {
    // The coroutine receives the runtime itself and keeps a reference to it across its suspension,
    // so the runtime must outlive the command.
    dispatcher.set_async_handler("list_game_audio_sources",
                                 [](CommandCall& call) { return list_game_audio_sources(*call.runtime); });
}

}  // namespace tsr
