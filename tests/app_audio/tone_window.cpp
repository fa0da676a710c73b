// Test helper: a top-level X window that names its process (_NET_WM_PID),
// carries a title and a 32 px icon, and plays a sine tone to the default
// sink until it is killed. Prints "ready" once the window is mapped and the
// first audio is written.
//   tsr-tone-window TITLE FREQUENCY_HZ
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const char* title = argv[1];
    double freq = std::atof(argv[2]);
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 3;
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 120, 80, 0, 0, 0);
    long pid = getpid();
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title), int(std::strlen(title)));
    std::vector<long> icon = {32, 32};
    for (int i = 0; i < 32 * 32; ++i) icon.push_back(long(0xFF000000UL | (i * 2654435761UL & 0xFFFFFFUL)));
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(icon.data()), int(icon.size()));
    XMapWindow(d, w);
    XSync(d, False);

    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, "tone window", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                                 nullptr, &err);
    if (!s) {
        std::fprintf(stderr, "pa_simple_new: %d\n", err);
        return 4;
    }
    std::vector<short> block(960 * 2);
    double phase = 0;
    bool told = false;
    for (;;) {
        for (std::size_t i = 0; i < block.size(); i += 2) {
            block[i] = block[i + 1] = short(8000 * std::sin(phase));
            phase += 2 * M_PI * freq / 48000.0;
        }
        if (pa_simple_write(s, block.data(), block.size() * sizeof(short), &err) < 0) return 5;
        if (!told) {
            std::printf("ready\n");
            std::fflush(stdout);
            told = true;
        }
    }
}
