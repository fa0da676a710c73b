#pragma once
// Native message boxes.
#include <string_view>

namespace tsr::platform {

// Names the program to the desktop (the X11 window class and the application
// id). Takes effect only before the first window or dialog exists.
void set_application_id(std::string_view id);

// A modal error box with one OK button and no owner window; returns when the
// user closes it. Without a display the text goes to standard error instead.
void show_error_box(std::string_view caption, std::string_view text);

}  // namespace tsr::platform
