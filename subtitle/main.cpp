#include <csignal>
#include <memory>

#include "platform/fd_stream.hpp"
#include "subtitle/overlay_render.hpp"
#include "subtitle/subtitle_host.hpp"

int main() {
    // A client that has gone away must show up as a failed write, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    auto input = std::make_shared<tsr::platform::FdReader>(0);
    auto output = std::make_shared<tsr::platform::FdWriter>(1);
    tsr::OverlayRenderThread render(tsr::x11_overlay_options());
    return tsr::run_subtitle_host(input, output, render) ? 0 : 1;
}
