#pragma once
// The overlay's part of the exit path.
#include <functional>

namespace tsr {

// What shutdown asks of the shell besides the controller.
struct OverlayShutdownHost {
    std::function<void()> hide_main_window;  // failures ignored
    std::function<void(int)> exit;           // ends the event loop with a code
};

// Hides the overlay, shuts the renderer down, hides "main" and exits with 0.
// Waits for the renderer: never on a task worker.
void shutdown_overlay(const OverlayShutdownHost& host);

}  // namespace tsr
