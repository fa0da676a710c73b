#pragma once
// Size, line count and line heights of a laid-out Pango text, in DIP.
#include <pango/pango.h>

#include "platform/text_layout.hpp"

namespace tsr::platform {

TextLayoutMetrics pango_layout_metrics(PangoLayout* layout);

}  // namespace tsr::platform
