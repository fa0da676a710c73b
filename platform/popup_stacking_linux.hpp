#pragma once
// Windows kept above every other, a game in full screen included: the GTK
// shell's always-on-top windows that never take the focus (the panels around
// the caption). For the GTK shell only: this header names GTK types.
#include <gtk/gtk.h>

namespace tsr::platform {

// For a GTK_WINDOW_POPUP window, which no window manager stacks (a manager
// would keep it in a layer below a focused full-screen window): marks it as
// kept above for the caption's overlay, and raises it again whenever another
// program's window comes over part of it. Call before the window is shown.
void keep_popup_on_top(GtkWidget* window);

}  // namespace tsr::platform
