#pragma once
// Shared by the Pango-backed canvas and font faces only.
#include <pango/pango.h>

#include "platform/font_face.hpp"

namespace tsr::platform {

// 96 dpi, zh-CN, grayscale antialiasing, unhinted metrics.
void configure_pango_context(PangoContext* context);
PangoContext* font_face_context(const FontFace& face);

}  // namespace tsr::platform
