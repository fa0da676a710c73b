/*
 * Measures text with real fonts by building a Pango layout for each request and reading its
 * extents, without a display. The cairo surface and the Pango context are made once and reused,
 * while the layout and font description live for one call. font_family_for picks the families, and
 * pango_layout_metrics converts the result to DIP; it sits outside the anonymous namespace because
 * it is declared for other users of a PangoLayout too.
 */
#include <pango/pangocairo.h>

#include <algorithm>
#include <array>

#include "platform/text_layout.hpp"
#include "platform/pango_metrics_linux.hpp"

namespace tsr::platform {

namespace {

// The id is compared exactly, case included; family is a comma-separated list in order of
// preference.
struct FontFamily {
    std::string_view id;
    const char* family;
};

// The renderer's font ids and the family names their faces carry. Ids whose
// face is not installed fall back to fontconfig's sans for Chinese.
constexpr std::array<FontFamily, 10> kFontFamilies = {{
    {"Segoe UI", "sans-serif"},
    {"Consolas", "monospace"},
    {"system", "sans"},
    {"app-default", "Inter, Noto Sans SC, sans"},
    {"inter", "Inter, sans"},
    {"notosanssc", "Noto Sans SC, sans"},
    {"zcoolkuaile", "ZCOOL KuaiLe, sans"},
    {"mashanzheng", "Ma Shan Zheng, sans"},
    {"zcoolxiaowei", "ZCOOL XiaoWei, sans"},
    {"zcoolqingkehuangyou", "ZCOOL QingKe HuangYou, sans"},
}};


class PangoTextMeasurer final : public TextMeasurer {
  public:
    PangoTextMeasurer() {
        // Nothing is ever painted; the surface only carries the 96 dpi metrics.
        surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
        cr_ = cairo_create(surface_);
        context_ = pango_cairo_create_context(cr_);
        pango_cairo_context_set_resolution(context_, 96.0);
        // Han characters resolve to the simplified-Chinese faces.
        pango_context_set_language(context_, pango_language_from_string("zh-cn"));
        cairo_font_options_t* options = cairo_font_options_create();
        // Keeps advances fractional instead of rounded to whole pixels, so rounding does not add
        // up along a line.
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        pango_cairo_context_set_font_options(context_, options);
        cairo_font_options_destroy(options);
    }
    ~PangoTextMeasurer() override {
        if (context_) g_object_unref(context_);
        if (cr_) cairo_destroy(cr_);
        if (surface_) cairo_surface_destroy(surface_);
    }
    PangoTextMeasurer(const PangoTextMeasurer&) = delete;
    PangoTextMeasurer& operator=(const PangoTextMeasurer&) = delete;

    TextLayoutResult layout_text(const TextLayoutRequest& r) override {
        // Cairo objects record a failed creation in their status, so trouble in the constructor
        // surfaces here on each call.
        if (cairo_status(cr_) != CAIRO_STATUS_SUCCESS)
            return std::unexpected(std::string("文字排版失败：") + cairo_status_to_string(cairo_status(cr_)));
        // Negated comparisons also refuse NaN, for which every comparison with 0 is false.
        if (!(r.size > 0) || !(r.max_width > 0)) return std::unexpected(std::string("文字排版失败：尺寸无效"));
        if (!g_utf8_validate(r.text.data(), static_cast<gssize>(r.text.size()), nullptr))
            return std::unexpected(std::string("文字排版失败：文本不是有效的 UTF-8"));

        PangoLayout* layout = pango_layout_new(context_);
        PangoFontDescription* font = pango_font_description_new();
        const std::string family = font_family_for(r.font);
        pango_font_description_set_family(font, family.c_str());
        pango_font_description_set_weight(font, static_cast<PangoWeight>(r.weight));
        // An absolute size is in pixels, not points, so the resolution does not scale it: 16 DIP
        // is passed as 16 × 1024 = 16384.
        pango_font_description_set_absolute_size(font, static_cast<double>(r.size) * PANGO_SCALE);
        pango_layout_set_font_description(layout, font);
        pango_font_description_free(font);

        // The cap keeps the product inside an int: 1,000,000 × 1024 is about 1.02 billion, below
        // the limit of about 2.15 billion.
        pango_layout_set_width(layout, static_cast<int>(std::min(r.max_width, 1.0e6f) * PANGO_SCALE));
        // Breaks between words, and inside a word only when it does not fit on a line by itself.
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        pango_layout_set_alignment(layout, r.align == TextAlign::Center     ? PANGO_ALIGN_CENTER
                                           : r.align == TextAlign::Trailing ? PANGO_ALIGN_RIGHT
                                                                            : PANGO_ALIGN_LEFT);
        pango_layout_set_text(layout, r.text.data(), static_cast<int>(r.text.size()));

        TextLayoutMetrics m = pango_layout_metrics(layout);
        g_object_unref(layout);
        return m;
    }

  private:
    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
    PangoContext* context_ = nullptr;
};

}  // namespace

// A name that is not in the table passes through as a family name of its own; an empty one becomes
// "sans".
std::string font_family_for(std::string_view font) {
    for (const auto& f : kFontFamilies)
        if (f.id == font) return f.family;
    return std::string(font.empty() ? "sans" : font);
}

std::unique_ptr<TextMeasurer> make_pango_text_measurer() { return std::make_unique<PangoTextMeasurer>(); }

TextLayoutMetrics pango_layout_metrics(PangoLayout* layout) {
    TextLayoutMetrics m;
    PangoRectangle logical{};
    // The logical box counts ascent, descent and blanks, not just the inked pixels, so even a text
    // of spaces has a size.
    pango_layout_get_extents(layout, nullptr, &logical);
    m.width = static_cast<float>(logical.width) / PANGO_SCALE;
    m.height = static_cast<float>(logical.height) / PANGO_SCALE;
    m.line_count = static_cast<std::uint32_t>(pango_layout_get_line_count(layout));
    PangoLayoutIter* it = pango_layout_get_iter(layout);
    // A layout has at least one line, even for empty text, so the body may run before the first
    // advance.
    do {
        int top = 0, bottom = 0;
        pango_layout_iter_get_line_yrange(it, &top, &bottom);
        m.line_heights.push_back(static_cast<float>(bottom - top) / PANGO_SCALE);
    } while (pango_layout_iter_next_line(it));
    pango_layout_iter_free(it);
    return m;
}

}  // namespace tsr::platform
