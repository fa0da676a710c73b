// Test helper: a top-level X window that names its process (_NET_WM_PID) and
// paints tiles whose colour follows their position, so a picture of any part
// of it can be checked. Prints the window id and "ready" once it is mapped
// and painted, then repaints on every exposure until it is killed.
// With "activate" it also names itself the active window, as a window
// manager would for the window in front. With "borderless" it asks a window
// manager for no decorations and takes the keyboard focus once mapped: a
// game in the borderless full-screen mode players use, in front.
//   tsr-game-window WIDTH HEIGHT [activate|borderless]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kTile = 90;

unsigned long tile_colour(int x, int y) {
    const unsigned long r = 30 + (x / kTile) * 37 % 200, g = 20 + (y / kTile) * 29 % 200, b = 160;
    return r << 16 | g << 8 | b;
}

void paint(Display* d, Window w, GC gc, int width, int height) {
    for (int y = 0; y < height; y += kTile)
        for (int x = 0; x < width; x += kTile) {
            XSetForeground(d, gc, tile_colour(x, y));
            XFillRectangle(d, w, gc, x, y, kTile, kTile);
        }
    XSync(d, False);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    const bool activate = argc == 4 && std::strcmp(argv[3], "activate") == 0;
    const bool borderless = argc == 4 && std::strcmp(argv[3], "borderless") == 0;
    const int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 3;
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, unsigned(width), unsigned(height), 0, 0, 0);
    long pid = getpid();
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    if (borderless) {
        XStoreName(d, w, "tsr-game-window");
        // _MOTIF_WM_HINTS: flags = decorations, decorations = none.
        long hints[5] = {2, 0, 0, 0, 0};
        const Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False);
        XChangeProperty(d, w, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
    }
    XSelectInput(d, w, ExposureMask | StructureNotifyMask);
    XMapWindow(d, w);
    GC gc = XCreateGC(d, w, 0, nullptr);
    bool told = false;
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == Expose && e.xexpose.count == 0) {
            XWindowAttributes a;
            XGetWindowAttributes(d, w, &a);
            paint(d, w, gc, a.width, a.height);
            if (!told && activate) {
                long id = long(w);
                XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                                PropModeReplace, reinterpret_cast<unsigned char*>(&id), 1);
                XSync(d, False);
            }
            if (!told && borderless) {
                XSetInputFocus(d, w, RevertToParent, CurrentTime);
                XRaiseWindow(d, w);
                XSync(d, False);
            }
            if (!told) {
                std::printf("%lu ready\n", static_cast<unsigned long>(w));
                std::fflush(stdout);
                told = true;
            }
        }
    }
}
