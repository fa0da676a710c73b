/*
 * Turns text into laid-out canvas text and keeps the results for reuse. The entry points build a
 * key from the request and look for an exact match first. On a miss, wrapped text goes through
 * lay_out, which offers the canvas the longest cached start of the same text, while the monospace
 * run is laid out whole. A result is inserted after the canvas succeeds, so a failure leaves the
 * cache as it was. The TextContext passes the same canvas, fonts and cache to every step.
 */
#include "common/result.hpp"
#include "subtitle/text_layout_cache.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tsr {

namespace {

// NaN needs its own test: std::max(NaN, 1) would return the NaN.
float at_least_one(float v) { return std::isnan(v) ? 1.0f : std::max(v, 1.0f); }

CachedTextResult lay_out(TextContext& tc, const TextLayoutKey& key, std::string_view text,
                         const platform::TextStyle& style, const subtitle::LoadedFont* font) {
    // A hit is returned before the font is looked at. Kind::Text keys do not name the font, so a
    // layout made with an earlier design font is found until clear() runs.
    if (CachedText hit = tc.cache.find(key, text)) return hit;
    if (!font) return std::unexpected(std::string(kNoDefaultFontMessage));
    const CachedText before = tc.cache.find_start(key, text);
    auto made = TSR_TRY(layout_in_font(tc, text, style, *font, before.get()));
    CachedText layout(std::move(made));
    tc.cache.insert(key, text, layout);
    return layout;
}

// Copies the context, whose members are references: the canvas, fonts and cache must outlive the
// measurer.
class CachedTextMeasurer final : public platform::TextMeasurer {
  public:
    explicit CachedTextMeasurer(TextContext tc) : tc_(tc) {}
    platform::TextLayoutResult layout_text(const platform::TextLayoutRequest& r) override {
        // The qualified name is needed, since plain layout_text would find this member. A weight
        // of 650 is measured as regular 400.
        auto laid = TSR_TRY(tsr::layout_text(tc_, r.text, r.size, r.weight >= 700, true, r.max_width, r.max_height));
        return laid->metrics();
    }

  private:
    TextContext tc_;
};

}  // namespace

tsr::Result<std::unique_ptr<platform::CanvasText>> layout_in_font(const TextContext& tc,
                                                                              std::string_view text,
                                                                              platform::TextStyle style,
                                                                              const subtitle::LoadedFont& font,
                                                                              const platform::CanvasText* before) {
    // By family, face() is not called at all; otherwise its failure returns before anything is
    // laid out.
    if (tc.by_family) {
        style.font = font.id();
        return before ? tc.canvas.layout_appended(*before, text, style) : tc.canvas.layout(text, style);
    }
    auto face = TSR_TRY(font.face());
    return before ? tc.canvas.layout_appended(*before, text, style, face) : tc.canvas.layout(text, style, face);
}

// A NaN size still finds its own entry by bits, which comparing floats would never do.
std::uint32_t float_bits(float value) { return std::bit_cast<std::uint32_t>(value); }

CachedText TextLayoutCache::find(const TextLayoutKey& key, std::string_view text) {
    for (Entry& e : entries_) {
        if (e.text.size() != text.size() || e.key != key || e.text != text) continue;
        // Stamps are handed out by one rising clock, so no two entries tie for oldest.
        e.used = ++clock_;
        return e.layout;
    }
    return nullptr;
}

// Only strictly shorter texts count: with "ab" and "abc" cached, "abcd" gets "abc". Lending a
// start does not stamp the entry, so it ages as before.
CachedText TextLayoutCache::find_start(const TextLayoutKey& key, std::string_view text) const {
    const Entry* best = nullptr;
    for (const Entry& e : entries_)
        if (e.text.size() < text.size() && (!best || e.text.size() > best->text.size()) && e.key == key &&
            text.starts_with(e.text))
            best = &e;
    return best ? best->layout : nullptr;
}

void TextLayoutCache::insert(const TextLayoutKey& key, std::string_view text, CachedText layout) {
    // Tested before the loop, so an oversized text evicts nothing; it also ensures that an emptied
    // cache has room. Duplicates are not checked for: callers look up first.
    if (text.size() > kMaxTextBytes) return;
    while (!entries_.empty() && (entries_.size() >= kMaxEntries || text_bytes_ + text.size() > kMaxTextBytes)) {
        const auto oldest = std::ranges::min_element(entries_, {}, &Entry::used);
        // The size is taken off before erase, which invalidates the iterator.
        text_bytes_ -= oldest->text.size();
        entries_.erase(oldest);
    }
    entries_.push_back({key, std::string(text), std::move(layout), ++clock_});
    text_bytes_ += text.size();
}

void TextLayoutCache::clear() {
    // Layouts already handed out live on through their shared pointers.
    entries_.clear();
    entries_.shrink_to_fit();
    text_bytes_ = 0;
}

CachedTextResult layout_text(TextContext& tc, std::string_view text, float size, bool bold, bool top_aligned,
                             float max_width, float max_height) {
    // Clamped before the key is built, so widths 0, 0.4 and 1 share one entry.
    max_width = at_least_one(max_width);
    max_height = at_least_one(max_height);
    const TextLayoutKey key{TextLayoutKey::Kind::Text,
                            {float_bits(size), bold, top_aligned, float_bits(max_width), float_bits(max_height), 0}};
    const subtitle::LoadedFont* font =
        tc.fonts.design_font ? tc.fonts.design_font.get() : tc.fonts.default_font.get();
    const platform::TextStyle style{.size = size,
                                    .weight = static_cast<std::uint16_t>(bold ? 700 : 400),
                                    .max_width = max_width,
                                    .max_height = max_height,
                                    .wrap = platform::TextWrap::Char};
    return lay_out(tc, key, text, style, font);
}

CachedTextResult layout_text_with_font(TextContext& tc, std::string_view text, float size, std::uint16_t weight,
                                       const subtitle::LoadedFont* font, float max_width, float max_height) {
    max_width = at_least_one(max_width);
    max_height = at_least_one(max_height);
    // Resolved before the key is built, so no font and the default font given outright share an
    // entry. The key holds the font's address without owning it.
    if (!font) font = tc.fonts.default_font.get();
    const TextLayoutKey key{TextLayoutKey::Kind::TextWithFont,
                            {float_bits(size), weight, float_bits(max_width), float_bits(max_height), 0, 0},
                            font};
    const platform::TextStyle style{.size = size, .weight = weight, .max_width = max_width, .max_height = max_height};
    return lay_out(tc, key, text, style, font);
}

CachedTextResult layout_text_with_monospace_run(TextContext& tc, std::string_view text, float size,
                                                std::uint16_t weight, float letter_spacing) {
    // The family and the 4096 by 256 box are the same for every run, so the key leaves them out.
    const TextLayoutKey key{TextLayoutKey::Kind::MonospaceRun, {float_bits(size), weight, float_bits(letter_spacing)}};
    if (CachedText hit = tc.cache.find(key, text)) return hit;
    // The default font is asked for first, as the other skin texts are, but
    // the whole run is set in the monospace family.
    if (!tc.fonts.default_font) return std::unexpected(std::string(kNoDefaultFontMessage));
    const platform::TextStyle style{.font = "Consolas",
                                    .size = size,
                                    .weight = weight,
                                    .max_width = 4096,
                                    .max_height = 256,
                                    .letter_spacing = letter_spacing,
                                    .single_line = true};
    auto made = TSR_TRY(tc.canvas.layout(text, style));
    CachedText layout(std::move(made));
    tc.cache.insert(key, text, layout);
    return layout;
}

std::unique_ptr<platform::TextMeasurer> make_cached_text_measurer(TextContext tc) {
    return std::make_unique<CachedTextMeasurer>(tc);
}

}  // namespace tsr
