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

// GTK replaces a window's geometry hints as one set, so a change to the
// minimum or the maximum size must carry the other. The set lives on the
// window; each call changes one bound (nullopt removes it, sizes in logical
// pixels) and applies both.
enum class SizeBound { Min, Max };
void set_size_bound(GtkWidget* window, SizeBound bound, std::optional<PixelSize> size);

// Gives a not yet realised window the screen's alpha visual when there is one.
void prefer_alpha_visual(GtkWidget* window);

}  // namespace tsr::platform
