#pragma once
// The renderer's fonts for the benchmarks: they lie beside the renderer in
// the build tree.
#include <string>

#include "subtitle/subtitle_fonts.hpp"

namespace tsr::bench {

struct Fonts {
    subtitle::FontSlots slots;
    std::string error;
    Fonts() {
        subtitle::FontEnvironment env;
        env.resource_dir = []() -> subtitle::FontDirResult {
            auto dir = subtitle::font_resource_dir();
            if (!dir) return dir;
            return *dir / ".." / "subtitle";
        };
        env.clear_layout_cache = [] {};
        if (auto loaded = subtitle::load_startup_fonts(slots, env); !loaded) error = loaded.error();
    }
};

inline Fonts& fonts() {
    static Fonts f;
    return f;
}

}  // namespace tsr::bench
