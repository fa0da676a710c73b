/*
 * Hides the overlay, asks the renderer to quit and fails its link if the process outlasts the
 * wait; only then does the shell hide its window and exit.
 */
#include "client/overlay_shutdown.hpp"

#include "client/overlay_controller.hpp"

namespace tsr {

void OverlayController::shutdown() {
    (void)send_to_running_renderer(command::Show{false});
    std::shared_ptr<RendererLink> link;
    {
        // Detached under the lock, waited on outside it; a second call finds null and returns.
        std::lock_guard lock(link_mu_);
        link = std::exchange(link_, nullptr);
    }
    if (!link) return;
    link->stopping_ = true;
    (void)link->queue_command(Request{0, command::Shutdown{}});
    if (link->wait_process_ended(std::chrono::steady_clock::now() + shared_->host.shutdown_wait)) return;
    link->fail(std::string(kRendererClosed));
}

void shutdown_overlay(const OverlayShutdownHost& host) {
    if (auto controller = overlay_controller()) controller->shutdown();
    if (host.hide_main_window) host.hide_main_window();
    if (host.exit) host.exit(0);
}

}  // namespace tsr
