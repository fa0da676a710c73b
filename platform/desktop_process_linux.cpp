#include <gdk/gdk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/webview_shell.hpp"

// Xlib's own declaration; its header's macros would clash with names here.
extern "C" int XInitThreads(void);

namespace tsr::platform {

void prepare_desktop_process() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Key polling, input shapes and override-redirect windows are X11
        // features: the programs always run on X11 (XWayland on Wayland).
        gdk_set_allowed_backends("x11");
        // Several threads keep X connections of their own (keys, monitors,
        // the pointer) beside the toolkit's; Xlib's shared extension tables
        // need its locks for that.
        XInitThreads();
        // WebKit paints nothing under a display without GPU acceleration
        // unless its compositing is off; say so once, and switch it off when
        // nobody chose.
        if (std::filesystem::exists("/dev/dri/renderD128")) return;
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
        std::fprintf(stderr,
                     "tessarin: software rendering detected; web views run with WEBKIT_DISABLE_COMPOSITING_MODE=%s "
                     "and WEBKIT_DISABLE_DMABUF_RENDERER=%s\n",
                     getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), getenv("WEBKIT_DISABLE_DMABUF_RENDERER"));
    });
}

}  // namespace tsr::platform
