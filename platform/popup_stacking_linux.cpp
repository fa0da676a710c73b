// Popups over a full-screen game. A window manager keeps a focused window
// that fills its monitor in a layer above every "keep above" window, so the
// panels around the caption would open behind the game; as override-redirect
// windows they are stacked by nobody but us, and, like the caption's own
// overlay, they go back on top when another program's window is mapped or
// restacked over them. All of it runs on the GTK thread.
#include "platform/popup_stacking_linux.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace tsr::platform {

namespace {

// Two programs that both raise themselves over each other would take turns
// forever: the raises are rationed.
constexpr int kMaxRaisesPerSecond = 20;

struct Kept {
    GtkWidget* window = nullptr;
    std::chrono::steady_clock::time_point second_start{};
    int raises = 0;
};

std::vector<Kept>& kept() {
    static std::vector<Kept> windows;
    return windows;
}

guint g_pending_check = 0;

bool is_kept(Window w) {
    return std::ranges::any_of(kept(), [w](const Kept& k) {
        GdkWindow* gw = gtk_widget_get_window(k.window);
        return gw && GDK_WINDOW_XID(gw) == w;
    });
}

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
};

std::optional<Rect> viewable_rect(Display* dpy, Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) return std::nullopt;
    return Rect{a.x, a.y, a.x + a.width, a.y + a.height};
}

// Whether a window of another program lies over part of `self`. One that
// lies wholly inside it (the caption over a full-screen setup mask) may stay
// in front: the caption keeps itself over such a mask.
bool covered(Display* dpy, Window self) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return false;
    const std::vector<Window> order(children, children + count);  // bottom to top
    if (children) XFree(children);
    auto at = std::ranges::find(order, self);
    if (at == order.end()) return false;
    const auto ours = viewable_rect(dpy, self);
    if (!ours) return false;
    for (auto it = std::next(at); it != order.end(); ++it) {
        if (is_kept(*it)) continue;
        const auto theirs = viewable_rect(dpy, *it);
        if (!theirs) continue;
        const Rect overlap{std::max(ours->left, theirs->left), std::max(ours->top, theirs->top),
                           std::min(ours->right, theirs->right), std::min(ours->bottom, theirs->bottom)};
        if (overlap.right <= overlap.left || overlap.bottom <= overlap.top) continue;
        const bool inside = overlap.left == theirs->left && overlap.top == theirs->top &&
                            overlap.right == theirs->right && overlap.bottom == theirs->bottom;
        if (!inside) return true;
    }
    return false;
}

gboolean check_stacking(gpointer) {
    g_pending_check = 0;
    const auto now = std::chrono::steady_clock::now();
    for (Kept& k : kept()) {
        GdkWindow* gw = gtk_widget_get_window(k.window);
        if (!gw || !gtk_widget_get_mapped(k.window)) continue;
        GdkDisplay* display = gdk_window_get_display(gw);
        Display* dpy = GDK_DISPLAY_XDISPLAY(display);
        // Windows of others come and go meanwhile: their errors are no failure of ours.
        gdk_x11_display_error_trap_push(display);
        const bool raise = covered(dpy, GDK_WINDOW_XID(gw));
        gdk_x11_display_error_trap_pop_ignored(display);
        if (!raise) continue;
        if (now - k.second_start > std::chrono::seconds(1)) {
            k.second_start = now;
            k.raises = 0;
        }
        if (++k.raises > kMaxRaisesPerSecond) continue;
        gdk_window_raise(gw);
    }
    return G_SOURCE_REMOVE;
}

void schedule_check() {
    if (g_pending_check == 0) g_pending_check = g_idle_add(&check_stacking, nullptr);
}

GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer) {
    const XEvent* e = static_cast<const XEvent*>(native);
    if (e->type == MapNotify || e->type == ConfigureNotify) schedule_check();
    return GDK_FILTER_CONTINUE;
}

// The caption's overlay leaves a window in front of it when the window asks
// to be kept above; no window manager writes that state for a popup.
gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer) {
    GdkWindow* gw = gtk_widget_get_window(widget);
    if (!gw) return FALSE;
    GdkDisplay* display = gdk_window_get_display(gw);
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    Atom above = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE_ABOVE");
    XChangeProperty(dpy, GDK_WINDOW_XID(gw), gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE"), XA_ATOM,
                    32, PropModeReplace, reinterpret_cast<unsigned char*>(&above), 1);
    schedule_check();
    return FALSE;
}

void on_destroy(GtkWidget* widget, gpointer) {
    std::erase_if(kept(), [widget](const Kept& k) { return k.window == widget; });
}

}  // namespace

void keep_popup_on_top(GtkWidget* window) {
    static bool watching = false;
    if (!watching) {
        GdkWindow* root = gdk_get_default_root_window();
        gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
        gdk_window_add_filter(root, &on_root_event, nullptr);
        watching = true;
    }
    kept().push_back(Kept{window});
    g_signal_connect(window, "map-event", G_CALLBACK(&on_map), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(&on_destroy), nullptr);
}

}  // namespace tsr::platform
