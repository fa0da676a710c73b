/*
 * Presses a key through XTEST and records when the pixels of the watched windows change, both
 * stamped with monotonic_ns() so the times can be compared. KeyPresser and OverlayWatcher each
 * open their own display connection. The watcher's thread turns damage events into a rising list
 * of change times under mu_, and first_change_after() searches that list from the caller's thread.
 */
#include "bench/latency/display_rig.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>

#include "bench/latency/sound_rig.hpp"
#include "common/result.hpp"

namespace tsr::bench {

namespace {

// A window that went away between two calls is no failure of the bench.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

Display* display(void* p) { return static_cast<Display*>(p); }

// Hashes a window's size and pixels, so a repaint with the same picture can be told from a real
// change. A window that is gone, not viewable or unreadable gives 0; once it shows a picture, the
// hash differs and its next damage counts as a change.
std::uint64_t picture_hash(Display* dpy, Window w) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(dpy, w, &attrs) || attrs.map_state != IsViewable) return 0;
    XImage* image = XGetImage(dpy, w, 0, 0, unsigned(attrs.width), unsigned(attrs.height), AllPlanes, ZPixmap);
    if (!image) return 0;
    std::uint64_t h = 1469598103934665603ull ^ (std::uint64_t(attrs.width) << 32 | std::uint64_t(attrs.height));
    const auto* bytes = reinterpret_cast<const unsigned char*>(image->data);
    const std::size_t n = std::size_t(image->bytes_per_line) * std::size_t(image->height);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    XDestroyImage(image);
    return h;
}

}  // namespace

tsr::Result<std::unique_ptr<KeyPresser>> KeyPresser::open(const char* keysym) {
    // Must come before other Xlib calls, since the watcher uses Xlib from its own thread.
    XInitThreads();
    std::unique_ptr<KeyPresser> k(new KeyPresser());
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::unexpected(std::string("no X display"));
    k->dpy_ = dpy;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event, &error, &major, &minor))
        return std::unexpected(std::string("the display has no XTEST"));
    k->keycode_ = XKeysymToKeycode(dpy, XStringToKeysym(keysym));
    if (!k->keycode_) return std::unexpected(std::string("no key for ") + keysym);
    return k;
}

KeyPresser::~KeyPresser() {
    if (dpy_) XCloseDisplay(display(dpy_));
}

std::int64_t KeyPresser::send(bool down) {
    XTestFakeKeyEvent(display(dpy_), keycode_, down ? True : False, CurrentTime);
    // Waits until the server has handled the fake event, so the returned time is not merely when
    // the request was queued.
    XSync(display(dpy_), False);
    return monotonic_ns();
}

std::int64_t KeyPresser::press() { return send(true); }
std::int64_t KeyPresser::release() { return send(false); }

tsr::Result<std::unique_ptr<OverlayWatcher>> OverlayWatcher::start(std::string window_class) {
    XInitThreads();
    std::unique_ptr<OverlayWatcher> w(new OverlayWatcher());
    w->class_ = std::move(window_class);
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::unexpected(std::string("no X display"));
    w->dpy_ = dpy;
    int event = 0, error = 0;
    if (!XDamageQueryExtension(dpy, &event, &error)) return std::unexpected(std::string("the display has no DAMAGE"));
    if (::pipe(w->wake_) != 0) return std::unexpected(std::string("pipe failed"));
    // The handler is process-wide and replaces Xlib's default one, which would exit the program
    // when a watched window vanishes mid-call.
    XSetErrorHandler(ignore_x_errors);
    // The thread holds a plain pointer to the heap object, which stays put when the unique_ptr is
    // returned; the destructor joins before the object goes.
    w->thread_ = std::thread([p = w.get()] { p->run(); });
    return w;
}

// The byte in the pipe ends the thread's poll. The join must come before the pipe and display are
// closed, because run() uses both.
OverlayWatcher::~OverlayWatcher() {
    if (thread_.joinable()) {
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
    }
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
    if (dpy_) XCloseDisplay(display(dpy_));
}

void OverlayWatcher::run() {
    Display* dpy = display(dpy_);
    int damage_event = 0, damage_error = 0;
    XDamageQueryExtension(dpy, &damage_event, &damage_error);
    struct Watched {
        Damage damage;
        std::uint64_t hash;
    };
    std::map<Window, Watched> watched;
    // Adds top-level windows of the wanted class that are not watched yet. Entries are not
    // removed, so watching_ stays true once one window was found.
    auto rescan = [&] {
        Window root_back = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_back, &parent, &children, &count)) return;
        for (unsigned i = 0; i < count; ++i) {
            const Window w = children[i];
            if (watched.contains(w)) continue;
            XClassHint hint{};
            if (!XGetClassHint(dpy, w, &hint)) continue;
            const bool ours = hint.res_class && class_ == hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
            if (!ours) continue;
            // The starting hash makes a first damage event count only if the picture differs from
            // the one found here.
            watched[w] = Watched{XDamageCreate(dpy, w, XDamageReportNonEmpty), picture_hash(dpy, w)};
        }
        if (children) XFree(children);
        XSync(dpy, False);
        watching_.store(!watched.empty());
    };
    rescan();
    std::int64_t last_scan = monotonic_ns();
    for (;;) {
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type != damage_event + XDamageNotify) continue;
            // Stamped before the picture is fetched and hashed, so that cost does not enter the
            // measured time.
            const std::int64_t at = monotonic_ns();
            const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(ev);
            auto it = watched.find(notify.drawable);
            if (it == watched.end()) continue;
            // With the non-empty report level, a new event comes only after the damage was
            // cleared. Clearing before hashing means that drawing during the fetch raises another
            // event instead of being lost.
            XDamageSubtract(dpy, it->second.damage, None, None);
            const std::uint64_t h = picture_hash(dpy, notify.drawable);
            if (h != it->second.hash) {
                it->second.hash = h;
                std::lock_guard lock(mu_);
                changes_.push_back(at);
            }
        }
        // The queue is drained first because events Xlib has already read from the socket would
        // not wake this poll. The 100 ms timeout keeps the rescan for new windows going when
        // nothing is drawn.
        pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        ::poll(fds, 2, 100);
        if (fds[1].revents) return;
        if (monotonic_ns() - last_scan > 200'000'000) {
            rescan();
            last_scan = monotonic_ns();
        }
    }
}

// Finds the first change at or after `from`; binary search works because one thread appends rising
// times. `quiet` tells whether the change before it lies more than quiet_ns back. With `from` at
// 1000 and quiet_ns 200, changes at 850 and 1040 give 1040 and not quiet, since 850 is not below
// 800; with 790 in place of 850 it is quiet.
std::optional<OverlayWatcher::Change> OverlayWatcher::first_change_after(std::int64_t from,
                                                                        std::int64_t quiet_ns) const {
    std::lock_guard lock(mu_);
    auto it = std::lower_bound(changes_.begin(), changes_.end(), from);
    if (it == changes_.end()) return std::nullopt;
    const bool quiet = it == changes_.begin() || *(it - 1) < from - quiet_ns;
    return Change{*it, quiet};
}

}  // namespace tsr::bench
