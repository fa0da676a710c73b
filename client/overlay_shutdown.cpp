#include "client/overlay_shutdown.hpp"

#include <thread>

#include "client/overlay_controller.hpp"

namespace tsr {

using namespace std::chrono_literals;

void OverlayController::shutdown() {
    (void)send_to_running_renderer(command::Show{false});
    std::shared_ptr<RendererLink> link;
    {
        std::lock_guard lock(link_mu_);
        link = std::exchange(link_, nullptr);
    }
    if (!link) return;
    link->stopping_ = true;
    (void)link->queue_command(Request{0, command::Shutdown{}});
    const auto deadline = std::chrono::steady_clock::now() + shared_->host.shutdown_wait;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(link->process_mu_);
            if (!link->process_) return;
            auto status = link->process_->try_wait();
            if (!status || status->has_value()) return;
        }
        std::this_thread::sleep_for(20ms);
    }
    link->fail(std::string(kRendererClosed));
}

void shutdown_overlay(const OverlayShutdownHost& host) {
    if (auto controller = overlay_controller()) controller->shutdown();
    if (host.hide_main_window) host.hide_main_window();
    if (host.exit) host.exit(0);
}

}  // namespace tsr
