#pragma once
// The window surface of a GTK window that hosts a WebKit view. For the GTK
// shell only: this header names GTK types.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>

#include "platform/window_surface.hpp"

namespace tsr::platform {

// `window` should have been given an alpha visual before it was realised
// (see `prefer_alpha_visual`), or transparency cannot be switched on later.
// `base_min` is the minimum size the window was configured with, if any.
std::unique_ptr<WindowSurface> make_gtk_surface(GtkWidget* window, WebKitWebView* view,
                                                std::optional<PixelSize> base_min);

// Gives a not yet realised window the screen's alpha visual when there is one.
void prefer_alpha_visual(GtkWidget* window);

}  // namespace tsr::platform
