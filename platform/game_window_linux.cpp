// The game window on X11: the window manager's active window, its program
// from /proc, its frame from _NET_FRAME_EXTENTS, its monitor from XRandR and
// its pixels through XGetImage (shared memory when the server offers it),
// from the composite pixmap when the window is redirected.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <mutex>

#include "common/result.hpp"
#include "platform/game_window.hpp"

namespace tsr::platform {

namespace {

// Xlib runs the handler on the thread that reads the error, which inside an ErrorScope is the
// thread waiting in XSync, so a copy for each thread is enough.
thread_local int g_x_error = 0;
// Xlib ignores the returned value. What matters is that the handler returns, since Xlib's default
// one ends the process.
int note_x_error(Display*, XErrorEvent* e) {
    g_x_error = e->error_code;
    return 0;
}

// Errors of windows that vanish while they are read are noted, not fatal.
// The handler is the process's, so it is swapped in only around one call.
class ErrorScope {
  public:
    // The mutex is taken before the swap, so two scopes cannot save each other's handler as the
    // previous one. It is not recursive: a second scope on the same thread would deadlock, so a
    // caller closes its scope before calling a helper that opens another.
    explicit ErrorScope(Display* d) : d_(d), lock_(mu()) {
        // Errors arrive later than the requests that cause them, so this sync hands the earlier
        // ones to the former handler before the code is reset.
        XSync(d_, False);
        g_x_error = 0;
        previous_ = XSetErrorHandler(note_x_error);
    }
    ~ErrorScope() {
        // Errors still on their way must reach note_x_error, so the sync comes before the old
        // handler goes back. The lock is released after this body, with the members.
        XSync(d_, False);
        XSetErrorHandler(previous_);
    }
    bool failed() {
        // Without this round trip a request that is only queued would look like a success.
        XSync(d_, False);
        return g_x_error != 0;
    }

  private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    Display* d_;
    std::lock_guard<std::mutex> lock_;
    int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

// Owns the buffer Xlib allocates for a property. A copy would free it twice, so it is passed by
// reference.
struct Property {
    unsigned char* data = nullptr;
    unsigned long count = 0;
    int format = 0;
    Atom type = None;
    ~Property() {
        if (data) XFree(data);
    }
    // Xlib hands out format 32 items as C longs, eight bytes each on 64-bit Linux, so check the
    // format before reading through this.
    const long* longs() const { return reinterpret_cast<const long*>(data); }
};

// The limit max counts 32-bit units, not bytes. A missing property gives false, but one of another
// type can succeed with no items, so callers check format and count too.
bool read_property(Display* d, Window w, Atom name, Atom type, long max, Property& out) {
    unsigned long after = 0;
    return XGetWindowProperty(d, w, name, 0, max, False, type, &out.type, &out.format, &out.count, &after,
                              &out.data) == Success &&
           out.data != nullptr;
}

std::optional<std::string> read_link(const std::string& path) {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    // readlink adds no terminator and cuts a long target silently. A result that fills the buffer
    // may be cut, so 4095 bytes is the longest accepted.
    if (n <= 0 || std::size_t(n) >= buf.size()) return std::nullopt;
    buf.resize(std::size_t(n));
    return buf;
}

std::optional<std::string> first_argument(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string arg;
    // The arguments are separated by NUL bytes, so reading up to the first one gives argv[0].
    if (!in || !std::getline(in, arg, '\0') || arg.empty()) return std::nullopt;
    return arg;
}

// A mask's shift and width, to widen each channel to eight bits.
struct Channel {
    int shift = 0;
    int bits = 0;
    // The red mask 0xF800 has 11 clear bits below five set ones, giving shift 11 and bits 5. An
    // empty mask leaves both at 0, and of() then returns 0.
    explicit Channel(unsigned long mask) {
        if (!mask) return;
        shift = std::countr_zero(mask);
        bits = std::popcount(mask);
    }
    std::uint8_t of(unsigned long pixel) const {
        if (bits == 0) return 0;
        const unsigned long v = (pixel >> shift) & ((1ul << bits) - 1);
        if (bits >= 8) return std::uint8_t(v >> (bits - 8));
        // Scales to the full range with rounding: of five bits, 31 gives (7905 + 15) / 31 = 255
        // and 16 gives (4080 + 15) / 31 = 132. A plain left shift would leave 31 at 248.
        return std::uint8_t((v * 255 + ((1ul << bits) - 1) / 2) / ((1ul << bits) - 1));
    }
};

std::vector<std::uint8_t> to_rgb(XImage* image, int width, int height) {
    const Channel r(image->red_mask), g(image->green_mask), b(image->blue_mask);
    std::vector<std::uint8_t> out;
    out.reserve(std::size_t(width) * std::size_t(height) * 3);
    // This layout is read straight from memory; others go through XGetPixel, which sorts out depth
    // and byte order at the cost of a call for each pixel.
    const bool plain32 = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
    for (int y = 0; y < height; ++y) {
        // Rows may end in padding, so a row's start comes from bytes_per_line and not from the
        // width.
        const auto* row = reinterpret_cast<const std::uint8_t*>(image->data) + std::size_t(y) * image->bytes_per_line;
        for (int x = 0; x < width; ++x) {
            unsigned long p;
            if (plain32) {
                std::uint32_t v;
                std::memcpy(&v, row + std::size_t(x) * 4, 4);
                p = v;
            } else {
                p = XGetPixel(image, x, y);
            }
            out.push_back(r.of(p));
            out.push_back(g.of(p));
            out.push_back(b.of(p));
        }
    }
    return out;
}

// Owns the display connection and closes it at the end. Public methods take mu_ first and
// ErrorScope's process-wide mutex second. The private helpers expect mu_ to be held already and
// must not call a public method, since mu_ is not recursive.
class X11GameWindows final : public GameWindows {
  public:
    explicit X11GameWindows(Display* d) : d_(d) {
        root_ = DefaultRootWindow(d_);
        // False makes the server create an atom it does not know yet, so the ids stay usable if a
        // window manager starts later.
        active_ = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
        state_ = XInternAtom(d_, "_NET_WM_STATE", False);
        hidden_ = XInternAtom(d_, "_NET_WM_STATE_HIDDEN", False);
        wm_state_ = XInternAtom(d_, "WM_STATE", False);
        pid_ = XInternAtom(d_, "_NET_WM_PID", False);
        extents_ = XInternAtom(d_, "_NET_FRAME_EXTENTS", False);
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        // Naming a window's pixmap came with Composite 0.2, so an older version counts as having
        // none.
        composite_ = XCompositeQueryExtension(d_, &event_base, &error_base) &&
                     XCompositeQueryVersion(d_, &major, &minor) && (major > 0 || minor >= 2);
        shm_ = XShmQueryExtension(d_);
    }
    ~X11GameWindows() override { XCloseDisplay(d_); }

    std::optional<GameWindowId> foreground_window() override {
        std::lock_guard lock(mu_);
        ErrorScope errors(d_);
        Property p;
        if (!read_property(d_, root_, active_, XA_WINDOW, 1, p) || p.format != 32 || p.count != 1) return std::nullopt;
        const Window w = Window(p.longs()[0]);
        // The window manager stores None here while no window is active.
        if (w == None) return std::nullopt;
        return GameWindowId(w);
    }

    // Looks for the hidden state among the window manager's state atoms, then falls back to the
    // older WM_STATE property, whose first item is the state. A window with neither, or one that
    // has vanished, counts as not minimised.
    bool is_minimised(GameWindowId window) override {
        std::lock_guard lock(mu_);
        ErrorScope errors(d_);
        const Window w = Window(window);
        Property s;
        if (read_property(d_, w, state_, XA_ATOM, 64, s) && s.format == 32) {
            for (unsigned long i = 0; i < s.count; ++i)
                if (Atom(s.longs()[i]) == hidden_) return true;
        }
        Property ws;
        if (read_property(d_, w, wm_state_, wm_state_, 2, ws) && ws.format == 32 && ws.count >= 1)
            return ws.longs()[0] == IconicState;
        return false;
    }

    bool is_visible(GameWindowId window) override {
        std::lock_guard lock(mu_);
        ErrorScope errors(d_);
        XWindowAttributes a{};
        return XGetWindowAttributes(d_, Window(window), &a) && !errors.failed() && a.map_state == IsViewable;
    }

    tsr::Result<std::string> image_name(GameWindowId window) override {
        long pid = 0;
        {
            // The block ends both locks before /proc is read, so slow file access does not hold up
            // other X calls.
            std::lock_guard lock(mu_);
            ErrorScope errors(d_);
            Property p;
            if (!read_property(d_, Window(window), pid_, XA_CARDINAL, 1, p) || p.format != 32 || p.count != 1)
                return std::unexpected(std::string("the window names no process"));
            pid = p.longs()[0];
        }
        if (pid <= 0) return std::unexpected(std::string("the window names no process"));
        auto exe = read_link("/proc/" + std::to_string(pid) + "/exe");
        if (!exe) return std::unexpected(std::string("the process's image cannot be read"));
        const std::string_view name = last_path_part(*exe);
        // Under a loader, exe names the loader itself, so the program comes from its first
        // argument: for wine64-preloader started with C:\Games\a.exe the answer is a.exe.
        if (!is_windows_loader_name(name)) return std::string(name);
        auto arg = first_argument(pid);
        if (!arg) return std::unexpected(std::string("the loaded program's name cannot be read"));
        return std::string(last_path_part(*arg));
    }

    tsr::Result<PixelSize> client_size(GameWindowId window) override {
        std::lock_guard lock(mu_);
        return size_of(Window(window));
    }

    tsr::Result<PixelRect> window_rect(GameWindowId window) override {
        std::lock_guard lock(mu_);
        return frame_of(Window(window));
    }

    tsr::Result<PixelRect> monitor_rect(GameWindowId window) override {
        std::lock_guard lock(mu_);
        auto frame = TSR_TRY(frame_of(Window(window)));
        std::vector<PixelRect> monitors;
        int count = 0, event_base = 0, error_base = 0;
        XRRMonitorInfo* info =
            XRRQueryExtension(d_, &event_base, &error_base) ? XRRGetMonitors(d_, root_, True, &count) : nullptr;
        // Right and bottom are exclusive edges: a monitor at x 1920 that is 2560 wide ends at
        // 4480. Without RandR the list stays empty and the lookup below fails.
        for (int i = 0; info && i < count; ++i)
            monitors.push_back({info[i].x, info[i].y, info[i].x + info[i].width, info[i].y + info[i].height});
        if (info) XRRFreeMonitors(info);
        auto index = monitor_for_rect(monitors, frame);
        if (!index) return std::unexpected(std::string("no monitor on the display"));
        return monitors[*index];
    }

    tsr::Result<PixelSize> capture_size(GameWindowId window) override {
        std::lock_guard lock(mu_);
        return size_of(Window(window));
    }

    tsr::Result<WindowGrab> grab(GameWindowId window, PixelRect area) override {
        std::lock_guard lock(mu_);
        const Window w = Window(window);
        if (area.width() <= 0 || area.height() <= 0) return std::unexpected(std::string("empty capture area"));
        // A redirected window's own pixmap holds its pixels even when a
        // compositor draws something else over it.
        Pixmap pixmap = None;
        if (composite_) {
            ErrorScope errors(d_);
            pixmap = XCompositeNameWindowPixmap(d_, w);
            if (errors.failed()) pixmap = None;  // not redirected
        }
        const Drawable source = pixmap != None ? pixmap : w;
        tsr::Result<std::vector<std::uint8_t>> rgb = shm_ ? grab_shared(source, w, area) : grab_plain(source, area);
        // The extension can be offered by a server that cannot attach our memory, such as a remote
        // one, so a failed shared grab is tried again over the connection.
        if (!rgb && shm_) rgb = grab_plain(source, area);
        // Freed before the result is checked, so a failed grab gives the pixmap back too.
        if (pixmap != None) XFreePixmap(d_, pixmap);
        TSR_CHECK(rgb);
        // Read after the pixels, so a resize since the caller chose the area shows in the returned
        // size.
        auto now = TSR_TRY(size_of(w));
        return WindowGrab{now, std::move(*rgb)};
    }

  private:
    tsr::Result<PixelSize> size_of(Window w) {
        ErrorScope errors(d_);
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d_, w, &a) || errors.failed())
            return std::unexpected(std::string("the window's size cannot be read"));
        return PixelSize{a.width, a.height};
    }

    tsr::Result<PixelRect> frame_of(Window w) {
        ErrorScope errors(d_);
        XWindowAttributes a{};
        int x = 0, y = 0;
        Window child = None;
        // The attributes' own x and y are relative to the parent, often the window manager's
        // frame, so the client's origin is translated to the root instead.
        if (!XGetWindowAttributes(d_, w, &a) || !XTranslateCoordinates(d_, w, root_, 0, 0, &x, &y, &child) ||
            errors.failed())
            return std::unexpected(std::string("the window's position cannot be read"));
        long left = 0, right = 0, top = 0, bottom = 0;
        Property e;
        // The extents come in the order left, right, top, bottom. A window without them keeps
        // zeros, and its frame is then its client area.
        if (read_property(d_, w, extents_, XA_CARDINAL, 4, e) && e.format == 32 && e.count == 4) {
            left = e.longs()[0], right = e.longs()[1], top = e.longs()[2], bottom = e.longs()[3];
        }
        // A client of 800x600 at (100, 130) with extents 2, 2, 30, 2 gives the rectangle 98, 100,
        // 902, 732.
        return PixelRect{int(x - left), int(y - top), int(x + a.width + right), int(y + a.height + bottom)};
    }

    tsr::Result<std::vector<std::uint8_t>> grab_plain(Drawable source, PixelRect area) {
        ErrorScope errors(d_);
        XImage* image = XGetImage(d_, source, area.left, area.top, unsigned(area.width()), unsigned(area.height()),
                                  AllPlanes, ZPixmap);
        // An area reaching outside the drawable is answered with an X error, which ends here as a
        // failed grab.
        if (!image || errors.failed()) {
            if (image) XDestroyImage(image);
            return std::unexpected(std::string("the window's pixels cannot be read"));
        }
        auto rgb = to_rgb(image, area.width(), area.height());
        XDestroyImage(image);
        return rgb;
    }

    // The window's visual and depth also describe its composite pixmap.
    tsr::Result<std::vector<std::uint8_t>> grab_shared(Drawable source, Window w, PixelRect area) {
        XWindowAttributes a{};
        {
            ErrorScope errors(d_);
            if (!XGetWindowAttributes(d_, w, &a) || errors.failed())
                return std::unexpected(std::string("the window's visual cannot be read"));
        }
        // The image keeps a pointer to info, so info must outlive it.
        XShmSegmentInfo info{};
        XImage* image = XShmCreateImage(d_, a.visual, unsigned(a.depth), ZPixmap, nullptr, &info,
                                        unsigned(area.width()), unsigned(area.height()));
        if (!image) return std::unexpected(std::string("no shared image"));
        info.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
        if (info.shmid < 0) {
            XDestroyImage(image);
            return std::unexpected(std::string("no shared memory"));
        }
        info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
        // Marked for removal at once, so the kernel frees it after the last detach even if the
        // process dies. Linux still lets the server attach by id while we are attached.
        shmctl(info.shmid, IPC_RMID, nullptr);
        // shmat reports failure as -1, not as null.
        if (info.shmaddr == reinterpret_cast<char*>(-1)) {
            // The pixels are not heap memory of the image's, so it is parted from them before it
            // is destroyed.
            image->data = nullptr;
            XDestroyImage(image);
            return std::unexpected(std::string("no shared memory"));
        }
        info.readOnly = False;
        tsr::Result<std::vector<std::uint8_t>> out = std::unexpected(std::string("shared grab failed"));
        {
            ErrorScope errors(d_);
            const bool attached = XShmAttach(d_, &info);
            const bool got = attached && XShmGetImage(d_, source, image, area.left, area.top, AllPlanes);
            if (!errors.failed() && got) out = to_rgb(image, area.width(), area.height());
            // Detached inside the scope, because after a refused attach this raises an error as
            // well. The scope's last sync also lets the server finish before our own mapping goes.
            if (attached) XShmDetach(d_, &info);
        }
        shmdt(info.shmaddr);
        image->data = nullptr;
        XDestroyImage(image);
        return out;
    }

    std::mutex mu_;
    Display* d_;
    Window root_ = None;
    Atom active_ = None, state_ = None, hidden_ = None, wm_state_ = None, pid_ = None, extents_ = None;
    bool composite_ = false;
    bool shm_ = false;
};

}  // namespace

// A null name makes Xlib use the DISPLAY variable. The returned object takes over the connection.
tsr::Result<std::unique_ptr<GameWindows>> open_x11_game_windows(const char* display_name) {
    Display* d = XOpenDisplay(display_name);
    if (!d) return std::unexpected(std::string("no X display"));
    return std::make_unique<X11GameWindows>(d);
}

}  // namespace tsr::platform
