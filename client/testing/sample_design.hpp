#pragma once
// A valid caption design for tests and the scriptable renderer.
#include "common/subtitle_design.hpp"

namespace tsr::testing_support {

inline SubtitleDesign sample_subtitle_design() {
    SubtitleDesign d;
    d.theme = "glass";
    d.width = 640;
    d.scale = 100;
    d.opacity = 90;
    d.ink = "#FFFFFF";
    d.me_ink = "#FFD166";
    d.brand_style = "plain";
    d.font_id = "system";
    d.effect_strength = 0.5f;
    return d;
}

}  // namespace tsr::testing_support
