#include <algorithm>
#include <cmath>

#include "platform/canvas.hpp"

namespace tsr::platform {

std::uint32_t pixels_covering(float dip, float dpi) {
    // A size taken from pixels comes back to the same pixels despite rounding.
    const double px = std::ceil(static_cast<double>(dip) * dpi / 96.0 - 1e-3);
    return px > 0 ? static_cast<std::uint32_t>(std::min(px, 32767.0)) : 0;
}

RectF CanvasPath::bounds() const {
    bool any = false;
    RectF box;
    auto add = [&](float x, float y) {
        if (!any) {
            box = {x, y, x, y};
            any = true;
            return;
        }
        box.left = std::min(box.left, x);
        box.top = std::min(box.top, y);
        box.right = std::max(box.right, x);
        box.bottom = std::max(box.bottom, y);
    };
    for (const PathSegment& s : segments) {
        if (s.kind == PathSegment::Kind::Close) continue;
        add(s.x1, s.y1);
        if (s.kind == PathSegment::Kind::Curve) {
            add(s.x2, s.y2);
            add(s.x3, s.y3);
        }
    }
    return box;
}

std::vector<TextLinePrint> CanvasText::line_prints() const {
    const TextLayoutMetrics& m = metrics();
    RectF box{0, 0, m.width, m.height};
    for (const GlyphRun& run : glyph_runs())
        box = {std::min(box.left, run.box.left), std::min(box.top, run.box.top), std::max(box.right, run.box.right),
               std::max(box.bottom, run.box.bottom)};
    // FNV-1a over the text: a text that cannot tell its glyphs is known by it.
    std::uint64_t h = 1469598103934665603ull;
    for (const char c : text()) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return {{box, 0, static_cast<std::uint32_t>(text().size()), h}};
}

}  // namespace tsr::platform
