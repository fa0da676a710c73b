// The loopback transport: every window's page is served over HTTP on
// 127.0.0.1 and its messages travel over a WebSocket. Windows exist only as
// recorded state; window operations change that state and raise the same
// window events as real windows.
//
// Every request must carry the per-run token (in the query, or in the cookie
// set when a page was opened with it), name this server as its Host, and,
// when it has an Origin, come from this server's own origin; the WebSocket
// must always have that Origin.
#include <gtk/gtk.h>
#include <sys/random.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "common/result.hpp"
#include "platform/atomic_file.hpp"
#include "platform/webview_shell.hpp"

namespace tsr::platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kPieceBytes = 256u * 1024;
// Of a refused message only its start is kept, where its id stands.
constexpr std::size_t kRefusedHeadBytes = 64u * 1024;
constexpr double kScreenWidth = 1920, kScreenHeight = 1080;
// Bounds on what connections from anywhere on this machine can hold: the
// descriptors the program needs for its own files stay free.
constexpr std::size_t kMaxHttpConnections = 64;
constexpr auto kFirstRequestLimit = std::chrono::seconds(5);
constexpr auto kPageRequestLimit = std::chrono::seconds(30);
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);

std::string random_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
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

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string url_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else if (s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

std::optional<std::string> query_value(std::string_view target, std::string_view key) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (url_decode(pair.substr(0, eq)) == key)
            return eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return std::nullopt;
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto semi = header.find(';');
        std::string_view item = header.substr(0, semi);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        auto eq = item.find('=');
        if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
        if (semi == std::string_view::npos) break;
        header = header.substr(semi + 1);
    }
    return std::nullopt;
}

class LoopbackShell;

// One page's WebSocket. Created, used and released on the network thread
// only: the window thread knows a page by its id.
class PageSocket : public std::enable_shared_from_this<PageSocket> {
  public:
    explicit PageSocket(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}
    bool closed() const { return closed_; }
    websocket::stream<beast::tcp_stream>& ws() { return ws_; }

    void send(std::string text) {
        if (closed_) return;
        queue_.push_back(std::move(text));
        if (!writing_) write_next();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        // The message being written stays until its write completes.
        if (writing_)
            queue_.erase(std::next(queue_.begin()), queue_.end());
        else
            queue_.clear();
        // The stream's idle timer would otherwise stay armed for minutes after
        // the socket is gone and keep the network thread from ending.
        websocket::stream_base::timeout off{};
        off.handshake_timeout = websocket::stream_base::none();
        off.idle_timeout = websocket::stream_base::none();
        off.keep_alive_pings = false;
        ws_.set_option(off);
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

  private:
    void write_next() {
        if (queue_.empty() || closed_) {
            queue_.clear();
            writing_ = false;
            return;
        }
        writing_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->queue_.pop_front();
            if (ec) {
                self->writing_ = false;
                self->close();
                return;
            }
            self->write_next();
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    std::deque<std::string> queue_;
    bool writing_ = false;
    bool closed_ = false;
};

class LoopbackShell final : public Shell {
  public:
    LoopbackShell(ShellOptions options, std::filesystem::path info_file)
        : Shell(std::move(options)), info_file_(std::move(info_file)), token_(random_token()) {}

    ~LoopbackShell() override {
        // Close the acceptor and every connection, then let the network
        // thread run out of work: nothing outside that thread holds a socket,
        // and nothing can start once `net_closing_` is set.
        asio::post(net_io_, [this] {
            net_closing_ = true;
            beast::error_code ec;
            acceptor_.close(ec);
            auto closers = closers_;
            for (auto& [id, close] : closers) close();
        });
        net_guard_.reset();
        if (net_thread_.joinable()) net_thread_.join();
    }

    tsr::Result<void> listen() {
        beast::error_code ec;
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol(), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return std::unexpected("the loopback transport cannot listen: " + ec.message());
        port_ = acceptor_.local_endpoint().port();
        origin_ = "http://127.0.0.1:" + std::to_string(port_);
        return {};
    }

    tsr::Result<void> start() override {
        mark_window_thread();
        if (auto r = start_windows(); !r) return r;
        asio::co_spawn(net_io_, accept_loop(), asio::detached);
        net_thread_ = std::thread([this] { net_io_.run(); });
        ordered_json info;
        info["url"] = origin_;
        info["token"] = token_;
        if (auto r = replace_file_atomically(info_file_, info.dump(), "tmp", 0600); !r)
            return std::unexpected("cannot write the loopback information file: " + r.error().text);
        return {};
    }

    int run() override {
        mark_window_thread();
        // With a display, GTK's main context runs on this thread too, so the
        // clipboard work posted here is served to other programs.
        const char* display = std::getenv("DISPLAY");
        if (display && *display && gtk_init_check(nullptr, nullptr)) {
            while (!window_io_.stopped()) {
                window_io_.run_for(std::chrono::milliseconds(10));
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
            }
        } else {
            window_io_.run();
        }
        drop_posted();
        return exit_code_.load();
    }

    // What `quit` left queued is destroyed unrun now, not when the shell
    // goes. A quit racing with this stops the context again, hence the loop.
    void drop_posted() {
        end_posting();
        do {
            window_io_.restart();
            window_io_.poll();
        } while (window_io_.stopped());
    }

    // Only thread-safe calls: any thread may quit, at any time, even before
    // `run` starts (it then returns at once).
    void quit(int code) override {
        exit_code_ = code;
        stopping_ = true;
        window_io_.stop();
    }


    bool has_display() const override { return false; }

    WindowSurface* surface(std::string_view label) override {
        auto it = surfaces_.find(std::string(label));
        return it == surfaces_.end() ? nullptr : it->second.get();
    }

  protected:
    void post_native(std::function<void()> fn) override {
        asio::post(window_io_, [this, fn = std::move(fn)] {
            if (!posting_ended()) fn();
        });
    }

    tsr::Result<void> create_native(WindowEntry& e) override {
        {
            std::lock_guard lock(labels_mu_);
            labels_.insert(e.config.label);
        }
        if (e.config.center) {
            e.state.x = (kScreenWidth - e.state.width) / 2;
            e.state.y = (kScreenHeight - e.state.height) / 2;
        }
        e.state.visible = e.config.visible;
        e.state.focused = e.config.visible && e.config.focus && e.config.focusable;
        auto surface = std::make_unique<RecordedSurface>();
        if (e.config.min_size)
            surface->set_base_min_tracking_size(PixelSize{static_cast<std::int32_t>(e.config.min_size->width),
                                                          static_cast<std::int32_t>(e.config.min_size->height)});
        sync_surface(*surface, e.state);
        surfaces_[e.config.label] = std::move(surface);
        return {};
    }

    void destroy_native(const std::string& label) override {
        {
            std::lock_guard lock(labels_mu_);
            labels_.erase(label);
        }
        if (auto it = surfaces_.find(label); it != surfaces_.end()) {
            it->second->report(SurfaceChange::Destroyed);
            surfaces_.erase(it);
        }
        if (auto it = page_of_window_.find(label); it != page_of_window_.end()) {
            close_page(it->second);
            page_of_window_.erase(it);
        }
    }

    tsr::Result<void> apply_native(WindowEntry& e, const WindowOp& op) override {
        const WindowState before = e.state;
        auto r = apply_state(e, op);
        if (auto it = surfaces_.find(e.config.label); it != surfaces_.end()) {
            // The window's surface follows its recorded state at 96 DPI and
            // reports what changed, as a display would.
            RecordedSurface& surface = *it->second;
            sync_surface(surface, e.state);
            const WindowState& s = e.state;
            if (s.width != before.width || s.height != before.height) surface.report(SurfaceChange::Resized);
            if (s.visible != before.visible || s.minimized != before.minimized || s.maximized != before.maximized)
                surface.report(SurfaceChange::StateChanged);
            if (s.x != before.x || s.y != before.y) surface.report(SurfaceChange::Moved);
        }
        return r;
    }

    static void sync_surface(RecordedSurface& surface, const WindowState& s) {
        const auto x = static_cast<std::int32_t>(s.x), y = static_cast<std::int32_t>(s.y);
        const auto w = static_cast<std::int32_t>(s.width), h = static_cast<std::int32_t>(s.height);
        surface.set_frame(SurfaceFrame{PixelRect{x, y, x + w, y + h}, PixelPoint{x, y}, PixelSize{w, h}, 96});
        surface.set_states(SurfaceStates{s.visible, s.minimized, s.maximized});
    }

    tsr::Result<void> apply_state(WindowEntry& e, const WindowOp& op) {
        WindowState& s = e.state;
        const std::string label = e.config.label;
        auto clamp_size = [&s] {
            if (s.min_size) {
                s.width = std::max(s.width, s.min_size->width);
                s.height = std::max(s.height, s.min_size->height);
            }
            if (s.max_size) {
                s.width = std::min(s.width, s.max_size->width);
                s.height = std::min(s.height, s.max_size->height);
            }
        };
        switch (op.kind) {
            case WindowOpKind::Show:
                s.minimized = false;
                if (!s.visible) {
                    s.visible = true;
                    window_event(label, WindowEventKind::Shown);
                }
                break;
            case WindowOpKind::Hide:
                if (s.visible) {
                    s.visible = false;
                    s.focused = false;
                    window_event(label, WindowEventKind::Hidden);
                }
                break;
            case WindowOpKind::Center:
                s.x = (kScreenWidth - s.width) / 2;
                s.y = (kScreenHeight - s.height) / 2;
                window_event(label, WindowEventKind::Moved);
                break;
            case WindowOpKind::Minimize: s.minimized = true; break;
            case WindowOpKind::Unminimize: s.minimized = false; break;
            case WindowOpKind::Maximize: s.maximized = true; break;
            case WindowOpKind::Unmaximize: s.maximized = false; break;
            case WindowOpKind::ToggleMaximize: s.maximized = !s.maximized; break;
            case WindowOpKind::Focus:
                if (s.focusable && s.visible && !s.focused) {
                    s.focused = true;
                    window_event(label, WindowEventKind::Focused);
                }
                break;
            case WindowOpKind::SetSize:
                if (op.size) {
                    s.width = op.size->width;
                    s.height = op.size->height;
                    clamp_size();
                    window_event(label, WindowEventKind::Resized);
                }
                break;
            case WindowOpKind::SetMinSize:
                s.min_size = op.size;
                clamp_size();
                break;
            case WindowOpKind::SetMaxSize:
                s.max_size = op.size;
                clamp_size();
                break;
            case WindowOpKind::SetPosition:
                s.x = op.x;
                s.y = op.y;
                window_event(label, WindowEventKind::Moved);
                break;
            case WindowOpKind::SetAlwaysOnTop: s.always_on_top = op.flag; break;
            case WindowOpKind::SetTitle: s.title = op.text; break;
            case WindowOpKind::SetResizable: s.resizable = op.flag; break;
            case WindowOpKind::StartDragging: break;
            case WindowOpKind::SetIgnoreCursorEvents: s.ignore_cursor_events = op.flag; break;
            case WindowOpKind::Close:
            case WindowOpKind::Destroy: break;  // handled by the shell core
        }
        return {};
    }

    // The emulated screen that centring uses, whole and all free for windows.
    std::vector<MonitorInfo> monitors() const override {
        const PixelRect screen{0, 0, static_cast<std::int32_t>(kScreenWidth), static_cast<std::int32_t>(kScreenHeight)};
        return {MonitorInfo{"loopback", screen, screen}};
    }

    void deliver(const std::string& label, const std::string& message) override {
        auto it = page_of_window_.find(label);
        if (it == page_of_window_.end()) return;
        asio::post(net_io_, [this, page = it->second, message] {
            if (auto p = pages_.find(page); p != pages_.end()) p->second->send(message);
        });
    }

  private:
    // From the window thread.
    void close_page(std::uint64_t page) {
        asio::post(net_io_, [this, page] {
            if (auto p = pages_.find(page); p != pages_.end()) p->second->close();
        });
    }

    bool known_label(const std::string& label) {
        std::lock_guard lock(labels_mu_);
        return labels_.contains(label);
    }

    // What a request may do: nothing, or be served.
    bool authorized(const http::request<http::string_body>& req, bool websocket_request, bool& token_in_query) {
        auto host = req[http::field::host];
        if (host != "127.0.0.1:" + std::to_string(port_) && host != "localhost:" + std::to_string(port_)) return false;
        auto origin = req[http::field::origin];
        if (websocket_request && origin.empty()) return false;
        if (!origin.empty() && origin != origin_) return false;
        std::string_view target(req.target().data(), req.target().size());
        if (auto q = query_value(target, "token"); q && same_secret(*q, token_)) {
            token_in_query = true;
            return true;
        }
        auto cookies = req[http::field::cookie];
        auto c = cookie_value(std::string_view(cookies.data(), cookies.size()), "tsr_token");
        return c && same_secret(*c, token_);
    }

    http::response<http::string_body> plain(const http::request<http::string_body>& req, http::status status,
                                            std::string_view text) {
        http::response<http::string_body> res{status, req.version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::cache_control, "no-store");
        res.keep_alive(req.keep_alive());
        res.body() = std::string(text);
        res.prepare_payload();
        return res;
    }

    http::response<http::string_body> serve(const http::request<http::string_body>& req, bool token_in_query) {
        if (req.method() != http::verb::get && req.method() != http::verb::head)
            return plain(req, http::status::method_not_allowed, "method not allowed");
        std::string_view target(req.target().data(), req.target().size());
        std::string_view path = target.substr(0, target.find_first_of("?#"));
        // /w/LABEL/PAGE: a window's page; any other path is an asset.
        if (path.starts_with("/w/")) {
            auto slash = path.find('/', 3);
            if (slash == std::string_view::npos) return plain(req, http::status::not_found, "not found");
            std::string label = url_decode(path.substr(3, slash - 3));
            if (!known_label(label)) return plain(req, http::status::not_found, "no such window");
            path = path.substr(slash);
        }
        auto asset_path = asset_path_from_request(path);
        if (!asset_path) return plain(req, http::status::not_found, "not found");
        auto served = serve_asset(options_, *asset_path, {origin_, "ws://127.0.0.1:" + std::to_string(port_)});
        if (!served) return plain(req, http::status::not_found, "not found");
        Asset* asset = &served->asset;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, content_type_header(asset->content_type));
        res.set(http::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        if (!served->content_policy.empty()) res.set("Content-Security-Policy", served->content_policy);
        if (token_in_query)
            res.set(http::field::set_cookie, "tsr_token=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
        res.keep_alive(req.keep_alive());
        if (req.method() == http::verb::head) {
            res.content_length(asset->bytes.size());
        } else {
            res.body() = std::move(asset->bytes);
            res.prepare_payload();
        }
        return res;
    }

    asio::awaitable<void> accept_loop() {
        asio::steady_timer pause(net_io_);
        for (;;) {
            if (net_closing_ || !acceptor_.is_open()) co_return;
            beast::error_code ec;
            tcp::socket sock = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (net_closing_ || !acceptor_.is_open()) co_return;
            if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
                ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
                // The connection stays queued and would fail again at once:
                // rest a moment instead of spinning, then go on.
                pause.expires_after(kAcceptBackOff);
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            if (ec) continue;
            asio::co_spawn(net_io_, connection(std::move(sock)), asio::detached);
        }
    }

    // Registers how to close a connection while it lives (network thread).
    struct Registration {
        LoopbackShell* shell;
        std::uint64_t id;
        ~Registration() {
            shell->closers_.erase(id);
            shell->http_connections_.erase(id);
        }
    };

    // Keeps the plain HTTP connections under their cap by closing one to
    // make room for connection `id`: the oldest idle one that never showed
    // the token, else the oldest idle one, else `id` itself. Page sockets
    // are not counted: only a holder of the token can open one.
    void make_room(std::uint64_t id) {
        if (http_connections_.size() <= kMaxHttpConnections) return;
        std::optional<std::uint64_t> victim;
        for (const auto& [other, state] : http_connections_)  // ids grow: oldest first
            if (other != id && state.idle && !state.authenticated) {
                victim = other;
                break;
            }
        if (!victim)
            for (const auto& [other, state] : http_connections_)
                if (other != id && state.idle) {
                    victim = other;
                    break;
                }
        const std::uint64_t closing = victim.value_or(id);
        if (auto it = closers_.find(closing); it != closers_.end()) it->second();
    }

    asio::awaitable<void> connection(tcp::socket sock) {
        beast::tcp_stream stream(std::move(sock));
        // A connection accepted just before the shell closed starts after the
        // closers ran; it must not keep the network thread waiting.
        if (net_closing_) co_return;
        Registration reg{this, ++connection_ids_};
        closers_[reg.id] = [&stream] {
            beast::error_code ec;
            stream.socket().close(ec);
        };
        http_connections_[reg.id] = HttpConnection{};
        make_room(reg.id);
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 * 1024);
            // A connection that has not shown the token gets a few seconds
            // to send its request; a page's own keeps its connection longer.
            HttpConnection& state = http_connections_[reg.id];
            state.idle = true;
            stream.expires_after(state.authenticated ? kPageRequestLimit : kFirstRequestLimit);
            beast::error_code ec;
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || net_closing_) co_return;
            auto req = parser.release();
            bool is_ws = websocket::is_upgrade(req);
            bool token_in_query = false;
            bool ok = authorized(req, is_ws, token_in_query);
            state.idle = false;
            state.authenticated = state.authenticated || ok;
            if (is_ws) {
                std::string_view target(req.target().data(), req.target().size());
                auto window = query_value(target, "window");
                bool ipc = target.substr(0, target.find('?')) == "/ipc";
                if (!ok || !ipc || !window || !known_label(*window)) {
                    auto res = plain(req, ok ? http::status::not_found : http::status::forbidden,
                                     ok ? "not found" : "forbidden");
                    res.keep_alive(false);
                    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
                    co_return;
                }
                stream.expires_never();
                http_connections_.erase(reg.id);
                co_await page_socket(websocket::stream<beast::tcp_stream>(std::move(stream)), std::move(req), *window,
                                     reg.id);
                co_return;
            }
            auto res = ok ? serve(req, token_in_query) : plain(req, http::status::forbidden, "forbidden");
            bool keep = res.keep_alive();
            co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || !keep) co_return;
        }
    }

    asio::awaitable<void> page_socket(websocket::stream<beast::tcp_stream> ws, http::request<http::string_body> req,
                                      std::string label, std::uint64_t connection) {
        closers_[connection] = [&ws] {
            beast::error_code ec;
            beast::get_lowest_layer(ws).socket().close(ec);
        };
        ws.read_message_max(kMaxPageMessageBytes);
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        beast::error_code ec;
        co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
        // The handshake may have completed just before the shell closed.
        if (ec || net_closing_) co_return;
        const std::uint64_t page = ++page_ids_;
        auto sock = std::make_shared<PageSocket>(std::move(ws));
        pages_[page] = sock;
        closers_[connection] = [sock] { sock->close(); };
        struct Unlist {
            LoopbackShell* shell;
            std::uint64_t page;
            ~Unlist() { shell->pages_.erase(page); }
        } unlist{this, page};
        // A new connection is a newly loaded page: it replaces the old one.
        // Its messages are posted after this, so they find it in place.
        post([this, label, page] {
            if (!has_window(label)) {
                close_page(page);
                return;
            }
            if (auto it = page_of_window_.find(label); it != page_of_window_.end()) close_page(it->second);
            page_of_window_[label] = page;
            page_loaded(label);
        });
        // A message is read in pieces and a share file's bytes are taken out
        // of it on the way, so its hundreds of MiB of text are never held.
        // A message longer than the channel takes fails at the frame that
        // shows it (the socket's own limit); one whose file or text outgrows
        // what is held is refused by the taker at that piece, and its rest is
        // read past, not kept.
        beast::flat_buffer piece;
        while (!sock->closed()) {
            ByteArrayTaker taker(page_message_reading(), kMaxPageFileBytes, true, kMaxPageTextBytes,
                                 kMaxPageMessageBytes);
            bool text_message = true, first = true;
            try {
                do {
                    co_await sock->ws().async_read_some(piece, kPieceBytes, asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) break;
                    if (first) text_message = sock->ws().got_text();
                    first = false;
                    if (text_message && !taker.refused())
                        taker.feed(std::string_view(static_cast<const char*>(piece.data().data()), piece.size()));
                    piece.consume(piece.size());
                } while (!sock->ws().is_message_done());
            } catch (const std::bad_alloc&) {
                break;  // no room for the message: the page sees its socket close
            }
            if (ec) break;
            if (!text_message) continue;
            std::shared_ptr<PageText> text;
            if (taker.refused()) {
                auto [data, size] = taker.release_text();
                std::string head(data ? data : "", std::min<std::size_t>(size, kRefusedHeadBytes));
                std::free(data);
                text = std::make_shared<PageText>(PageText::refused(std::move(head)));
            } else {
                auto bytes = taker.finish();
                auto [data, size] = taker.release_text();
                // Shared so that the posted work stays copyable; one owner.
                text = std::make_shared<PageText>(data, size, &std::free, std::move(bytes));
            }
            post([this, label, page, text] {
                auto it = page_of_window_.find(label);
                if (it == page_of_window_.end() || it->second != page) return;  // an old page
                handle_page_message(label, PageOrigin::Local, std::move(*text));
            });
        }
        sock->close();
        post([this, label, page] {
            if (auto it = page_of_window_.find(label); it != page_of_window_.end() && it->second == page)
                page_of_window_.erase(it);
        });
    }

    std::filesystem::path info_file_;
    std::string token_;
    std::string origin_;
    unsigned short port_ = 0;

    asio::io_context net_io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> net_guard_{asio::make_work_guard(net_io_)};
    tcp::acceptor acceptor_{net_io_};
    std::thread net_thread_;
    // Network thread only.
    std::uint64_t page_ids_ = 0;
    std::uint64_t connection_ids_ = 0;
    std::map<std::uint64_t, std::function<void()>> closers_;
    struct HttpConnection {
        bool idle = true;            // waiting for a request
        bool authenticated = false;  // has shown the token
    };
    std::map<std::uint64_t, HttpConnection> http_connections_;
    std::map<std::uint64_t, std::shared_ptr<PageSocket>> pages_;
    bool net_closing_ = false;

    std::mutex labels_mu_;
    std::set<std::string> labels_;
    std::map<std::string, std::uint64_t, std::less<>> page_of_window_;  // window thread
    std::map<std::string, std::unique_ptr<RecordedSurface>> surfaces_;  // window thread

    asio::io_context window_io_;
    // Keeps `run` going while idle: only `quit` ends it.
    asio::executor_work_guard<asio::io_context::executor_type> window_guard_{asio::make_work_guard(window_io_)};
    std::atomic<int> exit_code_{0};
};

}  // namespace

tsr::Result<std::unique_ptr<Shell>> create_loopback_shell(ShellOptions options,
                                                                         std::filesystem::path info_file) {
    auto shell = std::make_unique<LoopbackShell>(std::move(options), std::move(info_file));
    TSR_TRY(shell->listen());
    return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace tsr::platform
