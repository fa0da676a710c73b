/*
 * Looks up the card colour of a theme and moves a text colour until it can be read on that card.
 * The lookup functions share one constant table, and an unknown theme gives nullopt. readable_on
 * judges each candidate as it will be seen: composited over the panel first, then measured by
 * relative luminance. It tries the cheapest change first and searches for a blend only when
 * opacity alone is not enough.
 */
#include "subtitle/caption_contrast.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "subtitle/lane_captions.hpp"

namespace tsr {

namespace {

struct ThemeCard {
    std::string_view theme;
    std::string_view card;
    std::string_view me_card;  // empty: the same card
};

// The pages choose each theme's ink for these cards (caption-themes.json).
constexpr std::array<ThemeCard, 20> kThemeCards = {{
    {"neon", "#0e242c", ""},     {"holo", "#133443", ""},     {"cozy", "#ffe8e0", ""},
    {"glass", "#f1f9fd", ""},    {"pixel", "#332c43", ""},    {"comic", "#fff9e0", ""},
    {"paper", "#fff7d8", ""},    {"radio", "#172928", ""},    {"gummy", "#fcddec", ""},
    {"prism", "#1a1c31", ""},    {"jelly", "#f8e0ff", ""},    {"sweep", "#091d21", ""},
    {"comet", "#111324", ""},    {"aurora", "#12262e", ""},   {"signal", "#0f242b", ""},
    {"glitch", "#14151d", ""},   {"typecard", "#e4f579", "#1c222d"}, {"broadcast", "#211d24", ""},
    {"stickerpop", "#fff2f8", ""}, {"tactical", "#24272f", ""},
}};

// Undoes the sRGB curve for one channel in 0 to 1, as luminance has to be summed in linear light:
// 0.5 becomes about 0.214.
double linear(double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

double luminance(Rgba c) { return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b); }

Rgba mixed(Rgba c, Rgba toward, float t) {
    return {c.r + (toward.r - c.r) * t, c.g + (toward.g - c.g) * t, c.b + (toward.b - c.b) * t, c.a};
}

}  // namespace

// Only "typecard" has a second card: its own lane gets #1c222d and the other #e4f579. The views
// point at literals, so they stay valid.
std::optional<std::string_view> theme_card_text(std::string_view theme, bool me_lane) {
    for (const auto& t : kThemeCards)
        if (t.theme == theme) return me_lane && !t.me_card.empty() ? t.me_card : t.card;
    return std::nullopt;
}

std::optional<Rgba> theme_card_colour(std::string_view theme, bool me_lane) {
    auto text = theme_card_text(theme, me_lane);
    if (!text) return std::nullopt;
    return read_hex_color(*text);
}

Rgba composite_over(Rgba top, Rgba under) {
    const float a = std::clamp(top.a, 0.0f, 1.0f);
    return {top.r * a + under.r * (1 - a), top.g * a + under.g * (1 - a), top.b * a + under.b * (1 - a), 1};
}

// The order of the arguments does not matter. White and black give 1.05 / 0.05 = 21, equal colours
// give 1.
double contrast_ratio(Rgba a, Rgba b) {
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

Rgba readable_on(Rgba text, Rgba panel, float drawn_alpha) {
    auto reads = [&](Rgba c) { return contrast_ratio(composite_over(with_alpha(c, c.a * drawn_alpha), panel), panel) >= kReadableContrast; };
    if (reads(text)) return text;
    Rgba opaque = with_alpha(text, 1);
    if (reads(opaque)) return opaque;
    // Black or white reads at 4.58:1 or better on any panel; drawn
    // see-through, the end is as far as the colour can go.
    const Rgba end = contrast_ratio(panel, {0, 0, 0, 1}) >= contrast_ratio(panel, {1, 1, 1, 1}) ? Rgba{0, 0, 0, 1}
                                                                                               : Rgba{1, 1, 1, 1};
    // Bisection: lo is a blend known to fail, hi one that reads, or the end colour itself. Twenty
    // halvings narrow the gap to about a millionth, and returning hi keeps the result on the
    // readable side.
    float lo = 0, hi = 1;
    for (int i = 0; i < 20; ++i) {
        const float mid = (lo + hi) / 2;
        (reads(mixed(opaque, end, mid)) ? hi : lo) = mid;
    }
    return mixed(opaque, end, hi);
}

}  // namespace tsr
