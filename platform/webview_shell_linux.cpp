// GTK 3 windows hosting WebKitGTK views. Pages come from the "tsr" URI
// scheme, served from the page assets with the content policy as a response
// header; page messages arrive through the script message handler "tsr" and
// answers go back by evaluating a script that dispatches a "tsr:message"
// event in the page. A message that carries a file comes as requests on the
// same scheme instead (kBytesPath): the file's bytes in parts, then the
// message's text, so that the file crosses as bytes and never as a text of
// four bytes per byte that the engine copies on its way.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sys/random.h>

#include "common/result.hpp"
#include "platform/popup_stacking_linux.hpp"
#include "platform/window_surface_linux.hpp"
#include "platform/webview_shell.hpp"

// Xlib's own declaration; its header's macros would clash with names here.
extern "C" int XInitThreads(void);

namespace tsr::platform {

namespace {

constexpr const char* kScheme = "tsr";
constexpr const char* kPageRoot = "tsr://localhost/";
constexpr const char* kHandler = "tsr";
constexpr const char* kOrigin = "tsr://localhost";
constexpr std::string_view kBytesPath = "/.tsr/";
// The most a call's file may hold: what the message handler's text could
// carry, so that the commands, not the transport, refuse a file too large.
constexpr std::size_t kMaxCallBytes = kMaxPageMessageBytes / 2 + 1;
// A call's text besides its file.
constexpr std::size_t kMaxCallText = 16u * 1024 * 1024;

std::string random_token() {
    std::uint8_t bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<std::uint64_t> decimal(const char* text) {
    if (!text || !*text) return std::nullopt;
    std::uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    return v;
}

// Reads `stream` to its end onto `out`, refusing more than `limit` bytes in all.
bool read_body(GInputStream* stream, std::vector<std::uint8_t>& out, std::size_t limit) {
    constexpr std::size_t kStep = 1u << 20;
    while (true) {
        const std::size_t had = out.size();
        const std::size_t room = std::min(kStep, limit + 1 - std::min(limit + 1, had));
        if (room == 0) return false;
        out.resize(had + room);
        gsize got = 0;
        const gboolean ok = g_input_stream_read_all(stream, out.data() + had, room, &got, nullptr, nullptr);
        out.resize(had + got);
        if (!ok) return false;
        if (out.size() > limit) return false;
        if (got < room) return true;
    }
}

class GtkShell;

struct NativeWindow {
    GtkShell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool destroying = false;
};

// Work posted to the main loop: freed by the source's destroy notify,
// whether it ran or its shell removed it unrun.
struct Invoke {
    GtkShell* shell = nullptr;
    std::function<void()> fn;
};

gboolean run_posted(gpointer data);
void free_posted(gpointer data) { delete static_cast<Invoke*>(data); }

// A string literal for a script, from a JSON text: JSON's own escaping with
// every non-ASCII character escaped as well.
std::string script_string(const std::string& text) {
    return json(text).dump(-1, ' ', true, json::error_handler_t::replace);
}

class GtkShell final : public Shell {
  public:
    explicit GtkShell(ShellOptions options) : Shell(std::move(options)), token_(random_token()) {}

    ~GtkShell() override {
        if (current_shell() == this) current_shell() = nullptr;
        // Work posted while no loop ran never runs against a shell that is gone.
        drop_posted();
        surfaces_.clear();
        for (auto& [label, w] : natives_) free_native(*w);
        natives_.clear();
    }

    tsr::Result<void> init() {
        if (current_shell()) return std::unexpected(std::string("a GTK shell already runs in this process"));
        context_ = webkit_web_context_get_default();
        // The pages are dark; what the engine still draws natively (a
        // drop-down's open list, scroll bars) follows GTK's theme variant.
        if (GtkSettings* settings = gtk_settings_get_default())
            g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
        // The scheme is registered once per process and serves the shell
        // that currently runs.
        static bool registered = false;
        if (!registered) {
            webkit_web_context_register_uri_scheme(context_, kScheme, &GtkShell::on_scheme_request, nullptr, nullptr);
            WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
            webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
            registered = true;
        }
#if TSR_TEST_HOOKS
        // Test builds let WebKit's WebDriver drive the windows' own views
        // (the views players see); release builds never allow it.
        static bool automation_registered = false;
        automation_ = automation_requested();
        if (automation_ && !automation_registered) {
            webkit_web_context_set_automation_allowed(context_, TRUE);
            g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), nullptr);
            automation_registered = true;
        }
#endif
        current_shell() = this;
        return {};
    }

    tsr::Result<void> start() override {
        mark_window_thread();
        return start_windows();
    }

    int run() override {
        mark_window_thread();
        gtk_main();
        drop_posted();
        return exit_code_;
    }

    void quit(int code) override {
        stopping_ = true;
        post([this, code] {
            exit_code_ = code;
            if (gtk_main_level() > 0) gtk_main_quit();
        });
    }

    // What the loop left unrun is freed by the sources' destroy notify now,
    // not when the shell goes.
    void drop_posted() {
        end_posting();
        std::set<guint> unrun;
        {
            std::lock_guard lock(posted_mu_);
            unrun.swap(posted_);
        }
        for (guint id : unrun) g_source_remove(id);
    }

    // The source about to run leaves the set the destructor removes.
    void forget_posted(guint id) {
        std::lock_guard lock(posted_mu_);
        posted_.erase(id);
    }

    bool has_display() const override { return true; }

    WindowSurface* surface(std::string_view label) override {
        auto it = surfaces_.find(std::string(label));
        return it == surfaces_.end() ? nullptr : it->second.get();
    }

  protected:
    void post_native(std::function<void()> fn) override {
        std::lock_guard lock(posted_mu_);
        posted_.insert(g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, new Invoke{this, std::move(fn)}, &free_posted));
    }

    tsr::Result<void> create_native(WindowEntry& e) override {
        const WindowConfig& c = e.config;
        auto w = std::make_unique<NativeWindow>();
        w->shell = this;
        w->label = c.label;

        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        std::string signal = std::string("script-message-received::") + kHandler;
        g_signal_connect(ucm, signal.c_str(), G_CALLBACK(&GtkShell::on_script_message), w.get());
        if (!webkit_user_content_manager_register_script_message_handler(ucm, kHandler)) {
            g_object_unref(ucm);
            return std::unexpected("failed to create webview: the message handler cannot be registered");
        }
        // The token that the file requests must carry, for the shell's own pages only.
        const std::string token_script = "Object.defineProperty(window, \"__tsrBytes\", {value: Object.freeze({path: \"" +
                                         std::string(kBytesPath) + "\", token: \"" + token_ + "\"})});";
        const char* local_pages[] = {"tsr://localhost/*", nullptr};
        WebKitUserScript* script =
            webkit_user_script_new(token_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, local_pages, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
        GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                  "user-content-manager", ucm, "is-controlled-by-automation",
                                                  automation_ ? TRUE : FALSE, nullptr));
        g_object_unref(ucm);
        if (!view) return std::unexpected(std::string("failed to create webview"));
        w->view = WEBKIT_WEB_VIEW(view);
        apply_browser_args(w->view, c.additional_browser_args);

        // A window above all others that never takes the focus is a panel
        // around the caption: no window manager may stack it under a game.
        const bool popup = c.always_on_top && !c.focusable;
        GtkWidget* win = gtk_window_new(popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
        w->window = win;
        if (popup) keep_popup_on_top(win);
        gtk_window_set_title(GTK_WINDOW(win), c.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(c.width), static_cast<int>(c.height));
        gtk_window_set_decorated(GTK_WINDOW(win), c.decorations);
        gtk_window_set_keep_above(GTK_WINDOW(win), c.always_on_top);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), c.skip_taskbar);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(win), c.skip_taskbar);
        gtk_window_set_accept_focus(GTK_WINDOW(win), c.focusable);
        gtk_window_set_focus_on_map(GTK_WINDOW(win), c.focus && c.focusable);
        apply_size_limits(win, e.state);
        if (c.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);

        GdkRGBA bg{1, 1, 1, 1};
        if (c.transparent) {
            // Transparency needs an RGBA visual on the window and a clear
            // view; without a compositing manager it shows as black.
            GdkScreen* screen = gtk_widget_get_screen(win);
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, visual);
            gtk_widget_set_app_paintable(win, TRUE);
            bg = GdkRGBA{0, 0, 0, 0};
        }
        if (c.background_color)
            bg = GdkRGBA{c.background_color->r / 255.0, c.background_color->g / 255.0, c.background_color->b / 255.0,
                         c.background_color->a / 255.0};
        webkit_web_view_set_background_color(w->view, &bg);

        gtk_container_add(GTK_CONTAINER(win), view);
        g_signal_connect(win, "delete-event", G_CALLBACK(&GtkShell::on_delete), w.get());
        g_signal_connect(win, "map-event", G_CALLBACK(&GtkShell::on_map), w.get());
        g_signal_connect(win, "unmap-event", G_CALLBACK(&GtkShell::on_unmap), w.get());
        g_signal_connect(win, "configure-event", G_CALLBACK(&GtkShell::on_configure), w.get());
        g_signal_connect(win, "focus-in-event", G_CALLBACK(&GtkShell::on_focus_in), w.get());
        g_signal_connect(win, "focus-out-event", G_CALLBACK(&GtkShell::on_focus_out), w.get());
        g_signal_connect(view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), w.get());
        g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), w.get());

        // The alpha visual must be chosen before the window is realised, so
        // that the application can make the window see-through later.
        prefer_alpha_visual(win);
        // A view that loads while its window was never realised can stay
        // blank once the window is first shown: realise both first.
        gtk_widget_realize(win);
        gtk_widget_realize(view);
        gtk_widget_show(view);

        std::string uri = std::string(kPageRoot) + c.url;
        webkit_web_view_load_uri(w->view, uri.c_str());
        if (c.visible) {
            gtk_widget_show(win);
            e.state.visible = true;
        }
        std::optional<PixelSize> base_min;
        if (c.min_size)
            base_min = PixelSize{static_cast<std::int32_t>(c.min_size->width), static_cast<std::int32_t>(c.min_size->height)};
        auto surface = make_gtk_surface(win, w->view, base_min);
        // The surface keeps a see-through page painted afresh with or
        // without a compositor.
        if (c.transparent && !c.background_color) (void)surface->enable_transparency();
        surfaces_[c.label] = std::move(surface);
        natives_[c.label] = std::move(w);
        return {};
    }

    void destroy_native(const std::string& label) override {
        uploads_.erase(label);
        auto it = natives_.find(label);
        if (it == natives_.end()) return;
        surfaces_.erase(label);
        free_native(*it->second);
        natives_.erase(it);
    }

    // The handlers that carry `w` go before the native window does, so none
    // runs with it half destroyed or after it is freed.
    static void free_native(NativeWindow& w) {
        w.destroying = true;
        if (w.view) {
            g_signal_handlers_disconnect_by_data(w.view, &w);
            if (WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(w.view))
                g_signal_handlers_disconnect_by_data(ucm, &w);
        }
        if (w.window) {
            g_signal_handlers_disconnect_by_data(w.window, &w);
            gtk_widget_destroy(w.window);
        }
        w.window = nullptr;
        w.view = nullptr;
    }

    tsr::Result<void> apply_native(WindowEntry& e, const WindowOp& op) override {
        auto it = natives_.find(e.config.label);
        if (it == natives_.end()) return std::unexpected("window not found: " + e.config.label);
        GtkWindow* win = GTK_WINDOW(it->second->window);
        WindowState& s = e.state;
        switch (op.kind) {
            case WindowOpKind::Show:
                gtk_widget_show(GTK_WIDGET(win));
                if (s.focusable) gtk_window_present(win);
                s.visible = true;
                s.minimized = false;
                break;
            case WindowOpKind::Hide:
                gtk_widget_hide(GTK_WIDGET(win));
                s.visible = false;
                break;
            case WindowOpKind::Center: {
                GdkRectangle area{0, 0, 1920, 1080};
                if (GdkDisplay* d = gdk_display_get_default()) {
                    GdkMonitor* m = gdk_display_get_primary_monitor(d);
                    if (!m) m = gdk_display_get_monitor(d, 0);
                    if (m) gdk_monitor_get_workarea(m, &area);
                }
                s.x = area.x + (area.width - s.width) / 2;
                s.y = area.y + (area.height - s.height) / 2;
                gtk_window_move(win, static_cast<int>(s.x), static_cast<int>(s.y));
                break;
            }
            case WindowOpKind::Minimize: gtk_window_iconify(win); s.minimized = true; break;
            case WindowOpKind::Unminimize: gtk_window_deiconify(win); s.minimized = false; break;
            case WindowOpKind::Maximize: gtk_window_maximize(win); s.maximized = true; break;
            case WindowOpKind::Unmaximize: gtk_window_unmaximize(win); s.maximized = false; break;
            case WindowOpKind::ToggleMaximize:
                if (s.maximized) gtk_window_unmaximize(win);
                else gtk_window_maximize(win);
                s.maximized = !s.maximized;
                break;
            case WindowOpKind::Focus:
                if (s.focusable) gtk_window_present(win);
                break;
            case WindowOpKind::SetSize:
                if (op.size) {
                    s.width = op.size->width;
                    s.height = op.size->height;
                    apply_size_limits(GTK_WIDGET(win), s);
                    gtk_window_resize(win, static_cast<int>(op.size->width), static_cast<int>(op.size->height));
                }
                break;
            case WindowOpKind::SetMinSize:
                s.min_size = op.size;
                apply_size_limits(GTK_WIDGET(win), s);
                break;
            case WindowOpKind::SetMaxSize:
                s.max_size = op.size;
                apply_size_limits(GTK_WIDGET(win), s);
                break;
            case WindowOpKind::SetPosition:
                gtk_window_move(win, static_cast<int>(op.x), static_cast<int>(op.y));
                s.x = op.x;
                s.y = op.y;
                break;
            case WindowOpKind::SetAlwaysOnTop: gtk_window_set_keep_above(win, op.flag); s.always_on_top = op.flag; break;
            case WindowOpKind::SetTitle: gtk_window_set_title(win, op.text.c_str()); s.title = op.text; break;
            case WindowOpKind::SetResizable:
                s.resizable = op.flag;
                apply_size_limits(GTK_WIDGET(win), s);
                break;
            case WindowOpKind::StartDragging: begin_drag(win); break;
            case WindowOpKind::SetIgnoreCursorEvents: {
                // An empty input shape lets every press through; none restores the whole window.
                cairo_region_t* empty = op.flag ? cairo_region_create() : nullptr;
                gtk_widget_input_shape_combine_region(GTK_WIDGET(win), empty);
                if (empty) cairo_region_destroy(empty);
                s.ignore_cursor_events = op.flag;
                break;
            }
            case WindowOpKind::Close:
            case WindowOpKind::Destroy: break;  // handled by the shell core
        }
        return {};
    }

    std::vector<MonitorInfo> monitors() const override {
        std::vector<MonitorInfo> out;
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return out;
        GdkMonitor* primary = gdk_display_get_primary_monitor(d);
        const int n = gdk_display_get_n_monitors(d);
        for (int i = 0; i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(d, i);
            if (!m) continue;
            GdkRectangle g{}, w{};
            gdk_monitor_get_geometry(m, &g);
            gdk_monitor_get_workarea(m, &w);
            const char* model = gdk_monitor_get_model(m);
            MonitorInfo info{model && *model ? model : "monitor-" + std::to_string(i),
                             {g.x, g.y, g.x + g.width, g.y + g.height},
                             {w.x, w.y, w.x + w.width, w.y + w.height}};
            if (m == primary) out.insert(out.begin(), std::move(info));
            else out.push_back(std::move(info));
        }
        return out;
    }

    // Where the window really is: the user may have dragged it.
    PixelRect window_rect(const WindowEntry& e) const override {
        auto it = natives_.find(e.config.label);
        if (it == natives_.end() || !it->second->window) return Shell::window_rect(e);
        int x = 0, y = 0, w = 0, h = 0;
        gtk_window_get_position(GTK_WINDOW(it->second->window), &x, &y);
        gtk_window_get_size(GTK_WINDOW(it->second->window), &w, &h);
        return {x, y, x + w, y + h};
    }

    void deliver(const std::string& label, const std::string& message) override {
        auto it = natives_.find(label);
        if (it == natives_.end()) return;
        std::string script = "window.dispatchEvent(new CustomEvent(\"tsr:message\",{detail:" + script_string(message) + "}));";
        webkit_web_view_evaluate_javascript(it->second->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

  private:
    // A window GTK itself holds non-resizable is made at least as large as
    // its view asks (200 pixels and more), whatever size was declared. So
    // every window stays resizable for GTK, and one that the user must not
    // resize gets its own size as minimum and maximum.
    static void apply_size_limits(GtkWidget* win, const WindowState& s) {
        if (s.resizable) {
            set_size_bound(win, SizeBound::Min, whole_pixels(s.min_size));
            set_size_bound(win, SizeBound::Max, whole_pixels(s.max_size));
        } else {
            const PixelSize size{static_cast<std::int32_t>(s.width), static_cast<std::int32_t>(s.height)};
            set_size_bound(win, SizeBound::Min, size);
            set_size_bound(win, SizeBound::Max, size);
        }
    }

    static std::optional<PixelSize> whole_pixels(const std::optional<LogicalSize>& size) {
        if (!size) return std::nullopt;
        return PixelSize{static_cast<std::int32_t>(size->width), static_cast<std::int32_t>(size->height)};
    }

    static void begin_drag(GtkWindow* win) {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
    }

    static void apply_browser_args(WebKitWebView* view, const std::string& args) {
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        // The Chromium switches map to what WebKit offers; the Edge-only
        // features they turn off do not exist here.
        if (args.find("--autoplay-policy=no-user-gesture-required") != std::string::npos)
            webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
        if (args.find("--no-proxy-server") != std::string::npos) {
            WebKitWebsiteDataManager* dm = webkit_web_view_get_website_data_manager(view);
            if (dm) webkit_website_data_manager_set_network_proxy_settings(dm, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
        }
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        // For diagnosing pages under test: their console on standard output.
        if (const char* c = std::getenv("TSR_WEBVIEW_CONSOLE"); c && *c == '1')
            webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    }

    static PageOrigin origin_of(WebKitWebView* view) {
        const char* uri = webkit_web_view_get_uri(view);
        return (uri && std::string_view(uri).starts_with(kPageRoot)) ? PageOrigin::Local : PageOrigin::Remote;
    }

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* w = static_cast<NativeWindow*>(data);
        if (w->destroying || !w->view) return;
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) return;
        auto text = page_text_of(value);
        if (!text) return;
        w->shell->handle_page_message(w->label, origin_of(w->view), std::move(*text));
    }

    // The message converted to UTF-8 in pieces, its share file's bytes taken
    // out on the way: the engine already holds the message twice, and a whole
    // UTF-8 copy of hundreds of MiB beside them would be one more. A piece
    // never ends between the two halves of a surrogate pair.
    static std::optional<PageText> page_text_of(JSCValue* value) {
        JSCContext* context = jsc_value_get_context(value);
        static constexpr char kKey[] = "tsr-message-pieces";
        auto* pieces_of = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(context), kKey));
        if (!pieces_of) {
            // A message longer than the channel takes is refused by its
            // length before any of it is converted: only its start comes back.
            const std::string script = "((s) => {\n  if (s.length > " + std::to_string(kMaxPageMessageBytes) +
                                       ") return s.slice(0, 65536);" + R"js(
  let at = 0;
  return () => {
    if (at >= s.length) return null;
    let end = Math.min(s.length, at + 1048576);
    const c = s.charCodeAt(end - 1);
    if (end < s.length && c >= 0xD800 && c < 0xDC00) end--;
    const piece = s.slice(at, end);
    at = end;
    return piece;
  };
}))js";
            pieces_of = jsc_context_evaluate(context, script.c_str(), -1);
            if (!pieces_of || !jsc_value_is_function(pieces_of)) {
                if (pieces_of) g_object_unref(pieces_of);
                return std::nullopt;
            }
            g_object_set_data_full(G_OBJECT(context), kKey, pieces_of, g_object_unref);
        }
        JSCValue* next = jsc_value_function_call(pieces_of, JSC_TYPE_VALUE, value, G_TYPE_NONE);
        if (!next) return std::nullopt;
        if (jsc_value_is_string(next)) {
            char* head = jsc_value_to_string(next);
            g_object_unref(next);
            PageText refused = PageText::refused(head ? head : "");
            g_free(head);
            return refused;
        }
        ByteArrayTaker taker(page_message_reading(), kMaxPageFileBytes, true, kMaxPageTextBytes, kMaxPageMessageBytes);
        bool whole = jsc_value_is_function(next);
        while (whole) {
            JSCValue* piece = jsc_value_function_call(next, G_TYPE_NONE);
            if (!piece || !jsc_value_is_string(piece)) {
                whole = piece && jsc_value_is_null(piece);
                if (piece) g_object_unref(piece);
                break;
            }
            GBytes* bytes = jsc_value_to_string_as_bytes(piece);
            g_object_unref(piece);
            if (!bytes) {
                whole = false;
                break;
            }
            gsize size = 0;
            const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            try {
                taker.feed(std::string_view(data ? data : "", size));
            } catch (const std::bad_alloc&) {
                whole = false;
            }
            g_bytes_unref(bytes);
            if (taker.refused()) break;  // the rest is never converted
        }
        g_object_unref(next);
        jsc_context_clear_exception(context);
        if (taker.refused()) {
            auto [data, size] = taker.release_text();
            std::string head(data ? data : "", std::min<std::size_t>(size, 65536));
            std::free(data);
            return PageText::refused(std::move(head));
        }
        if (!whole) return std::nullopt;
        auto taken = taker.finish();
        auto [data, size] = taker.release_text();
        return PageText(data, size, &std::free, std::move(taken));
    }

    // A call's file as its parts arrived, for the window whose page sends it.
    struct PendingBytes {
        std::uint64_t call = 0;
        std::size_t total = 0;
        std::vector<std::uint8_t> bytes;
    };

    static void finish_status(WebKitURISchemeRequest* request, int status, const char* reason) {
        GInputStream* empty = g_memory_input_stream_new();
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
        webkit_uri_scheme_response_set_content_type(response, "text/plain");
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(empty);
    }

    NativeWindow* window_of(WebKitWebView* view) {
        for (auto& [label, w] : natives_)
            if (w->view == view && !w->destroying) return w.get();
        return nullptr;
    }

    // "bytes?call=N&offset=O&total=T&token=K" with a part of call N's file,
    // or "call?call=N&at=A&token=K" with its message text, in which "[]" at
    // byte A stands for the file. Only the shell's own pages may send them:
    // the view's page is local, the request comes from no other origin and
    // shows the token given to local pages.
    void on_bytes_request(WebKitURISchemeRequest* request, std::string_view what) {
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        NativeWindow* w = view ? window_of(view) : nullptr;
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
        const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
        // The engine names the origin of cross-origin requests only.
        if (!w || origin_of(view) != PageOrigin::Local || (origin && std::string_view(origin) != kOrigin))
            return finish_status(request, 403, "Forbidden");
        if (!method || std::string_view(method) != "POST") return finish_status(request, 405, "Method Not Allowed");
        GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_QUERY, nullptr);
        const char* query = uri ? g_uri_get_query(uri) : nullptr;
        GHashTable* params = query ? g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr) : nullptr;
        if (uri) g_uri_unref(uri);
        auto param = [params](const char* key) -> const char* {
            return params ? static_cast<const char*>(g_hash_table_lookup(params, key)) : nullptr;
        };
        const char* token = param("token");
        const auto call = decimal(param("call"));
        const bool shown = token && same_secret(token, token_);
        const auto offset = decimal(param("offset")), total = decimal(param("total")), at = decimal(param("at"));
        if (params) g_hash_table_unref(params);
        if (!shown) return finish_status(request, 403, "Forbidden");
        if (!call) return finish_status(request, 400, "Bad Request");
        GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
        const std::string label = w->label;
        if (what == "bytes") {
            if (!offset || !total || *total > kMaxCallBytes) {
                if (body) g_object_unref(body);
                return finish_status(request, 413, "Payload Too Large");
            }
            PendingBytes& pending = uploads_[label];
            // A window sends one file at a time: a new call's first part
            // drops what an earlier one left.
            if (*offset == 0) {
                pending = PendingBytes{*call, static_cast<std::size_t>(*total), {}};
                // One byte more: the end of the body is found by reading past it.
                pending.bytes.reserve(pending.total + 1);
            }
            bool ok = pending.call == *call && pending.total == *total && pending.bytes.size() == *offset;
            if (ok && body) ok = read_body(body, pending.bytes, pending.total);
            if (body) g_object_unref(body);
            if (!ok) {
                uploads_.erase(label);
                return finish_status(request, 409, "Conflict");
            }
            return finish_status(request, 204, "No Content");
        }
        if (what != "call" || !at) {
            if (body) g_object_unref(body);
            return finish_status(request, 400, "Bad Request");
        }
        std::vector<std::uint8_t> text_bytes;
        const bool read = body && read_body(body, text_bytes, kMaxCallText);
        if (body) g_object_unref(body);
        auto it = uploads_.find(label);
        const bool whole = it != uploads_.end() && it->second.call == *call && it->second.bytes.size() == it->second.total;
        if (!read || !whole) {
            if (it != uploads_.end()) uploads_.erase(it);
            return finish_status(request, 409, "Conflict");
        }
        TakenBytes taken{static_cast<std::size_t>(*at), static_cast<std::size_t>(*at) + 2, std::move(it->second.bytes)};
        uploads_.erase(it);
        std::string text(text_bytes.begin(), text_bytes.end());
        std::vector<std::uint8_t>().swap(text_bytes);
        // The request is answered first: its body goes before the call runs.
        finish_status(request, 204, "No Content");
        handle_page_message(label, PageOrigin::Local, PageText(std::move(text), std::move(taken)));
    }

#if TSR_TEST_HOOKS
    static bool automation_requested() {
        const char* on = std::getenv("TESSARIN_WEBDRIVER");
        return on && std::string_view(on) == "1";
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "tessarin-client");
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_automation_view), nullptr);
    }

    // A session's new browsing context is one of the windows that exist:
    // TESSARIN_WEBDRIVER_WINDOW's, else the first one made.
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) {
        GtkShell* self = current_shell();
        if (!self || self->natives_.empty()) return nullptr;
        const char* wanted = std::getenv("TESSARIN_WEBDRIVER_WINDOW");
        auto it = self->natives_.find(wanted && *wanted ? wanted : "main");
        if (it == self->natives_.end()) it = self->natives_.begin();
        return it->second->view;
    }
#endif

    static GtkShell*& current_shell() {
        static GtkShell* shell = nullptr;
        return shell;
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
        GtkShell* self = current_shell();
        if (!self) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no shell");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const char* raw_path = webkit_uri_scheme_request_get_path(request);
        if (raw_path && std::string_view(raw_path).starts_with(kBytesPath)) {
            self->on_bytes_request(request, std::string_view(raw_path).substr(kBytesPath.size()));
            return;
        }
        auto path = asset_path_from_request(raw_path ? raw_path : "/");
        std::optional<ServedAsset> served;
        if (path) served = serve_asset(self->options_, *path, {});
        if (!served) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", raw_path ? raw_path : "");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        Asset* asset = &served->asset;
        auto* owned = new std::string(std::move(asset->bytes));
        GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
        // Once headers are given, WebKit takes the type from them as well.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", content_type_header(asset->content_type).c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        if (!served->content_policy.empty())
            soup_message_headers_append(headers, "Content-Security-Policy", served->content_policy.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* w = static_cast<NativeWindow*>(data);
        if (event == WEBKIT_LOAD_COMMITTED && !w->destroying) {
            w->shell->uploads_.erase(w->label);
            w->shell->page_loaded(w->label);
        }
    }

    // Windows show only the program's own pages: navigation elsewhere stops.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(req);
        std::string_view u = uri ? uri : "";
        if (u.starts_with(kPageRoot) || u == "about:blank") return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<NativeWindow*>(data);
        // The close request goes through the shell so that the application
        // may prevent it; the window is never destroyed by GTK itself.
        std::string label = w->label;
        (void)w->shell->apply(label, WindowOp{WindowOpKind::Close});
        return TRUE;
    }

    static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<NativeWindow*>(data);
        if (auto* e = w->shell->entry(w->label)) e->state.visible = true;
        w->shell->window_event(w->label, WindowEventKind::Shown);
        return FALSE;
    }

    static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<NativeWindow*>(data);
        if (w->destroying) return FALSE;
        if (auto* e = w->shell->entry(w->label)) e->state.visible = false;
        w->shell->window_event(w->label, WindowEventKind::Hidden);
        return FALSE;
    }

    static gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
        auto* w = static_cast<NativeWindow*>(data);
        auto* e = w->shell->entry(w->label);
        if (!e) return FALSE;
        bool moved = e->state.x != ev->x || e->state.y != ev->y;
        bool resized = e->state.width != ev->width || e->state.height != ev->height;
        e->state.x = ev->x;
        e->state.y = ev->y;
        e->state.width = ev->width;
        e->state.height = ev->height;
        if (moved) w->shell->window_event(w->label, WindowEventKind::Moved);
        if (resized) w->shell->window_event(w->label, WindowEventKind::Resized);
        return FALSE;
    }

    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<NativeWindow*>(data);
        if (auto* e = w->shell->entry(w->label)) e->state.focused = true;
        w->shell->window_event(w->label, WindowEventKind::Focused);
        return FALSE;
    }

    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<NativeWindow*>(data);
        if (auto* e = w->shell->entry(w->label)) e->state.focused = false;
        w->shell->window_event(w->label, WindowEventKind::Unfocused);
        return FALSE;
    }

    WebKitWebContext* context_ = nullptr;
    bool automation_ = false;
    const std::string token_;
    std::map<std::string, PendingBytes> uploads_;
    std::mutex posted_mu_;
    std::set<guint> posted_;
    std::map<std::string, std::unique_ptr<NativeWindow>> natives_;
    std::map<std::string, std::unique_ptr<WindowSurface>> surfaces_;
    int exit_code_ = 0;
};

gboolean run_posted(gpointer data) {
    auto* job = static_cast<Invoke*>(data);
    job->shell->forget_posted(g_source_get_id(g_main_current_source()));
    job->fn();
    return G_SOURCE_REMOVE;
}

}  // namespace

tsr::Result<std::unique_ptr<Shell>> create_gtk_shell(ShellOptions options) {
    prepare_desktop_process();
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
    auto shell = std::make_unique<GtkShell>(std::move(options));
    TSR_TRY(shell->init());
    return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace tsr::platform
