#pragma once
// The desktop web-view shell: windows that show pages, the command bridge
// from pages with one reply per call, named events to a window's page, and
// the shell's own built-in operations ("plugin:<facility>|<operation>").
//
// Two transports carry the same messages: GTK windows with WebKit views
// (script message handler + script evaluation) and the loopback transport
// (HTTP + WebSocket on 127.0.0.1) used headless and by tests. Everything that
// touches windows runs on the window thread, the thread that calls `run`.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/page_assets.hpp"
#include "platform/window_surface.hpp"

namespace tsr::platform {

using CallResult = tsr::Result<ordered_json>;

// A one-shot reply channel. Copies share one channel; the first answer wins
// and later ones are dropped. When the last copy goes away unanswered, the
// page gets an error instead of waiting forever.
class Reply {
  public:
    using Sink = std::function<void(CallResult)>;
    Reply() = default;
    explicit Reply(Sink sink);
    void send(CallResult result) const;
    void ok(ordered_json value) const { send(std::move(value)); }
    void err(std::string text) const { send(std::unexpected(std::move(text))); }
    bool answered() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

enum class PageOrigin { Local, Remote };

// One call from a page.
struct PageCall {
    std::string window;  // label of the calling window
    PageOrigin origin = PageOrigin::Local;
    std::string cmd;
    json args = json::object();
    Reply reply;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

// A window's colour in 8-bit channels (the canvas's Rgba is in floats).
struct ByteRgba {
    unsigned char r = 0, g = 0, b = 0, a = 0;
};

// How a window is created.
struct WindowConfig {
    std::string label;
    std::string url;  // page with its query, relative to the page root
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<LogicalSize> min_size;
    std::optional<LogicalSize> max_size;
    bool resizable = true;
    bool visible = true;
    bool decorations = true;
    bool transparent = false;
    std::optional<ByteRgba> background_color;
    bool shadow = true;
    bool center = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool focus = true;
    bool focusable = true;
    std::string additional_browser_args;
};

// The recorded state of a window (logical pixels).
struct WindowState {
    std::string label;
    std::string title;
    bool visible = false;
    double x = 0, y = 0;
    double width = 0, height = 0;
    std::optional<LogicalSize> min_size, max_size;
    bool resizable = true;
    bool maximized = false;
    bool minimized = false;
    bool always_on_top = false;
    bool focused = false;
    bool focusable = true;
    bool decorations = true;
    bool ignore_cursor_events = false;
};

// A monitor as the shell reports it to pages: its area and the part of it
// left for windows, in the shell's pixels.
struct MonitorInfo {
    std::string name;
    PixelRect bounds;
    PixelRect work_area;
    bool operator==(const MonitorInfo&) const = default;
};

// The monitor a window is on: the one it overlaps most, else the nearest
// (and among equals the first). Null when there is none.
const MonitorInfo* monitor_for_window(const std::vector<MonitorInfo>& monitors, const PixelRect& window);

enum class WindowEventKind { CloseRequested, Shown, Hidden, Moved, Resized, Focused, Unfocused, Destroyed };
std::string_view window_event_name(WindowEventKind kind);

enum class WindowOpKind {
    Show,
    Hide,
    Close,  // a close request: the window event handler may prevent it
    Destroy,
    Center,
    Minimize,
    Unminimize,
    Maximize,
    Unmaximize,
    ToggleMaximize,
    Focus,
    SetSize,
    SetMinSize,
    SetMaxSize,
    SetPosition,
    SetAlwaysOnTop,
    SetTitle,
    SetResizable,
    StartDragging,
    SetIgnoreCursorEvents,  // flag: the pointer passes through to what lies below
};

struct WindowOp {
    WindowOpKind kind;
    double x = 0, y = 0;                 // SetPosition
    std::optional<LogicalSize> size{};   // SetSize, SetMinSize, SetMaxSize (none clears)
    bool flag = false;                   // SetAlwaysOnTop, SetResizable
    std::string text{};                  // SetTitle
};

// What the application plugs into the shell.
struct ShellHandlers {
    // Every page call, on the window thread. The handler answers through the
    // call's reply, now or later, from any thread.
    std::function<void(PageCall)> on_call;
    // Window events, on the window thread; returning true prevents a close.
    std::function<bool(std::string_view label, WindowEventKind kind)> on_window_event;
    // Runs once on the window thread after the configured windows exist.
    std::function<tsr::Result<void>()> on_setup;
};

struct ShellIdentity {
    std::string name;
    std::string version;
    std::string identifier;
};

struct ShellOptions {
    ShellIdentity identity;
    std::vector<WindowConfig> windows;  // created at start, in order
    std::shared_ptr<const AssetProvider> assets;
    std::string content_policy;  // served with every page
    // A path that names no asset gets "/index.html" (a program of one page).
    bool unknown_paths_serve_index = false;
    ShellHandlers handlers;
};

// Scripts run in the page to deliver a message (both transports carry the
// same text): `{"id":N,"ok":V}`, `{"id":N,"err":"…"}`, `{"event":"…","payload":V}`.
std::string reply_message(std::uint64_t id, const CallResult& result);
std::string event_message(std::string_view event, const json& payload);
std::string event_message(std::string_view event, const ordered_json& payload);
// Whether `event` may name a page event: letters, digits, '-', '/', ':' and '_'.
bool is_page_event_name(std::string_view event);

// A parsed page-to-program message.
struct PageMessage {
    std::uint64_t id = 0;
    std::string cmd;
    json args = json::object();
};
// The longest page message read. Share files come as JSON arrays of bytes:
// the largest allowed file (80 MiB) takes up to four bytes of text per byte.
inline constexpr std::size_t kMaxPageMessageBytes = 384u * 1024 * 1024;
// What a message is held as while it is read: a share file's bytes, taken
// out of its text, up to the largest file allowed with room for the command
// to refuse a larger one itself; and the rest of the text, whose longest
// legitimate form is a voice recording in base64 (about 14 MiB). Past
// either, or past the longest message, it is refused at once.
inline constexpr std::size_t kMaxPageFileBytes = 96u * 1024 * 1024;
inline constexpr std::size_t kMaxPageTextBytes = 32u * 1024 * 1024;
// The refusal of a message past those limits, answered to its id.
inline constexpr std::string_view kPageMessageTooLarge = "invalid message: larger than the page channel takes";

// nullopt id when the text has no usable id (nothing can be answered then).
// `taken`: the share file's array, already taken out of the text (which
// holds "[]" in its place) by the taker of `page_message_reading`.
tsr::Result<PageMessage, std::pair<std::optional<std::uint64_t>, std::string>> parse_page_message(
    std::string_view text, TakenBytes* taken = nullptr);
// How page messages are read: share files come as `data`, an array of
// bytes, in a command's args.
JsonReadOptions page_message_reading();

// A page's message text as its transport received it. The shell lets it go
// as soon as it is read, before the call runs: a share file's message is
// hundreds of MiB, and the file is written by the call.
class PageText {
  public:
    using Free = void (*)(void*);
    PageText() = default;
    explicit PageText(std::string text) : owned_(std::move(text)), text_(owned_) {}
    // A text whose file came apart from it: "[]" at `bytes.at` stands for it.
    PageText(std::string text, TakenBytes bytes) : owned_(std::move(text)), text_(owned_), bytes_(std::move(bytes)) {}
    // Takes `data` (size bytes), given back with `free_data`; `bytes` is the
    // array taken out of it as it arrived.
    PageText(char* data, std::size_t size, Free free_data, std::optional<TakenBytes> bytes = std::nullopt)
        : taken_(data, free_data), text_(data, size), bytes_(std::move(bytes)) {}
    PageText(PageText&& other) noexcept { *this = std::move(other); }
    PageText& operator=(PageText&& other) noexcept {
        // A short string moves to a new address.
        const bool in_owned = !other.owned_.empty() && other.text_.data() == other.owned_.data();
        owned_ = std::move(other.owned_);
        taken_ = std::move(other.taken_);
        text_ = in_owned ? std::string_view(owned_) : other.text_;
        other.text_ = {};
        bytes_ = std::move(other.bytes_);
        other.bytes_.reset();
        refused_ = std::exchange(other.refused_, false);
        return *this;
    }

    // A message refused while it was read: the start of its text (where the
    // id stands), so the call can still be answered.
    static PageText refused(std::string head) {
        PageText t(std::move(head));
        t.refused_ = true;
        return t;
    }
    bool is_refused() const { return refused_; }

    std::string_view view() const { return text_; }
    TakenBytes* bytes() { return bytes_ ? &*bytes_ : nullptr; }
    void release() {
        std::string().swap(owned_);
        taken_.reset();
        text_ = {};
        bytes_.reset();
    }

  private:
    static void keep(void*) {}
    std::string owned_;
    std::unique_ptr<char, Free> taken_{nullptr, &PageText::keep};
    std::string_view text_;
    std::optional<TakenBytes> bytes_;
    bool refused_ = false;
};

// The content policy completed for one page: hashes of its inline scripts and
// styles, and extra connect sources of the transport.
std::string complete_content_policy(std::string_view policy, const std::vector<std::string>& script_hashes,
                                    const std::vector<std::string>& style_hashes,
                                    const std::vector<std::string>& extra_connect_sources);

// Where a page marks an element with this text, a fresh nonce takes its
// place at every load and joins the style directive of the policy.
inline constexpr std::string_view kStyleNoncePlaceholder = "__TSR_STYLE_NONCE__";

struct ServedAsset {
    Asset asset;
    std::string content_policy;  // pages only
};

// The asset a request path names as the shell serves it: a page with its
// policy completed by its hashes, a nonce and the transport's sources.
std::optional<ServedAsset> serve_asset(const ShellOptions& options, std::string_view asset_path,
                                       const std::vector<std::string>& extra_connect_sources);

class Shell {
  public:
    virtual ~Shell();

    // On the thread that will run the event loop: creates the configured
    // windows and runs the set-up step. A failure is the shell's build error
    // (a web view that cannot be made says "failed to create webview").
    virtual tsr::Result<void> start() = 0;
    // Runs the event loop on the calling thread, which is the window thread;
    // returns the exit code given to `quit`.
    virtual int run() = 0;
    // Thread-safe; a quit before `run` makes it return at once.
    virtual void quit(int code) = 0;
    // Runs `fn` on the window thread. Thread-safe. Work the loop did not run
    // by its end, and work posted after it, is destroyed unrun instead: a
    // waiter whose completion `fn` owns learns either way, and at once.
    void post(std::function<void()> fn);
    // Whether the windows live in a display (false for the loopback transport).
    virtual bool has_display() const = 0;
    // True once `quit` was called: work posted from now on may never run.
    bool stopping() const { return stopping_.load(); }
    // The native side of a window that the application shapes itself, or
    // null when there is no such window. Window thread only.
    virtual WindowSurface* surface(std::string_view label) = 0;

    // Delivers an event to a window's page when the page listens to it.
    // Thread-safe.
    void emit_to(std::string label, std::string event, json payload);
    void emit_all(std::string event, json payload);
    // The same for a payload whose key order is part of its form, sent as it
    // is. Fails when the event cannot go out: a name outside the page-event
    // alphabet, or a shell that takes no more work.
    tsr::Result<void> emit_ordered_to(std::string label, std::string event, ordered_json payload);

    // Window thread only.
    bool on_window_thread() const;
    bool has_window(std::string_view label) const;
    std::vector<std::string> window_labels() const;
    std::optional<WindowState> window_state(std::string_view label) const;
    tsr::Result<void> open_window(const WindowConfig& config);
    tsr::Result<void> apply(std::string_view label, const WindowOp& op);

    // The shell's own operations ("plugin:…"); the caller has checked the
    // permission. Window thread only.
    void run_builtin(const PageCall& call);

    const ShellIdentity& identity() const { return options_.identity; }

  protected:
    explicit Shell(ShellOptions options);

    struct WindowEntry {
        WindowConfig config;
        WindowState state;
        std::uint64_t page_generation = 0;
        std::map<std::string, int> listened;  // event name -> listen count
    };

    // Queues `fn` for the loop; called by `post` under its lock while the
    // loop has not ended, never after.
    virtual void post_native(std::function<void()> fn) = 0;
    // For backends, on the window thread once their loop has ended: `post`
    // refuses work from now on, and the backend drops what it still queues.
    void end_posting();
    bool posting_ended() const { return posting_ended_.load(); }

    // Backend hooks, called on the window thread.
    virtual tsr::Result<void> create_native(WindowEntry& entry) = 0;
    virtual void destroy_native(const std::string& label) = 0;
    virtual tsr::Result<void> apply_native(WindowEntry& entry, const WindowOp& op) = 0;
    virtual void deliver(const std::string& label, const std::string& message) = 0;
    // The monitors, the primary one first; empty when none can be told.
    virtual std::vector<MonitorInfo> monitors() const = 0;
    // Where the window is now, in the monitors' pixels.
    virtual PixelRect window_rect(const WindowEntry& entry) const;

    // For backends: a message text from a page, on the window thread.
    void handle_page_message(const std::string& label, PageOrigin origin, PageText text);
    // A new page was loaded into the window: pending replies and listeners
    // of the old page are dropped.
    void page_loaded(const std::string& label);
    // Reports a window event to the application and the page; returns
    // whether a close was prevented.
    bool window_event(const std::string& label, WindowEventKind kind);
    // Creates the configured windows and runs the set-up step.
    tsr::Result<void> start_windows();
    WindowEntry* entry(std::string_view label);
    const WindowEntry* entry(std::string_view label) const;
    void mark_window_thread();

    ShellOptions options_;
    std::map<std::string, WindowEntry, std::less<>> windows_;

  private:
    void deliver_event(const std::string& label, const std::string& event, const json& payload);
    CallResult builtin_window(const PageCall& call, std::string_view op);
    CallResult builtin_event(const PageCall& call, std::string_view op);
    CallResult builtin_app(std::string_view op);

    std::atomic<std::thread::id> window_thread_{};
    // Queues `fn` unless posting has ended; whether it was queued.
    bool post_if_open(std::function<void()>& fn);
    // Sends a built event message when the window's page listens to `event`.
    void deliver_message(const std::string& label, const std::string& event, const std::string& message);

    std::mutex post_mu_;
    std::atomic<bool> posting_ended_{false};

  protected:
    std::atomic<bool> stopping_{false};
};

// The desktop toolkit's process-wide settings: the X11 back end and, without
// a GPU, WebKit's software rendering. Call it first in main, before any
// thread starts (setenv is not thread-safe); later calls do nothing.
void prepare_desktop_process();

// GTK windows with WebKit views on the X11 display. Fails when there is no
// display to open.
tsr::Result<std::unique_ptr<Shell>> create_gtk_shell(ShellOptions options);

// Pages served on 127.0.0.1 with their messages over a WebSocket; no window
// is shown anywhere. Once it listens, `info_file` receives
// {"url":"http://127.0.0.1:PORT","token":"TOKEN"}.
tsr::Result<std::unique_ptr<Shell>> create_loopback_shell(ShellOptions options,
                                                                         std::filesystem::path info_file);

}  // namespace tsr::platform
