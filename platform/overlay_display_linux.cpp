#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "platform/fd.hpp"
#include "platform/overlay_display.hpp"

namespace tsr::platform {

namespace {

// X errors arrive asynchronously; each step that can fail syncs and checks.
thread_local int g_last_x_error = 0;
int record_x_error(Display*, XErrorEvent* e) {
    g_last_x_error = e->error_code;
    return 0;
}
// A lost connection must end the render loop with an error, not the process.
std::atomic<bool> g_connection_lost{false};
int record_io_error(Display*) {
    g_connection_lost = true;
    return 0;
}
void keep_running_after_io_error(Display*, void*) {}

constexpr std::string_view kConnectionLost = "与 X 显示的连接已断开。";
// How near the next frame must be for a present's answer to wait for it.
constexpr auto kPresentAnswerWait = std::chrono::milliseconds(20);

std::string x_failure(std::string_view step, int code) {
    return failure_text(std::string(step), 0x80004005u | (static_cast<std::uint32_t>(code) & 0xFFu));
}

PixelRect intersect(const PixelRect& a, const PixelRect& b) {
    PixelRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                std::min(a.bottom, b.bottom)};
    if (r.right <= r.left || r.bottom <= r.top) return a;
    return r;
}

// Reads a property of any type as bytes (format 8) or longs (format 32).
struct Property {
    Atom type = None;
    int format = 0;
    std::vector<unsigned char> bytes;
    std::vector<long> longs;
};
std::optional<Property> read_property(Display* dpy, Window w, Atom name, Atom type = AnyPropertyType) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, name, 0, 1 << 20, False, type, &actual, &format, &count, &after, &data) !=
            Success ||
        !data || actual == None) {
        if (data) XFree(data);
        return std::nullopt;
    }
    Property p{actual, format, {}, {}};
    if (format == 8) p.bytes.assign(data, data + count);
    if (format == 32) p.longs.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    XFree(data);
    return p;
}

// Xft.dpi from the root window's RESOURCE_MANAGER, at least 96.
std::uint32_t read_xft_dpi(Display* dpy) {
    auto p = read_property(dpy, DefaultRootWindow(dpy), XA_RESOURCE_MANAGER, XA_STRING);
    if (!p || p->bytes.empty()) return 96;
    const std::string text(p->bytes.begin(), p->bytes.end());
    XrmInitialize();
    XrmDatabase db = XrmGetStringDatabase(text.c_str());
    if (!db) return 96;
    char* type = nullptr;
    XrmValue value{};
    double dpi = 96;
    if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) dpi = std::atof(value.addr);
    XrmDestroyDatabase(db);
    return static_cast<std::uint32_t>(std::clamp(dpi, 96.0, 9600.0));
}

// Gtk/EnableAnimations from the XSETTINGS blob; none when it is not there.
std::optional<bool> xsettings_animations(const std::vector<unsigned char>& blob) {
    if (blob.size() < 12) return std::nullopt;
    const bool big = blob[0] == 1;  // MSBFirst
    auto u16 = [&](std::size_t at) -> std::uint32_t {
        return big ? (blob[at] << 8) | blob[at + 1] : blob[at] | (blob[at + 1] << 8);
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        return big ? (std::uint32_t(blob[at]) << 24) | (blob[at + 1] << 16) | (blob[at + 2] << 8) | blob[at + 3]
                   : blob[at] | (blob[at + 1] << 8) | (blob[at + 2] << 16) | (std::uint32_t(blob[at + 3]) << 24);
    };
    auto pad4 = [](std::size_t n) { return (n + 3) & ~std::size_t(3); };
    const std::uint32_t n = u32(8);
    std::size_t at = 12;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (at + 4 > blob.size()) return std::nullopt;
        const unsigned type = blob[at];
        const std::size_t name_len = u16(at + 2);
        if (at + 4 + pad4(name_len) + 4 > blob.size()) return std::nullopt;
        const std::string name(blob.begin() + static_cast<long>(at + 4),
                               blob.begin() + static_cast<long>(at + 4 + name_len));
        at += 4 + pad4(name_len) + 4;  // name, then the serial
        if (type == 0) {               // integer
            if (at + 4 > blob.size()) return std::nullopt;
            if (name == "Gtk/EnableAnimations") return u32(at) != 0;
            at += 4;
        } else if (type == 1) {  // string
            if (at + 4 > blob.size()) return std::nullopt;
            at += 4 + pad4(u32(at));
        } else if (type == 2) {  // colour
            at += 8;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

unsigned int cursor_glyph(PointerCursor c) {
    switch (c) {
        case PointerCursor::Move: return XC_fleur;
        case PointerCursor::SizeNwse: return XC_bottom_right_corner;
        case PointerCursor::SizeNesw: return XC_bottom_left_corner;
        case PointerCursor::SizeWe: return XC_sb_h_double_arrow;
        case PointerCursor::Arrow: break;
    }
    return XC_left_ptr;
}

// Memory shared with the server and the image over it; detached when the
// last holder lets go, after the server has finished with it.
struct SharedPixels {
    Display* dpy = nullptr;
    XShmSegmentInfo info{};
    XImage* image = nullptr;
    unsigned rows = 0;
    SharedPixels() = default;
    SharedPixels(const SharedPixels&) = delete;
    SharedPixels& operator=(const SharedPixels&) = delete;
    // The server lets go of the memory (the display going first does it).
    void detach() {
        if (dpy && !g_connection_lost) {
            XShmDetach(dpy, &info);
            XSync(dpy, False);
        }
        dpy = nullptr;
    }
    ~SharedPixels() {
        if (!image) return;
        detach();
        shmdt(info.shmaddr);
        image->data = nullptr;
        XDestroyImage(image);
    }
};

class X11OverlayDisplay final : public OverlayDisplay {
  public:
    X11OverlayDisplay(Display* dpy, Window win, Colormap colormap, Visual* visual, GC gc,
                      std::shared_ptr<UniqueFd> wake)
        : dpy_(dpy), win_(win), colormap_(colormap), visual_(visual), gc_(gc), wake_(std::move(wake)) {
        root_ = DefaultRootWindow(dpy_);
        wm_protocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
        delete_window_ = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
        fixed_canvas_ = XInternAtom(dpy_, "TessarinFixedCanvas", False);
        blur_behind_ = XInternAtom(dpy_, "_KDE_NET_WM_BLUR_BEHIND_REGION", False);
        xsettings_selection_ = XInternAtom(dpy_, ("_XSETTINGS_S" + std::to_string(DefaultScreen(dpy_))).c_str(), False);
        xsettings_ = XInternAtom(dpy_, "_XSETTINGS_SETTINGS", False);
        manager_ = XInternAtom(dpy_, "MANAGER", False);
        wm_state_ = XInternAtom(dpy_, "_NET_WM_STATE", False);
        wm_state_above_ = XInternAtom(dpy_, "_NET_WM_STATE_ABOVE", False);
        work_area_ = XInternAtom(dpy_, "_NET_WORKAREA", False);
        int major = 0, minor = 0;
        Bool pixmaps = False;
        if (XShmQueryExtension(dpy_) && XShmQueryVersion(dpy_, &major, &minor, &pixmaps))
            shm_completion_ = XShmGetEventBase(dpy_) + ShmCompletion;
        int rr_error = 0;
        if (XRRQueryExtension(dpy_, &rr_event_, &rr_error)) XRRSelectInput(dpy_, root_, RRScreenChangeNotifyMask);
        else rr_event_ = -1;
        // Root properties carry Xft.dpi and the settings manager's arrival;
        // its children's maps and restacks tell when another window may have
        // come over the overlay.
        XSelectInput(dpy_, root_, PropertyChangeMask | StructureNotifyMask | SubstructureNotifyMask);
        dpi_ = read_xft_dpi(dpy_);
        watch_settings();
    }
    ~X11OverlayDisplay() override {
        drop_shm();
        frame_pixels_.reset();
        // A canvas on shared memory may outlive the connection.
        for (const auto& made : shared_made_)
            if (auto px = made.lock()) px->detach();
        for (auto& [shape, cursor] : cursors_) XFreeCursor(dpy_, cursor);
        // The GC is also memory of this process: freed even on a lost
        // connection, where its request goes nowhere.
        XFreeGC(dpy_, gc_);
        if (!g_connection_lost) {
            XDestroyWindow(dpy_, win_);
            XFreeColormap(dpy_, colormap_);
        }
        XCloseDisplay(dpy_);
    }

    tsr::Result<PixelRect> window_rect() const override { return rect_; }

    WindowResult set_window_pos(std::optional<PixelPoint> origin, std::optional<PixelSize> size, bool raised) override {
        PixelRect r = rect_;
        if (origin) r = {origin->x, origin->y, origin->x + r.width(), origin->y + r.height()};
        if (size) r = {r.left, r.top, r.left + std::max(size->width, 1), r.top + std::max(size->height, 1)};
        XMoveResizeWindow(dpy_, win_, r.left, r.top, static_cast<unsigned>(r.width()),
                          static_cast<unsigned>(r.height()));
        if (raised) XRaiseWindow(dpy_, win_);
        auto done = synced("移动字幕窗口失败");
        if (done) rect_ = r;
        return done;
    }

    WindowResult show(bool visible) override {
        shown_ = visible;
        if (visible)
            XMapRaised(dpy_, win_);
        else
            XUnmapWindow(dpy_, win_);
        return synced("显示字幕窗口失败");
    }

    WindowResult raise() override {
        XRaiseWindow(dpy_, win_);
        return synced("置顶字幕窗口失败");
    }

    WindowResult set_input_region(PixelSize size) override {
        region_ = size;
        return apply_input_shape();
    }

    WindowResult set_click_through(bool on) override {
        click_through_ = on;
        if (on) release_pointer();
        return apply_input_shape();
    }
    bool click_through() const override { return click_through_; }

    std::uint32_t dpi() const override { return dpi_; }

    std::optional<OverlayMonitor> monitor_at(PixelPoint p) const override {
        for (const auto& m : monitors())
            if (p.x >= m.area.left && p.x < m.area.right && p.y >= m.area.top && p.y < m.area.bottom) return m;
        return std::nullopt;
    }

    std::optional<OverlayMonitor> monitor_of_window() const override { return monitor_of_rect(monitors(), rect_); }

    using OverlayDisplay::present;
    tsr::Result<bool> present(const Canvas& frame, const std::optional<std::vector<PixelRect>>& changed) override {
        if (g_connection_lost) return std::unexpected(std::string(kConnectionLost));
        if (shm_outstanding_) return false;
        auto image = TSR_TRY(canvas_image(frame));
        const auto w = static_cast<unsigned>(image.width), h = static_cast<unsigned>(image.height);
        auto clamp = [](std::int32_t v, unsigned hi) { return static_cast<unsigned>(std::clamp<std::int64_t>(v, 0, hi)); };
        struct Part {
            unsigned x0, y0, x1, y1;
        };
        std::vector<Part> parts;
        if (changed) {
            for (const PixelRect& c : *changed) {
                const Part p{clamp(c.left, w), clamp(c.top, h), clamp(c.right, w), clamp(c.bottom, h)};
                if (p.x1 > p.x0 && p.y1 > p.y0) parts.push_back(p);
            }
            if (parts.empty()) return true;  // nothing changed
        } else {
            parts = {{0, 0, w, h}};
        }
        // One put per picture, of the box round the parts.
        auto put_box = [&] {
            Part box = parts.front();
            for (const Part& p : parts)
                box = {std::min(box.x0, p.x0), std::min(box.y0, p.y0), std::max(box.x1, p.x1), std::max(box.y1, p.y1)};
            return box;
        };
        auto put_shared = [&](XImage* from) {
            const Part box = put_box();
            XShmPutImage(dpy_, win_, gc_, from, static_cast<int>(box.x0), static_cast<int>(box.y0),
                         static_cast<int>(box.x0), static_cast<int>(box.y0), box.x1 - box.x0, box.y1 - box.y0, True);
            shm_outstanding_ = true;
            flush();
        };
        // A frame canvas of ours is the server's picture already.
        if (frame_pixels_ && image.data == reinterpret_cast<const unsigned char*>(frame_pixels_->image->data) &&
            image.stride == frame_pixels_->image->bytes_per_line) {
            put_shared(frame_pixels_->image);
            outstanding_frame_ = true;
            return true;
        }
        const bool kept = shm_ && shm_->image->width == image.width && shm_rows_ == h;
        if (shm_completion_ >= 0 && ensure_shm(w, h)) {
            // A new shared image holds nothing yet: it takes the whole picture.
            if (!kept) parts = {{0, 0, w, h}};
            shm_rows_ = h;
            // Only the parts are copied: the shared image holds the rest of
            // the picture already, so the box round them is this picture.
            for (const Part& p : parts)
                for (unsigned y = p.y0; y < p.y1; ++y)
                    std::memcpy(shm_->image->data + static_cast<std::size_t>(y) * shm_->image->bytes_per_line + p.x0 * 4u,
                                image.data + static_cast<std::size_t>(y) * image.stride + p.x0 * 4u,
                                std::size_t(p.x1 - p.x0) * 4);
            put_shared(shm_->image);
            outstanding_frame_ = false;
            return true;
        }
        XImage* x = XCreateImage(dpy_, visual_, 32, ZPixmap, 0,
                                 const_cast<char*>(reinterpret_cast<const char*>(image.data)), w, h, 32,
                                 image.stride);
        if (!x) return std::unexpected(x_failure("创建字幕图像失败", 0));
        x->byte_order = LSBFirst;  // the canvas's rows are in this machine's order
        const Part box = put_box();
        XPutImage(dpy_, win_, gc_, x, static_cast<int>(box.x0), static_cast<int>(box.y0), static_cast<int>(box.x0),
                  static_cast<int>(box.y0), box.x1 - box.x0, box.y1 - box.y0);
        x->data = nullptr;  // the canvas owns the pixels
        XDestroyImage(x);
        flush();
        return true;
    }

    tsr::Result<std::unique_ptr<Canvas>> make_frame_canvas(std::uint32_t width_px, std::uint32_t height_px,
                                                           float dpi) override {
        if (shm_completion_ < 0) return make_cairo_canvas(width_px, height_px, dpi);
        // The memory may still be read for the last picture.
        TSR_TRY(wait_presented());
        std::shared_ptr<SharedPixels> px = frame_pixels_;
        const bool wide = px && px->image->width == static_cast<int>(width_px);
        if (!wide || px->rows < height_px) {
            // A growing caption gets room to grow more in the same memory.
            const unsigned rows = wide ? std::max(height_px, height_px / 2 * 3) : height_px;
            frame_pixels_.reset();
            px = make_shared_pixels(width_px, rows);
            if (!px) return make_cairo_canvas(width_px, height_px, dpi);
            frame_pixels_ = px;
        }
        unsigned char* pixels = reinterpret_cast<unsigned char*>(px->image->data);
        const int stride = px->image->bytes_per_line;
        return make_cairo_canvas_on(pixels, width_px, height_px, stride, dpi, std::move(px));
    }

    WindowResult wait_presented() override {
        if (!shm_outstanding_ || !outstanding_frame_) return {};
        if (g_connection_lost) return std::unexpected(std::string(kConnectionLost));
        // A server too slow to take it within a frame's time gets a picture
        // drawn over as it reads.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(32);
        XFlush(dpy_);
        while (shm_outstanding_) {
            XEvent e{};
            if (XCheckTypedEvent(dpy_, shm_completion_, &e)) {
                shm_outstanding_ = false;
                break;
            }
            if (g_connection_lost) return std::unexpected(std::string(kConnectionLost));
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR)
                return std::unexpected("等待字幕画面送出失败：" + errno_failure_text(errno));
        }
        return {};
    }

    tsr::Result<std::optional<OverlayInput>> next_input() override {
        bool read = false;
        while (true) {
            if (g_connection_lost) return std::unexpected(std::string(kConnectionLost));
            // The socket is read at most once an ask, and not at all on the
            // first ask after a wait that read it empty and slept without it
            // turning readable: a read of an empty socket is a failed system
            // call, and the loop asks several times a frame.
            if (XEventsQueued(dpy_, QueuedAlready) == 0) {
                if (std::exchange(quiet_, false) || read) return std::nullopt;
                read = true;
                const int queued = XPending(dpy_);
                if (g_connection_lost) return std::unexpected(std::string(kConnectionLost));
                drained_at_ = XNextRequest(dpy_);
                if (!queued) return std::nullopt;
            }
            XEvent e{};
            XNextEvent(dpy_, &e);
            if (auto in = translate(e)) return in;
        }
    }

    WindowResult grab_pointer(PointerCursor cursor) override {
        const int result = XGrabPointer(dpy_, win_, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                        GrabModeAsync, GrabModeAsync, None, cursor_for(cursor), CurrentTime);
        if (result != GrabSuccess) return std::unexpected(x_failure("捕获鼠标失败", result));
        grabbed_ = true;
        return {};
    }

    void release_pointer() override {
        if (!grabbed_) return;
        grabbed_ = false;
        XUngrabPointer(dpy_, CurrentTime);
        XFlush(dpy_);
    }

    std::optional<PixelPoint> cursor_position() const override {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(dpy_, root_, &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
        return PixelPoint{rx, ry};
    }

    void set_cursor(PointerCursor cursor) override {
        if (cursor == cursor_) return;
        cursor_ = cursor;
        XDefineCursor(dpy_, win_, cursor_for(cursor));
        XFlush(dpy_);
    }

    WindowResult set_fixed_canvas_dpi(std::optional<std::uint32_t> dpi) override {
        if (dpi) {
            const long value = *dpi;
            XChangeProperty(dpy_, win_, fixed_canvas_, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&value), 1);
        } else {
            XDeleteProperty(dpy_, win_, fixed_canvas_);
        }
        return synced("设置固定字幕画布失败");
    }

    WindowResult set_blur_behind(std::span<const PixelRect> region) override {
        if (region.empty()) {
            XDeleteProperty(dpy_, win_, blur_behind_);
        } else {
            std::vector<long> values;
            for (const PixelRect& r : region) values.insert(values.end(), {r.left, r.top, r.width(), r.height()});
            XChangeProperty(dpy_, win_, blur_behind_, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
        }
        return synced("设置磨砂背景区域失败");
    }

    bool animations_enabled() const override { return animations_; }

    OverlayClock::time_point now() const override { return OverlayClock::now(); }

    WindowResult wait(std::optional<OverlayClock::time_point> deadline) override {
        if (g_connection_lost) return std::unexpected(std::string(kConnectionLost));
        // Whatever Xlib already read, or holds unread from a reply's wait,
        // must be handled before sleeping (XPending flushes first).
        quiet_ = false;
        // Nothing asked of the server since the socket was last read empty:
        // whatever comes now wakes the poll.
        const bool drained = drained_at_ == XNextRequest(dpy_) && XEventsQueued(dpy_, QueuedAlready) == 0;
        if (!drained && (XPending(dpy_) || g_connection_lost) && (g_connection_lost || !take_present_answers()))
            return {};
        drained_at_ = XNextRequest(dpy_);
        // A present's answer comes within the frame and asks nothing of the
        // loop: while the next frame is that close, the window's messages
        // wait for it rather than wake the loop twice a frame.
        const auto now = OverlayClock::now();
        const bool answer_only = deadline && shm_outstanding_ && *deadline - now <= kPresentAnswerWait;
        // The sleep's own timeout, to the nanosecond: a timer of its own
        // would cost two more calls a wait.
        auto until_deadline = [&](OverlayClock::time_point from) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - from).count();
            const auto whole = std::max<std::int64_t>(ns, 0);
            return timespec{static_cast<time_t>(whole / 1'000'000'000), static_cast<long>(whole % 1'000'000'000)};
        };
        timespec left{};
        if (deadline) left = until_deadline(now);
        std::array<pollfd, 2> fds{{{wake_->get(), POLLIN, 0}, {ConnectionNumber(dpy_), POLLIN, 0}}};
        while (::ppoll(fds.data(), answer_only ? 1 : 2, deadline ? &left : nullptr, nullptr) < 0) {
            if (errno != EINTR) return std::unexpected("等待字幕窗口消息失败：" + errno_failure_text(errno));
            if (deadline) left = until_deadline(OverlayClock::now());
        }
        // Hang-up and errors are not quiet: the next read reports them. A
        // socket not watched is not known to be quiet either.
        quiet_ = !answer_only && fds[1].revents == 0;
        if (!quiet_) drained_at_.reset();
        std::uint64_t count = 0;
        if (fds[0].revents & POLLIN) (void)!::read(wake_->get(), &count, sizeof count);
        return {};
    }

    Waker waker() override {
        return [wake = wake_]() -> tsr::Result<void> {
            const std::uint64_t one = 1;
            if (::write(wake->get(), &one, sizeof one) != sizeof one) return std::unexpected(errno_failure_text(errno));
            return {};
        };
    }

  private:
    // A present's answer read in with a reply asks nothing of the loop: true
    // when nothing else is queued.
    bool take_present_answers() {
        if (shm_completion_ < 0) return false;
        XEvent e{};
        while (XCheckTypedEvent(dpy_, shm_completion_, &e)) shm_outstanding_ = false;
        return XEventsQueued(dpy_, QueuedAlready) == 0;
    }

    // Sends the requests; Xlib reads the socket after (to EAGAIN).
    void flush() {
        XFlush(dpy_);
        drained_at_ = XNextRequest(dpy_);
    }

    WindowResult synced(std::string_view step) {
        if (g_connection_lost) return std::unexpected(std::string(kConnectionLost));
        g_last_x_error = 0;
        XSync(dpy_, False);
        if (g_connection_lost) return std::unexpected(std::string(kConnectionLost));
        if (g_last_x_error) return std::unexpected(x_failure(step, g_last_x_error));
        return {};
    }

    WindowResult apply_input_shape() {
        XRectangle rect{0, 0, static_cast<unsigned short>(std::clamp(region_.width, 0, 65535)),
                        static_cast<unsigned short>(std::clamp(region_.height, 0, 65535))};
        XserverRegion region = XFixesCreateRegion(dpy_, click_through_ ? nullptr : &rect, click_through_ ? 0 : 1);
        XFixesSetWindowShapeRegion(dpy_, win_, ShapeInput, 0, 0, region);
        XFixesDestroyRegion(dpy_, region);
        return synced("切换字幕窗口鼠标穿透失败");
    }

    Cursor cursor_for(PointerCursor shape) {
        for (auto& [s, c] : cursors_)
            if (s == shape) return c;
        const Cursor c = XCreateFontCursor(dpy_, cursor_glyph(shape));
        cursors_.emplace_back(shape, c);
        return c;
    }

    // Shared memory for `rows` rows of `w` pixels; none when the server
    // cannot reach ours (another host), which then gets plain images.
    std::shared_ptr<SharedPixels> make_shared_pixels(unsigned w, unsigned rows) {
        auto px = std::make_shared<SharedPixels>();
        px->dpy = dpy_;
        XImage* image = XShmCreateImage(dpy_, visual_, 32, ZPixmap, nullptr, &px->info, w, rows);
        if (!image) return nullptr;
        px->info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * rows, IPC_CREAT | 0600);
        if (px->info.shmid < 0) {
            XDestroyImage(image);
            return nullptr;
        }
        px->info.shmaddr = image->data = static_cast<char*>(shmat(px->info.shmid, nullptr, 0));
        px->info.readOnly = False;
        g_last_x_error = 0;
        const bool attached = image->data != reinterpret_cast<char*>(-1) && XShmAttach(dpy_, &px->info);
        XSync(dpy_, False);
        // Marked for removal now: it goes away with the last detach.
        shmctl(px->info.shmid, IPC_RMID, nullptr);
        if (!attached || g_last_x_error) {
            if (image->data != reinterpret_cast<char*>(-1)) shmdt(image->data);
            image->data = nullptr;
            XDestroyImage(image);
            shm_completion_ = -1;
            return nullptr;
        }
        image->byte_order = LSBFirst;
        px->image = image;
        px->rows = rows;
        std::erase_if(shared_made_, [](const std::weak_ptr<SharedPixels>& m) { return m.expired(); });
        shared_made_.push_back(px);
        return px;
    }

    // The copy's shared image is as wide as the frame and at least as tall:
    // a caption that grows or shrinks keeps it, as attaching a new one costs
    // two trips to the server and fresh pages.
    bool ensure_shm(unsigned w, unsigned h) {
        if (shm_ && shm_->image->width == static_cast<int>(w) && shm_->rows >= h) return true;
        const unsigned rows = shm_ && shm_->image->width == static_cast<int>(w) ? std::max(h, h / 2 * 3) : h;
        drop_shm();
        shm_ = make_shared_pixels(w, rows);
        return shm_ != nullptr;
    }

    void drop_shm() {
        if (shm_ && shm_outstanding_ && !outstanding_frame_) shm_outstanding_ = false;
        shm_.reset();
        shm_rows_ = 0;
    }

    // Follows the settings manager's window, whose property holds the settings.
    void watch_settings() {
        g_last_x_error = 0;
        settings_owner_ = XGetSelectionOwner(dpy_, xsettings_selection_);
        if (settings_owner_) XSelectInput(dpy_, settings_owner_, PropertyChangeMask | StructureNotifyMask);
        XSync(dpy_, False);
        if (g_last_x_error) settings_owner_ = 0;  // it went away meanwhile
        animations_ = true;
        if (!settings_owner_) return;
        if (auto p = read_property(dpy_, settings_owner_, xsettings_))
            animations_ = xsettings_animations(p->bytes).value_or(true);
    }

    std::optional<OverlayInput> translate(const XEvent& e) {
        using K = OverlayInput::Kind;
        if (shm_completion_ >= 0 && e.type == shm_completion_) {
            shm_outstanding_ = false;
            return std::nullopt;
        }
        if (rr_event_ >= 0 && e.type == rr_event_ + RRScreenChangeNotify) {
            XRRUpdateConfiguration(const_cast<XEvent*>(&e));
            monitors_.reset();
            return OverlayInput{K::DisplayChanged, {}};
        }
        switch (e.type) {
            case ButtonPress:
                if (e.xbutton.window != win_ || e.xbutton.button != Button1) return std::nullopt;
                return OverlayInput{K::ButtonDown, {e.xbutton.x_root, e.xbutton.y_root}};
            case ButtonRelease:
                if (e.xbutton.window != win_ || e.xbutton.button != Button1) return std::nullopt;
                return OverlayInput{K::ButtonUp, {e.xbutton.x_root, e.xbutton.y_root}};
            case MotionNotify: {
                // Only the latest position matters.
                XEvent last = e;
                while (XCheckTypedWindowEvent(dpy_, win_, MotionNotify, &last)) {
                }
                return OverlayInput{K::Motion, {last.xmotion.x_root, last.xmotion.y_root}};
            }
            case LeaveNotify:
            case EnterNotify:
                // Our own release clears `grabbed_` first; any other end of
                // the grab is a lost capture.
                if (e.xcrossing.mode == NotifyUngrab && grabbed_) {
                    grabbed_ = false;
                    return OverlayInput{K::GrabLost, {}};
                }
                return std::nullopt;
            case MapNotify:
                if (e.xmap.event == root_ && e.xmap.window != win_) stay_on_top();
                return std::nullopt;
            case ConfigureNotify:
                if (e.xconfigure.event == root_ && e.xconfigure.window != win_) {
                    stay_on_top();
                    return std::nullopt;
                }
                // Our own changes also arrive through the root: reported once.
                if (e.xconfigure.window != win_ || e.xconfigure.event != win_) return std::nullopt;
                return OverlayInput{K::Configured, {}};
            case Expose:
                if (e.xexpose.count != 0) return std::nullopt;
                return OverlayInput{K::Exposed, {}};
            case ClientMessage:
                if (e.xclient.message_type == wm_protocols_ &&
                    static_cast<Atom>(e.xclient.data.l[0]) == delete_window_)
                    return OverlayInput{K::CloseAsked, {}};
                if (e.xclient.window == root_ && e.xclient.message_type == manager_ &&
                    static_cast<Atom>(e.xclient.data.l[1]) == xsettings_selection_) {
                    watch_settings();
                    return OverlayInput{K::SettingsChanged, {}};
                }
                return std::nullopt;
            case DestroyNotify:
                if (e.xdestroywindow.window == win_) return OverlayInput{K::Destroyed, {}};
                if (settings_owner_ && e.xdestroywindow.window == settings_owner_) {
                    watch_settings();
                    return OverlayInput{K::SettingsChanged, {}};
                }
                return std::nullopt;
            case PropertyNotify:
                if (e.xproperty.window == root_ && e.xproperty.atom == XA_RESOURCE_MANAGER) {
                    const std::uint32_t dpi = read_xft_dpi(dpy_);
                    if (dpi == dpi_) return std::nullopt;
                    dpi_ = dpi;
                    monitors_.reset();
                    return OverlayInput{K::DpiChanged, {}};
                }
                if (e.xproperty.window == root_ && e.xproperty.atom == work_area_) {
                    monitors_.reset();
                    return std::nullopt;
                }
                if (settings_owner_ && e.xproperty.window == settings_owner_ && e.xproperty.atom == xsettings_) {
                    watch_settings();
                    return OverlayInput{K::SettingsChanged, {}};
                }
                return std::nullopt;
            default: return std::nullopt;
        }
    }

    // Whether a top-level window (or the client window inside a window
    // manager's frame) asks to be kept above the others.
    bool kept_above(Window w) {
        auto above = [&](Window x) {
            auto p = read_property(dpy_, x, wm_state_, XA_ATOM);
            return p && std::ranges::find(p->longs, static_cast<long>(wm_state_above_)) != p->longs.end();
        };
        if (above(w)) return true;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(dpy_, w, &root, &parent, &children, &count)) return false;
        bool found = false;
        for (unsigned i = 0; i < count && !found; ++i) found = above(children[i]);
        if (children) XFree(children);
        return found;
    }

    static std::optional<PixelRect> viewable_rect(Display* dpy, Window w) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) return std::nullopt;
        return PixelRect{a.x, a.y, a.x + a.width, a.y + a.height};
    }

    // Windows keeps topmost windows in a band above all others, where the
    // one shown last lies on top: the client's history panel, topmost too,
    // rests over the caption's transparent margin. So a window over the
    // caption sends it back on top unless it is kept above itself and leaves
    // part of the caption uncovered; one that covers all of it (a setup
    // mask) still goes below, so the caption stays in sight while it is set up.
    bool covered_by_others() {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(dpy_, root_, &root, &parent, &children, &count)) return false;
        const std::vector<Window> order(children, children + count);
        if (children) XFree(children);
        auto self = std::ranges::find(order, win_);
        if (self == order.end()) return false;
        const auto ours = viewable_rect(dpy_, win_);
        if (!ours) return false;
        for (auto it = std::next(self); it != order.end(); ++it) {
            const auto theirs = viewable_rect(dpy_, *it);
            if (!theirs) continue;
            const PixelRect overlap{std::max(ours->left, theirs->left), std::max(ours->top, theirs->top),
                                    std::min(ours->right, theirs->right), std::min(ours->bottom, theirs->bottom)};
            if (overlap.right <= overlap.left || overlap.bottom <= overlap.top) continue;
            const bool covers_all = overlap == *ours;
            if (!kept_above(*it) || covers_all) return true;
        }
        return false;
    }

    // The overlay is the topmost window: raised again, without taking the
    // focus, when another top-level window is mapped or restacked over it.
    // Another program that does the same would take turns with us forever,
    // so the raises are rationed to a few per second.
    void stay_on_top() {
        if (!shown_) return;
        if (!covered_by_others()) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - raise_window_start_ > std::chrono::seconds(1)) {
            raise_window_start_ = now;
            raises_in_window_ = 0;
        }
        if (++raises_in_window_ > kMaxRaisesPerSecond) return;
        XRaiseWindow(dpy_, win_);
        XFlush(dpy_);
    }

    // Every new layout asks for the work area: the answer is kept until the
    // root's work area, the screens or the DPI are said to change, so it
    // costs no round trips to X in between.
    const std::vector<OverlayMonitor>& monitors() const {
        if (!monitors_) monitors_ = read_monitors();
        return *monitors_;
    }
    std::vector<OverlayMonitor> read_monitors() const {
        std::vector<OverlayMonitor> out;
        PixelRect work{};
        bool have_work = false;
        if (auto p = read_property(dpy_, root_, work_area_, XA_CARDINAL);
            p && p->longs.size() >= 4) {
            const auto& v = p->longs;
            work = {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[0] + v[2]),
                    static_cast<int>(v[1] + v[3])};
            have_work = true;
        }
        int n = 0;
        XRRMonitorInfo* info = XRRGetMonitors(dpy_, root_, True, &n);
        for (int i = 0; i < n; ++i) {
            const PixelRect area{info[i].x, info[i].y, info[i].x + info[i].width, info[i].y + info[i].height};
            OverlayMonitor m{area, have_work ? intersect(area, work) : area, dpi_};
            if (info[i].primary)
                out.insert(out.begin(), m);
            else
                out.push_back(m);
        }
        if (info) XRRFreeMonitors(info);
        if (out.empty()) {
            const PixelRect screen{0, 0, DisplayWidth(dpy_, DefaultScreen(dpy_)),
                                   DisplayHeight(dpy_, DefaultScreen(dpy_))};
            out.push_back({screen, have_work ? intersect(screen, work) : screen, dpi_});
        }
        return out;
    }

    Display* dpy_;
    Window win_;
    Window root_ = 0;
    Colormap colormap_;
    Visual* visual_;
    GC gc_;
    std::shared_ptr<UniqueFd> wake_;
    Atom wm_protocols_ = None, delete_window_ = None, fixed_canvas_ = None, blur_behind_ = None;
    Atom xsettings_selection_ = None, xsettings_ = None, manager_ = None;
    Atom wm_state_ = None, wm_state_above_ = None, work_area_ = None;
    mutable std::optional<std::vector<OverlayMonitor>> monitors_;
    Window settings_owner_ = 0;
    int shm_completion_ = -1;
    int rr_event_ = -1;
    std::shared_ptr<SharedPixels> shm_;  // the pictures copied for sending
    std::shared_ptr<SharedPixels> frame_pixels_;  // those of the last frame canvas made
    std::vector<std::weak_ptr<SharedPixels>> shared_made_;
    bool shm_outstanding_ = false;
    // The last wait found nothing to read before and while it slept.
    bool quiet_ = false;
    // The next request's number when Xlib last read the socket to its end.
    std::optional<unsigned long> drained_at_;
    bool outstanding_frame_ = false;  // the put in flight reads a frame canvas
    unsigned shm_rows_ = 0;  // of the picture the copy's shared image holds
    PixelRect rect_{0, 0, 1, 1};
    PixelSize region_{1, 1};
    bool click_through_ = true;
    bool grabbed_ = false;
    bool shown_ = false;
    static constexpr int kMaxRaisesPerSecond = 20;
    std::chrono::steady_clock::time_point raise_window_start_{};
    int raises_in_window_ = 0;
    PointerCursor cursor_ = PointerCursor::Arrow;
    std::vector<std::pair<PointerCursor, Cursor>> cursors_;
    std::uint32_t dpi_ = 96;
    bool animations_ = true;
};

}  // namespace

tsr::Result<std::unique_ptr<OverlayDisplay>> open_overlay_display() {
    static std::once_flag threads;
    std::call_once(threads, [] { XInitThreads(); });
    // Set on every open: another toolkit in the process (GDK) replaces it
    // with one that ends the process.
    XSetIOErrorHandler(record_io_error);
    g_connection_lost = false;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::unexpected(x_failure("打开 X 显示失败", 0));
    XSetIOErrorExitHandler(dpy, keep_running_after_io_error, nullptr);
    XSetErrorHandler(record_x_error);
    g_last_x_error = 0;
    auto fail = [&](std::string_view step, int code) {
        XCloseDisplay(dpy);
        return std::unexpected(x_failure(step, code));
    };
    const int screen = DefaultScreen(dpy);
    XVisualInfo vinfo{};
    if (!XMatchVisualInfo(dpy, screen, 32, TrueColor, &vinfo)) return fail("找不到 32 位透明窗口格式", 0);
    const Window root = RootWindow(dpy, screen);
    const Colormap colormap = XCreateColormap(dpy, root, vinfo.visual, AllocNone);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.colormap = colormap;
    attrs.border_pixel = 0;
    attrs.background_pixmap = None;
    attrs.event_mask = StructureNotifyMask | ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                       EnterWindowMask | LeaveWindowMask;
    const Window win = XCreateWindow(dpy, root, 0, 0, 1, 1, 0, 32, InputOutput, vinfo.visual,
                                     CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixmap | CWEventMask,
                                     &attrs);
    XSync(dpy, False);
    if (g_last_x_error) return fail("创建字幕窗口失败", g_last_x_error);
    XClassHint hint{const_cast<char*>("tessarin-subtitle"), const_cast<char*>(kOverlayWindowClass.data())};
    XSetClassHint(dpy, win, &hint);
    const std::string title(kOverlayWindowTitle);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XChangeProperty(dpy, win, XA_WM_NAME, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    // Never takes the keyboard focus.
    XWMHints wm{};
    wm.flags = InputHint;
    wm.input = False;
    XSetWMHints(dpy, win, &wm);
    Atom delete_window = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(dpy, win, &delete_window, 1);
    const GC gc = XCreateGC(dpy, win, 0, nullptr);
    XSync(dpy, False);
    if (g_last_x_error) {
        XFreeGC(dpy, gc);
        return fail("设置字幕窗口属性失败", g_last_x_error);
    }
    auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!*wake) {
        const int error = errno;
        XFreeGC(dpy, gc);
        XCloseDisplay(dpy);
        return std::unexpected("创建字幕窗口的唤醒事件失败：" + errno_failure_text(error));
    }
    auto display = std::make_unique<X11OverlayDisplay>(dpy, win, colormap, vinfo.visual, gc, std::move(wake));
    // Click-through from the start: the overlay takes no click until unlocked.
    TSR_TRY(display->set_click_through(true));
    return display;
}

}  // namespace tsr::platform
