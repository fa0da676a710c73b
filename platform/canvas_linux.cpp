/*
 * Draws on Cairo image surfaces and lays text out with Pango. canvas_on_surface gives a surface a
 * device scale of dpi / 96, so callers work in units of 96 to the inch, whatever the pixel
 * density. A laid-out text finds its glyph plan, boxes and line prints on first request and keeps
 * them; a text grown by layout_appended shares the leading lines of the earlier one and takes over
 * what that had found. draw_text sends the planned glyphs straight to Cairo and leaves to Pango
 * what the plan cannot express. Clips and layers are built on cairo_save and cairo_restore, so
 * their pushes and pops must nest, and transform_ is set again after a pop.
 */
#include <pango/pangocairo.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/result.hpp"
#include "platform/canvas.hpp"
#include "platform/overlay_window.hpp"
#include "platform/pango_font_face.hpp"
#include "platform/pango_metrics_linux.hpp"

namespace tsr::platform {

// Puts the code after the message, as in "text (0x80004005)", or returns the code alone when the
// message is empty. The buffer has room for the ten characters and the terminator.
std::string failure_text(std::string_view message, std::uint32_t code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    if (message.empty()) return hex;
    return std::string(message) + " (" + hex + ")";
}

// Gives an errno the shape of a Windows HRESULT that wraps a system error, by putting its low 16
// bits under 0x8007. Error 2 becomes 0x80070002.
std::string errno_failure_text(int error) {
    return failure_text(std::strerror(error), 0x80070000u | (static_cast<std::uint32_t>(error) & 0xFFFFu));
}

namespace {

std::string cairo_failure(cairo_status_t status) {
    return failure_text(cairo_status_to_string(status), static_cast<std::uint32_t>(status));
}

// Callers count text in UTF-16 units while Pango counts UTF-8 bytes. In "你a", unit 1 is byte 3.
int byte_index_for_utf16(std::string_view text, std::uint32_t units) {
    return static_cast<int>(utf8_index_of_utf16(text, units));
}

// A laid-out text: one Pango layout, or the leading lines of an earlier
// layout of its start followed by a layout of the rest (see
// CairoCanvas::layout_appended), which lay out as the whole text does.
class PangoCanvasText final : public CanvasText {
  public:
    // A piece starts, in bytes and in height, where the counted lines of the piece before it end.
    // Three kept lines of 20 DIP holding 40 bytes give {first, 3, 0, 0} and then {tail, -1, 40,
    // 61440}, as a DIP is 1024 Pango units.
    struct Piece {
        PangoLayout* layout;  // a reference held
        int lines;            // how many of its lines are this text's; -1: all
        int byte;             // where its text starts in this one
        int y;                // its top, Pango units
    };
    // Takes over the caller's reference to the layout, which the destructor gives back.
    // line_boxes_ stays empty here, so a text grown from this one measures the kept lines itself.
    PangoCanvasText(PangoLayout* layout, std::string text) : pieces_{{layout, -1, 0, 0}}, text_(std::move(text)) {
        metrics_ = pango_layout_metrics(layout);
    }
    // A text grown from `from` keeps its first `kept` lines.
    PangoCanvasText(std::vector<Piece> pieces, std::string text, std::optional<TextLayoutMetrics> metrics = {},
                    const PangoCanvasText* from = nullptr, std::size_t kept = 0)
        : pieces_(std::move(pieces)), text_(std::move(text)) {
        // share passes metrics it already has. Without them they are summed from the pieces, which
        // also fills line_boxes_ for the next text grown from this one.
        metrics_ = metrics ? std::move(*metrics) : pieces_metrics(from, kept);
    }
    // Gives back one reference for each piece, so whoever copies a list of pieces into a new text
    // must take one for each as well.
    ~PangoCanvasText() override {
        for (const Piece& p : pieces_) g_object_unref(p.layout);
    }
    PangoCanvasText(const PangoCanvasText&) = delete;
    PangoCanvasText& operator=(const PangoCanvasText&) = delete;

    const TextLayoutMetrics& metrics() const override { return metrics_; }
    std::string_view text() const override { return text_; }
    const std::vector<Piece>& pieces() const { return pieces_; }
    // Counts the lines taken from earlier layouts. The last piece of a grown text has -1 and adds
    // nothing, as does the single piece of a text laid out whole, which therefore reports 0.
    std::size_t lent_lines() const override {
        std::size_t n = 0;
        for (const Piece& p : pieces_) n += p.lines < 0 ? 0 : static_cast<std::size_t>(p.lines);
        return n;
    }

    // Each line and the piece it is in, where its place is not wanted: no
    // iterator works the lines' places out.
    template <class F>
    void each_layout_line(F&& f) const {
        for (const Piece& p : pieces_) {
            int n = 0;
            for (GSList* l = pango_layout_get_lines_readonly(p.layout); l; l = l->next) {
                // With lines at 3 the count passes at 0, 1 and 2 and stops on the fourth line. A
                // negative count never stops the walk.
                if (p.lines >= 0 && n++ >= p.lines) break;
                f(static_cast<PangoLayoutLine*>(l->data), p);
            }
        }
    }
    // Each line with an iterator on it, and the piece it is in; from the
    // piece `first` on.
    template <class F>
    void each_line(F&& f, std::size_t first = 0) const {
        for (std::size_t i = first; i < pieces_.size(); ++i) {
            const Piece& p = pieces_[i];
            PangoLayoutIter* it = pango_layout_get_iter(p.layout);
            int n = 0;
            // The test comes last because a layout has at least one line, even for empty text, and
            // a new iterator already stands on it. The break leaves the inner loop only, so the
            // iterator is still freed.
            do {
                if (p.lines >= 0 && n++ >= p.lines) break;
                f(it, pango_layout_iter_get_line_readonly(it), p);
            } while (pango_layout_iter_next_line(it));
            pango_layout_iter_free(it);
        }
    }

    // Asked for on every frame the text is drawn (its boxes are recorded):
    // the layout never changes, so its runs are found once.
    std::vector<GlyphRun> glyph_runs() const override {
        if (!runs_) find_glyph_runs();
        return *runs_;
    }
    // Walks run by run over the pieces and notes after each line how many runs there are so far,
    // so that borrow can cut the list at a line. Lines of two runs and one run give ends of 2 and
    // 3.
    void find_glyph_runs() const {
        std::vector<GlyphRun> runs;
        std::vector<std::size_t> ends;  // where each line's runs end
        std::size_t first = 0;
        // What was lent covers all pieces but the last, so the walk starts at the last one. The
        // moved-out entry is reset, as it can be used just once.
        if (lent_.runs) {
            runs = std::move(lent_.runs->first), ends = std::move(lent_.runs->second), first = pieces_.size() - 1;
            lent_.runs.reset();
        }
        for (std::size_t i = first; i < pieces_.size(); ++i) {
            const Piece& p = pieces_[i];
            PangoLayoutIter* it = pango_layout_get_iter(p.layout);
            int line = 0;
            do {
                if (p.lines >= 0 && line >= p.lines) break;
                // Pango's run iterator stops once at the end of each line with no run; that is
                // what marks a line here.
                const PangoGlyphItem* run = pango_layout_iter_get_run_readonly(it);
                if (!run) {  // line ends
                    ++line;
                    ends.push_back(runs.size());
                    continue;
                }
                PangoRectangle logical{};
                pango_layout_iter_get_run_extents(it, nullptr, &logical);
                // In a do loop, continue goes to the condition, so the iterator still moves on
                // from a run without width.
                if (logical.width <= 0) continue;
                // The extents are measured from the top of the piece's own layout; the piece's top
                // turns them into places in the whole text.
                logical.y += p.y;
                constexpr float s = PANGO_SCALE;
                std::string font;
                if (PangoFontDescription* d = pango_font_describe(run->item->analysis.font)) {
                    // The family is that of the font the run was really shaped with, which after a
                    // fallback is not the requested one. The string belongs to the description, so
                    // it is copied before that is freed.
                    if (const char* f = pango_font_description_get_family(d)) font = f;
                    pango_font_description_free(d);
                }
                runs.push_back({{logical.x / s, logical.y / s, (logical.x + logical.width) / s,
                                 (logical.y + logical.height) / s},
                                std::move(font)});
            } while (pango_layout_iter_next_run(it));
            pango_layout_iter_free(it);
        }
        runs_ = std::move(runs);
        run_ends_ = std::move(ends);
    }
    // Each line with its piece's start and its logical box in the text,
    // found once: an iterator on a layout measures all its lines again.
    struct PlacedLine {
        // Belongs to its layout, which a piece keeps alive. Lines taken over from an earlier text
        // stay valid too, because the grown text holds its own references to the same layouts.
        PangoLayoutLine* line;
        int byte;  // where its piece's text starts
        PangoRectangle logical;
    };
    const std::vector<PlacedLine>& placed_lines() const {
        if (placed_) return *placed_;
        // Lent lines stand for all the pieces before the last, so only the last is measured. The
        // list keeps the text's line order, since the new lines are added behind the lent ones.
        const std::size_t first = lent_.placed ? pieces_.size() - 1 : 0;
        std::vector<PlacedLine> lines = lent_.placed ? std::move(*lent_.placed) : std::vector<PlacedLine>{};
        lent_.placed.reset();
        each_line([&](PangoLayoutIter* it, PangoLayoutLine* line, const Piece& p) {
            PangoRectangle logical{};
            pango_layout_iter_get_line_extents(it, nullptr, &logical);
            logical.y += p.y;
            lines.push_back({line, p.byte, logical});
        }, first);
        placed_ = std::move(lines);
        return *placed_;
    }
    std::vector<RectF> range_boxes(std::uint32_t start, std::uint32_t length) const override {
        // The boxes below rest on the layout's own glyph places; for text that the glyph walk
        // cannot draw, the base class answers instead.
        if (!glyphs_walkable()) return CanvasText::range_boxes(start, length);
        // A reveal asks for the same range frame after frame.
        for (const RangeBoxes& kept : range_boxes_)
            if (kept.start == start && kept.length == length) return kept.boxes;
        const int from = byte_index_for_utf16(text_, start), to = byte_index_for_utf16(text_, start + length);
        std::vector<RectF> boxes;
        constexpr float s = PANGO_SCALE;
        // The range is cut to the line and moved into the piece's own bytes before Pango is asked.
        // For a piece starting at byte 40, a line at 5 of length 10 covers 45 to 55, so a range
        // from 50 to 70 asks for 10 to 15.
        for (const PlacedLine& l : placed_lines()) {
            const int line_start = l.byte + l.line->start_index;
            if (line_start >= to || line_start + l.line->length <= from) continue;
            int* ranges = nullptr;
            int count = 0;
            pango_layout_line_get_x_ranges(l.line, std::max(from, line_start) - l.byte,
                                           std::min(to, line_start + l.line->length) - l.byte, &ranges, &count);
            // Pango returns pairs of left and right edges, more than one where text of both
            // directions mixes. They are already measured from the layout's left edge, so the
            // line's own x is not added.
            for (int i = 0; i < count; ++i)
                boxes.push_back({ranges[2 * i] / s, l.logical.y / s, ranges[2 * i + 1] / s,
                                 (l.logical.y + l.logical.height) / s});
            g_free(ranges);
        }
        // At most four ranges are kept, and the oldest goes first.
        if (range_boxes_.size() >= 4) range_boxes_.erase(range_boxes_.begin());
        range_boxes_.push_back({start, length, boxes});
        return boxes;
    }
    // The one layout of a text not made of pieces.
    PangoLayout* layout() const { return pieces_.size() == 1 && pieces_[0].lines < 0 ? pieces_[0].layout : nullptr; }

    // The glyphs as the walk draws them, found once: a layout never changes.
    // Places are DIP from the layout's origin, in the parts Pango's renderer
    // adds them in (a run's origin, then the glyph's offset from it).
    struct PlannedGlyph {
        unsigned long index;
        double x, y;  // y: 0 on the run's baseline
        int byte;     // of the text, for the glyph's fade
    };
    struct PlannedRun {
        // Borrowed from the Pango font, which the run's item holds and the layout keeps alive; it
        // is not to be destroyed here.
        cairo_scaled_font_t* font;
        double x, y;
        std::vector<PlannedGlyph> glyphs;
    };
    struct PlannedLine {
        double left, top, right, bottom;  // ink and logical box
        std::vector<PlannedRun> runs;
    };
    const std::vector<PlannedLine>& glyph_plan() const {
        if (!plan_) plan_ = find_glyph_plan();
        return *plan_;
    }
    // Turns lines, runs and glyphs into places that draw_faded_glyphs only has to shift by the
    // text's origin. Offsets are summed in whole Pango units and divided at the end, so no
    // rounding builds up along a line.
    std::vector<PlannedLine> find_glyph_plan() const {
        const std::size_t first = lent_.plan ? pieces_.size() - 1 : 0;
        std::vector<PlannedLine> lines = lent_.plan ? std::move(*lent_.plan) : std::vector<PlannedLine>{};
        lent_.plan.reset();
        constexpr double ps = PANGO_SCALE;
        each_line([&](PangoLayoutIter* it, PangoLayoutLine* line, const Piece& p) {
            PangoRectangle ink{}, logical{};
            pango_layout_iter_get_line_extents(it, &ink, &logical);
            ink.y += p.y;
            logical.y += p.y;
            // The box joins ink and logical extents, so glyphs that overhang their line still
            // count when draw_faded_glyphs drops lines outside the clip.
            PlannedLine planned{std::min(logical.x, ink.x) / ps, std::min(logical.y, ink.y) / ps,
                                std::max(logical.x + logical.width, ink.x + ink.width) / ps,
                                std::max(logical.y + logical.height, ink.y + ink.height) / ps, {}};
            const int line_x = logical.x, baseline = pango_layout_iter_get_baseline(it) + p.y;
            int x_off = 0;
            for (GSList* l = line->runs; l; l = l->next) {
                const auto* run = static_cast<const PangoGlyphItem*>(l->data);
                cairo_scaled_font_t* font = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(run->item->analysis.font));
                const int width = pango_glyph_string_get_width(run->glyphs);
                x_off += run->start_x_offset;
                // A run starts after the widths and offsets of the runs before it; a positive
                // y_offset lifts it above the baseline. On a line at 0, after a first run 10240
                // units wide, the second starts at 10 DIP.
                PlannedRun r{font, static_cast<double>(line_x + x_off) / PANGO_SCALE,
                             static_cast<double>(baseline - run->y_offset) / PANGO_SCALE, {}};
                int x_position = 0;
                for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
                    const PangoGlyphInfo& gi = run->glyphs->glyphs[i];
                    // Empty and unknown glyphs are left out of the plan, but their width is still
                    // added below, so the glyphs after them keep their places.
                    if (gi.glyph != PANGO_GLYPH_EMPTY && !(gi.glyph & PANGO_GLYPH_UNKNOWN_FLAG))
                        r.glyphs.push_back({gi.glyph, static_cast<double>(x_position + gi.geometry.x_offset) / PANGO_SCALE,
                                            static_cast<double>(gi.geometry.y_offset) / PANGO_SCALE,
                                            p.byte + run->item->offset + run->glyphs->log_clusters[i]});
                    x_position += gi.geometry.width;
                }
                x_off += width + run->end_x_offset;
                planned.runs.push_back(std::move(r));
            }
            lines.push_back(std::move(planned));
        }, first);
        return lines;
    }

    std::shared_ptr<const CanvasText> share() const override {
        // Returns this object itself when a shared_ptr already owns it. Otherwise a new text is
        // made on the same layouts; it gets the metrics but none of the cached results.
        if (auto owned = weak_from_this().lock()) return owned;
        std::vector<Piece> pieces = pieces_;
        // The new text's destructor will give back one reference per piece, so one is taken for
        // each here, before it is built.
        for (const Piece& p : pieces) g_object_ref(p.layout);
        return std::make_shared<PangoCanvasText>(std::move(pieces), text_, metrics_);
    }

    std::vector<TextLinePrint> line_prints() const override {
        if (!prints_) prints_ = find_line_prints();
        return *prints_;
    }
    // A line's print: its place, and each run's font with its glyphs and
    // where they go.
    std::vector<TextLinePrint> find_line_prints() const {
        // Lent prints cover the lines before the last piece. They remain right because those lines
        // keep both their place and their glyphs in the grown text.
        const std::size_t first = lent_.prints ? pieces_.size() - 1 : 0;
        std::vector<TextLinePrint> prints = lent_.prints ? std::move(*lent_.prints) : std::vector<TextLinePrint>{};
        lent_.prints.reset();
        constexpr float s = PANGO_SCALE;
        // Depends on the order of the values, so the same glyphs arranged differently give a
        // different print.
        auto mix = [](std::uint64_t h, std::uint64_t v) {
            h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
            return h * 1099511628211ull;
        };
        each_line([&](PangoLayoutIter* it, PangoLayoutLine* line, const Piece& p) {
            PangoRectangle ink{}, logical{};
            pango_layout_iter_get_line_extents(it, &ink, &logical);
            ink.y += p.y;
            logical.y += p.y;
            const int baseline = pango_layout_iter_get_baseline(it) + p.y;
            // Position is hashed first: a line with the same glyphs but another x or baseline has
            // another print.
            std::uint64_t h = mix(mix(1469598103934665603ull, static_cast<std::uint32_t>(logical.x)),
                                  static_cast<std::uint32_t>(baseline));
            for (GSList* l = line->runs; l; l = l->next) {
                const auto* run = static_cast<const PangoGlyphItem*>(l->data);
                // Fonts are told apart by address, so prints can be compared only within one
                // process and while the fonts are alive.
                h = mix(h, reinterpret_cast<std::uintptr_t>(run->item->analysis.font));
                h = mix(h, static_cast<std::uint32_t>(run->y_offset));
                h = mix(h, static_cast<std::uint32_t>(run->start_x_offset));
                h = mix(h, static_cast<std::uint32_t>(run->end_x_offset));
                h = mix(h, run->item->analysis.flags);
                for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
                    const PangoGlyphInfo& gi = run->glyphs->glyphs[i];
                    h = mix(h, gi.glyph);
                    h = mix(h, static_cast<std::uint32_t>(gi.geometry.width));
                    h = mix(h, static_cast<std::uint32_t>(gi.geometry.x_offset));
                    h = mix(h, static_cast<std::uint32_t>(gi.geometry.y_offset));
                }
            }
            RectF box{logical.x / s, logical.y / s, (logical.x + logical.width) / s, (logical.y + logical.height) / s};
            // Ink without area, as on a line of spaces, says nothing about where the line is;
            // joining it in could stretch the box.
            if (ink.width > 0 && ink.height > 0)
                box = {std::min(box.left, ink.x / s), std::min(box.top, ink.y / s),
                       std::max(box.right, (ink.x + ink.width) / s), std::max(box.bottom, (ink.y + ink.height) / s)};
            const int line_start = p.byte + line->start_index;
            // The range is in bytes of the whole text, with the end exclusive, so the start within
            // the piece is moved by the piece's own first byte.
            prints.push_back({box, static_cast<std::uint32_t>(line_start),
                              static_cast<std::uint32_t>(line_start + line->length), h});
        }, first);
        return prints;
    }

    // A grown text's first `lines` lines are the text's it grew from, at the
    // same places: what that text has found about them already is taken,
    // and only the last piece is walked.
    void borrow(const PangoCanvasText& from, std::size_t lines) {
        // Copies only what the earlier text has already worked out, and leaves that text as it
        // was. `lines` must be the number of lines in all pieces but the last, since the find
        // methods then resume at the last piece; a smaller number would lose lines and a larger
        // one would repeat them.
        if (from.plan_ && from.plan_->size() >= lines)
            lent_.plan.emplace(from.plan_->begin(), from.plan_->begin() + static_cast<std::ptrdiff_t>(lines));
        if (from.prints_ && from.prints_->size() >= lines)
            lent_.prints.emplace(from.prints_->begin(), from.prints_->begin() + static_cast<std::ptrdiff_t>(lines));
        if (from.placed_ && from.placed_->size() >= lines)
            lent_.placed.emplace(from.placed_->begin(), from.placed_->begin() + static_cast<std::ptrdiff_t>(lines));
        if (from.runs_ && from.run_ends_.size() >= lines) {
            // run_ends_ says how many runs the kept lines have. Ends of 2, 3 and 5 with two lines
            // kept give the first three runs.
            const auto n = static_cast<std::ptrdiff_t>(lines ? from.run_ends_[lines - 1] : 0);
            const auto k = static_cast<std::ptrdiff_t>(lines);
            lent_.runs.emplace(std::vector<GlyphRun>(from.runs_->begin(), from.runs_->begin() + n),
                               std::vector<std::size_t>(from.run_ends_.begin(), from.run_ends_.begin() + k));
        }
    }

    // Whether a faded draw can reuse the layout's glyphs: not for boxes of
    // missing glyphs, shaped objects, rises or vertical runs, which Pango
    // draws itself. Line heights and letter spacing are in the glyphs' places
    // already.
    bool glyphs_walkable() const {
        if (!walkable_) walkable_ = find_walkable();
        return *walkable_;
    }

  private:
    // True when the only attributes are ones whose effect is already in the glyphs' places. An
    // empty list passes.
    static bool placed(const GSList* attrs) {
        for (const GSList* l = attrs; l; l = l->next) {
            const PangoAttrType type = static_cast<const PangoAttribute*>(l->data)->klass->type;
            if (type != PANGO_ATTR_LINE_HEIGHT && type != PANGO_ATTR_ABSOLUTE_LINE_HEIGHT &&
                type != PANGO_ATTR_LETTER_SPACING)
                return false;
        }
        return true;
    }
    bool find_walkable() const {
        for (const Piece& p : pieces_)
            if (PangoAttrList* attrs = pango_layout_get_attributes(p.layout)) {
                GSList* list = pango_attr_list_get_attributes(attrs);
                const bool plain = placed(list);
                // Pango hands out copies of the attributes along with the list, so both are freed
                // here, also on the way to a refusal.
                g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(pango_attribute_destroy));
                if (!plain) return false;
            }
        bool walkable = true;
        // The walk cannot be stopped from inside, so `walkable` is tested in both loops: after the
        // first refusal the remaining lines cost next to nothing.
        each_layout_line([&](PangoLayoutLine* line, const Piece&) {
            for (GSList* l = line->runs; walkable && l; l = l->next) {
                const auto* run = static_cast<const PangoGlyphItem*>(l->data);
                const PangoAnalysis& a = run->item->analysis;
                cairo_scaled_font_t* font = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(a.font));
                // A centred baseline belongs to vertical text. The font is tested as well, because
                // Cairo would put the whole canvas into an error state if it were given a broken
                // one.
                walkable = !(a.flags & PANGO_ANALYSIS_FLAG_CENTERED_BASELINE) && placed(a.extra_attrs) && font &&
                           cairo_scaled_font_status(font) == CAIRO_STATUS_SUCCESS;
                for (int i = 0; walkable && i < run->glyphs->num_glyphs; ++i) {
                    const PangoGlyph g = run->glyphs->glyphs[i].glyph;
                    // Other unknown glyphs are drawn by Pango as boxes. A space that no font has
                    // is let through: it leaves no ink, and the plan skips its glyph but counts
                    // its width.
                    walkable = g == PANGO_GLYPH_EMPTY || !(g & PANGO_GLYPH_UNKNOWN_FLAG) ||
                               g == (0x20 | PANGO_GLYPH_UNKNOWN_FLAG);
                }
            }
        });
        return walkable;
    }
    // Pango's own sums over the lines: the union of their logical boxes.
    // The lines a grown text kept are measured already in the one it grew
    // from.
    TextLayoutMetrics pieces_metrics(const PangoCanvasText* from, std::size_t kept) {
        std::size_t from_piece = 0;
        // Kept lines are copied only if the earlier text measured its own line by line. One laid
        // out whole has no line_boxes_, and then all the pieces are walked from the first.
        if (from && kept > 0 && pieces_.size() > 1 && from->line_boxes_.size() >= kept) {
            line_boxes_.assign(from->line_boxes_.begin(),
                               from->line_boxes_.begin() + static_cast<std::ptrdiff_t>(kept));
            from_piece = pieces_.size() - 1;
        }
        each_line([&](PangoLayoutIter* it, PangoLayoutLine*, const Piece& p) {
            PangoRectangle logical{};
            pango_layout_iter_get_line_extents(it, nullptr, &logical);
            logical.y += p.y;
            int y0 = 0, y1 = 0;
            // The height is the line's share of the layout's y range, not that of its glyph box.
            // Being a difference, it needs no shift by the piece's top.
            pango_layout_iter_get_line_yrange(it, &y0, &y1);
            line_boxes_.push_back({logical, static_cast<float>(y1 - y0) / PANGO_SCALE});
        }, from_piece);
        TextLayoutMetrics m;
        bool first = true;
        int left = 0, top = 0, right = 0, bottom = 0;
        for (const LineBox& b : line_boxes_) {
            const PangoRectangle& logical = b.logical;
            m.line_heights.push_back(b.height);
            // The first line sets the box, so that the zeros it starts from never count as an
            // edge; a centred text starting at x 30 is measured from 30.
            if (first) left = logical.x, top = logical.y, right = logical.x + logical.width,
                       bottom = logical.y + logical.height;
            left = std::min(left, logical.x), top = std::min(top, logical.y);
            right = std::max(right, logical.x + logical.width), bottom = std::max(bottom, logical.y + logical.height);
            first = false;
        }
        m.width = static_cast<float>(right - left) / PANGO_SCALE;
        m.height = static_cast<float>(bottom - top) / PANGO_SCALE;
        m.line_count = static_cast<std::uint32_t>(m.line_heights.size());
        return m;
    }

    std::vector<Piece> pieces_;
    std::string text_;
    struct LineBox {
        PangoRectangle logical;  // in the text, Pango units
        float height;            // of the line's y range, DIP
    };
    std::vector<LineBox> line_boxes_;  // of a text of pieces, line by line
    TextLayoutMetrics metrics_;
    mutable std::optional<bool> walkable_;
    mutable std::optional<std::vector<GlyphRun>> runs_;
    struct RangeBoxes {
        std::uint32_t start, length;
        std::vector<RectF> boxes;
    };
    mutable std::vector<RangeBoxes> range_boxes_;  // the last few asked for
    mutable std::optional<std::vector<TextLinePrint>> prints_;
    mutable std::optional<std::vector<PlannedLine>> plan_;
    mutable std::vector<std::size_t> run_ends_;  // where each line's glyph runs end
    mutable std::optional<std::vector<PlacedLine>> placed_;
    // Results for the lines before the last piece, waiting for the first request of their kind.
    // Each find method moves its own entry out and resets it; the copies made by borrow do not
    // depend on the earlier text being alive.
    struct Lent {
        std::optional<std::vector<PlannedLine>> plan;
        std::optional<std::vector<TextLinePrint>> prints;
        std::optional<std::vector<PlacedLine>> placed;
        std::optional<std::pair<std::vector<GlyphRun>, std::vector<std::size_t>>> runs;
    };
    mutable Lent lent_;  // of the lines before the last piece, until used
};

// Revisions count across every canvas, so that a canvas made where a gone
// one lay never repeats its numbers.
std::atomic<std::uint64_t> g_revisions{0};

// Owns one reference each to the surface, the drawing context and the Pango context. transform_
// repeats the matrix set on cr_ so that it can be put back after a restore, and layers_ has one
// entry for each open group. A method that changes pixels takes a new revision through touch,
// which lets a holder of the canvas see that it changed.
class CairoCanvas final : public Canvas {
  public:
    CairoCanvas(cairo_surface_t* surface, cairo_t* cr, PangoContext* context, float dpi, std::uint32_t w,
                std::uint32_t h)
        : surface_(surface), cr_(cr), context_(context), dpi_(dpi), width_(w), height_(h) {}
    // Members are destroyed after this body has run, so owner_ lets go of lent pixels only when
    // the surface over them has been released.
    ~CairoCanvas() override {
        g_object_unref(context_);
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    // Pixels lent by their owner stay until the surface on them is gone.
    void keep(std::shared_ptr<void> owner) { owner_ = std::move(owner); }
    CairoCanvas(const CairoCanvas&) = delete;
    CairoCanvas& operator=(const CairoCanvas&) = delete;

    float dpi() const override { return dpi_; }
    std::uint32_t pixel_width() const override { return width_; }
    std::uint32_t pixel_height() const override { return height_; }
    std::uint64_t revision() const override { return revision_; }

    void clear(Rgba c) override {
        touch();
        cairo_save(cr_);
        // Source replaces the pixels, alpha included. With the usual blending, clearing to a
        // transparent colour would change nothing. The clip still applies, and the restore brings
        // the old operator back.
        cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a);
        cairo_paint(cr_);
        cairo_restore(cr_);
    }

    CanvasResult fill_rect(const RectF& r, Rgba c, float radius) override {
        touch();
        rect_path(r, radius);
        cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a);
        cairo_fill(cr_);
        return status();
    }

    CanvasResult stroke_rect(const RectF& r, Rgba c, float line_width, float radius) override {
        touch();
        rect_path(r, radius);
        cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a);
        cairo_set_line_width(cr_, line_width);
        cairo_stroke(cr_);
        return status();
    }

    Transform transform() const override { return transform_; }
    void set_transform(const Transform& t) override {
        transform_ = t;
        cairo_matrix_t m;
        // Sets the matrix outright and does not multiply it onto the old one. The surface's device
        // scale lies outside this matrix, so a transform is given in DIP whatever the dpi.
        cairo_matrix_init(&m, t.xx, t.yx, t.xy, t.yy, t.x0, t.y0);
        cairo_set_matrix(cr_, &m);
    }

    tsr::Result<std::unique_ptr<CanvasText>> layout(std::string_view text, const TextStyle& s,
                                                                   const FontFace* face) override {
        // Written as negated comparisons so that a NaN is refused along with zero and negative
        // sizes.
        if (!(s.size > 0) || !(s.max_width > 0)) return std::unexpected(std::string("文字排版失败：尺寸无效"));
        // Checked up front because Pango expects valid UTF-8. With a length given, GLib also
        // refuses a zero byte inside the text.
        if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
            return std::unexpected(std::string("文字排版失败：文本不是有效的 UTF-8"));
        return std::make_unique<PangoCanvasText>(new_layout(text, s, face), std::string(text));
    }

    // A partial caption only grows: the lines of the text before that its
    // growth cannot reach are kept, and only the rest is laid out again.
    // Whatever could make the whole text break or shape otherwise is laid
    // out whole.
    tsr::Result<std::unique_ptr<CanvasText>> layout_appended(const CanvasText& before, std::string_view text,
                                                             const TextStyle& s, const FontFace* face) override {
        const auto* old = dynamic_cast<const PangoCanvasText*>(&before);
        // Only a text made by this canvas kind that is a prefix of the new one can lend lines. A
        // single-line text has no width to break at, so it is laid out whole.
        if (!old || !(s.size > 0) || !(s.max_width > 0) || s.single_line || !text.starts_with(old->text()) ||
            !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
            return layout(text, s, face);
        const std::optional<int> from = appended_from(*old, text);
        if (!from) return layout(text, s, face);
        // Laid out before the checks that need it, so each way out below must either release it or
        // hand it on.
        PangoLayout* tail = new_layout(text.substr(static_cast<std::size_t>(*from)), s, face);
        const PangoLayout* last = old->pieces().back().layout;
        // The earlier text does not keep its style, so the two layouts are compared directly.
        // Differing width, font, wrapping, alignment or attributes would mean the kept lines are
        // not the ones a fresh layout would give. The last piece can speak for those before it, as
        // they were compared in the same way when it was added.
        auto same = [&] {
            PangoLayout* l = const_cast<PangoLayout*>(last);
            const PangoFontDescription* a = pango_layout_get_font_description(l);
            const PangoFontDescription* b = pango_layout_get_font_description(tail);
            PangoAttrList* x = pango_layout_get_attributes(l);
            PangoAttrList* y = pango_layout_get_attributes(tail);
            return pango_layout_get_context(l) == pango_layout_get_context(tail) && a && b &&
                   pango_font_description_equal(a, b) && pango_layout_get_width(l) == pango_layout_get_width(tail) &&
                   pango_layout_get_wrap(l) == pango_layout_get_wrap(tail) &&
                   pango_layout_get_alignment(l) == pango_layout_get_alignment(tail) && !x == !y &&
                   (!x || pango_attr_list_equal(x, y));
        };
        std::vector<PangoCanvasText::Piece> pieces;
        int taken = 0, top = 0;
        bool found = false, found_rtl = false;
        const std::vector<float>& heights = old->metrics().line_heights;
        // Gathers the lines before the cut and adds up their heights, which gives the tail its
        // top. Two lines of 20 DIP put it at 40960 Pango units.
        old->each_layout_line([&](PangoLayoutLine* line, const PangoCanvasText::Piece& p) {
            if (found) return;
            if (p.byte + line->start_index == *from) {
                found = true;
                return;
            }
            // Lines follow each other without spacing: the next starts where
            // this one's height ends (heights are whole Pango units).
            top += static_cast<int>(std::lround(heights.at(static_cast<std::size_t>(taken)) * PANGO_SCALE));
            for (GSList* r = line->runs; r; r = r->next)
                if (static_cast<const PangoGlyphItem*>(r->data)->item->analysis.level != 0) found_rtl = true;
            if (pieces.empty() || pieces.back().layout != p.layout) {
                // The piece is copied with its place but counted anew, because the cut may fall
                // before the end of the lines it had: a piece open to its end (-1) becomes one of,
                // say, three lines.
                pieces.push_back(p);
                pieces.back().lines = 0;
            }
            ++pieces.back().lines;
            ++taken;
        });
        // The cut must fall exactly on the start of an old line, with at least one line before it
        // and left-to-right text on both sides. Up to here the pieces hold no references of their
        // own, so only the tail has to be released.
        if (!found || taken == 0 || found_rtl || !same() || !left_to_right(tail)) {
            g_object_unref(tail);
            return layout(text, s, face);
        }
        // The new text releases all its pieces, so the copied ones need a reference each. The
        // tail's own reference, from new_layout, simply passes to the new text.
        for (const PangoCanvasText::Piece& p : pieces) g_object_ref(p.layout);
        pieces.push_back({tail, -1, *from, top});
        auto made = std::make_unique<PangoCanvasText>(std::move(pieces), std::string(text), std::nullopt, old,
                                                      static_cast<std::size_t>(taken));
        // Pango cannot draw a text in pieces, so one that the glyph walk cannot handle is dropped
        // and laid out whole. Dropping it also releases the references just taken.
        if (!made->glyphs_walkable()) return layout(text, s, face);
        made->borrow(*old, static_cast<std::size_t>(taken));
        return made;
    }

    CanvasResult draw_text(const CanvasText& text, float x, float y, Rgba c,
                           std::span<const TextFade> fades) override {
        touch();
        // The text must come from this kind of canvas: any other makes the cast to a reference
        // throw std::bad_cast instead of returning an error.
        const auto& pt = dynamic_cast<const PangoCanvasText&>(text);
        PangoLayout* layout = pt.layout();
        // Unfaded text goes the same way: it draws alike and skips the lines
        // outside the clip.
        if (draw_faded_glyphs(pt, x, y, c, fades)) return status();
        // Texts of pieces are made only where the walk draws them.
        if (!layout) return std::unexpected(failure_text("文字无法绘制", 0x80004005u));
        PangoLayout* faded = nullptr;
        if (!fades.empty()) {
            // Text the glyph walk does not draw: the fades go on a copy, which
            // Pango shapes anew.
            faded = pango_layout_copy(layout);
            PangoAttrList* base = pango_layout_get_attributes(faded);
            PangoAttrList* attrs = base ? pango_attr_list_copy(base) : pango_attr_list_new();
            for (const TextFade& f : fades) {
                PangoAttribute* attr = pango_attr_foreground_alpha_new(fade_alpha(f, c));
                // Pango wants byte positions with the end exclusive, so both ends of the fade are
                // converted; adding a length in UTF-16 units to a byte position would go wrong
                // after the first character beyond ASCII.
                attr->start_index = static_cast<guint>(byte_index_for_utf16(pt.text(), f.start));
                attr->end_index = static_cast<guint>(byte_index_for_utf16(pt.text(), f.start + f.length));
                // The list takes over the attribute, so it is not freed here. The list itself is
                // released once the layout has its own hold on it.
                pango_attr_list_insert(attrs, attr);
            }
            pango_layout_set_attributes(faded, attrs);
            pango_attr_list_unref(attrs);
            layout = faded;
        }
        cairo_save(cr_);
        cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a);
        // Pango puts the layout's top left corner at the current point, not its baseline, which
        // agrees with the origin used by the glyph walk.
        cairo_move_to(cr_, x, y);
        pango_cairo_show_layout(cr_, layout);
        cairo_restore(cr_);
        if (faded) g_object_unref(faded);
        return status();
    }

    void push_clip(const RectF& r) override {
        // This save is what pop_clip restores, so pushes and pops must pair up and nest. Cairo can
        // only narrow a clip; going back to the earlier state is the way to widen it again.
        cairo_save(cr_);
        // The clip uses the whole current path, so whatever an earlier call left in it has to go
        // first.
        cairo_new_path(cr_);
        cairo_rectangle(cr_, r.left, r.top, r.width(), r.height());
        cairo_clip(cr_);
    }
    void push_clip_rects(std::span<const RectF> rects) override {
        cairo_save(cr_);
        cairo_new_path(cr_);
        // Rectangles all turn the same way: the non-zero rule keeps their union.
        for (const RectF& r : rects)
            if (r.right > r.left && r.bottom > r.top) cairo_rectangle(cr_, r.left, r.top, r.width(), r.height());
        // If no rectangle has any area, the path is empty and the clip lets nothing through, which
        // is the union of no rectangles.
        cairo_clip(cr_);
    }
    void pop_clip() override {
        cairo_restore(cr_);
        set_transform(transform_);  // a transform set inside the clip outlives it
    }

    CanvasResult draw_canvas(const Canvas& source, float x, float y) override {
        touch();
        const auto* other = dynamic_cast<const CairoCanvas*>(&source);
        if (!other) return std::unexpected(failure_text("不是同类画布", 0x80004005u));
        // Finishes drawing still pending on the source before its pixels are read.
        cairo_surface_flush(other->surface_);
        cairo_save(cr_);
        cairo_set_source_surface(cr_, other->surface_, x, y);
        // Pixels are copied unsmoothed. The source surface has its own device scale, so a canvas
        // of the same dpi lands pixel on pixel when x and y fall on whole pixels.
        cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_NEAREST);
        cairo_paint(cr_);
        cairo_restore(cr_);
        return status();
    }

    std::uint32_t pixel(std::uint32_t x, std::uint32_t y) const override {
        // Outside the canvas the answer is 0, the same as for a clear pixel.
        if (x >= width_ || y >= height_) return 0;
        cairo_surface_flush(surface_);
        const unsigned char* data = cairo_image_surface_get_data(surface_);
        const int stride = cairo_image_surface_get_stride(surface_);
        std::uint32_t v = 0;
        // Rows are `stride` bytes apart, which may be more than four times the width. The value is
        // ARGB in the machine's byte order with colours multiplied by alpha, so opaque red reads
        // as 0xFFFF0000.
        std::memcpy(&v, data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) + x * 4u, 4);
        return v;
    }

    std::optional<RectF> painted_bounds() const override {
        // Finds the first and last painted rows, then narrows in from both sides between them, and
        // returns the box in DIP. A canvas with no paint gives nullopt.
        cairo_surface_flush(surface_);
        const unsigned char* data = cairo_image_surface_get_data(surface_);
        const int stride = cairo_image_surface_get_stride(surface_);
        auto row_at = [&](std::uint32_t y) { return data + static_cast<std::size_t>(y) * stride; };
        // Whether a row holds paint, 32 bytes at a time: a text layer's
        // rows are mostly clear.
        auto painted = [&](std::uint32_t y) {
            const unsigned char* row = row_at(y);
            const std::size_t bytes = std::size_t{width_} * 4;
            std::size_t i = 0;
            for (; i + 32 <= bytes; i += 32) {
                std::uint64_t w[4];
                std::memcpy(w, row + i, sizeof w);
                if (w[0] | w[1] | w[2] | w[3]) return true;
            }
            for (; i < bytes; ++i)
                if (row[i]) return true;
            return false;
        };
        std::uint32_t top = 0;
        while (top < height_ && !painted(top)) ++top;
        if (top == height_) return std::nullopt;
        // Needs no lower limit: the row at `top` is known to hold paint, so the search stops there
        // at the latest.
        std::uint32_t bottom = height_;
        while (!painted(bottom - 1)) --bottom;
        // Between them each row is looked at only outside the box so far.
        std::uint32_t left = width_, right = 0;
        // Left can only move left and right only right. On a canvas 100 pixels wide, after a row
        // painted from 40 to 59, the next row is read only at 0 to 39 and 60 to 99, and even there
        // just until paint is found.
        for (std::uint32_t y = top; y < bottom; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(row_at(y));
            std::uint32_t x = 0;
            while (x < left && row[x] == 0) ++x;
            left = x;
            std::uint32_t end = width_;
            while (end > right && row[end - 1] == 0) --end;
            right = end;
        }
        if (right <= left) return std::nullopt;
        // Pixels become DIP, with right and bottom exclusive: pixels 20 to 60 at 192 dpi give 10
        // to 30.
        const float s = 96.0f / dpi_;
        return RectF{left * s, top * s, right * s, bottom * s};
    }

    std::optional<LentPixels> lend_pixels() override {
        // While a layer is open, drawing goes to its group and not to surface_, so writing to
        // these pixels would go below the layer and past its mask.
        if (!layers_.empty()) return std::nullopt;
        cairo_save(cr_);
        // Cairo reports the clip in user space. With the identity matrix that means DIP on the
        // surface, which the factor s below turns into pixels. The restore puts the canvas's
        // matrix back.
        cairo_identity_matrix(cr_);
        cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr_);
        cairo_restore(cr_);
        std::optional<LentPixels> out;
        // Cairo reports an error when the clip is not made of rectangles. Nothing is lent then, as
        // a list of boxes could not tell the writer where to stop.
        if (list->status == CAIRO_STATUS_SUCCESS) {
            out.emplace();
            const double s = dpi_ / 96.0;
            // Rounds to a whole pixel and says whether the value was one already. At 144 dpi an
            // edge at 10 becomes 15 and passes, while an edge at 11 becomes 16.5 and the loan is
            // refused, because a partly covered pixel would need blending.
            auto whole = [](double v, std::int32_t& to) {
                const double r = std::nearbyint(v);
                to = static_cast<std::int32_t>(r);
                return std::fabs(v - r) < 1e-6;
            };
            for (int i = 0; out && i < list->num_rectangles; ++i) {
                const cairo_rectangle_t& r = list->rectangles[i];
                LentPixels::Box b;
                if (!whole(r.x * s, b.left) || !whole(r.y * s, b.top) || !whole((r.x + r.width) * s, b.right) ||
                    !whole((r.y + r.height) * s, b.bottom)) {
                    out.reset();
                    break;
                }
                // Cut to the canvas, so that the writer can trust the boxes as bounds. A clip that
                // leaves nothing gives an empty list, not a refusal.
                b.left = std::max(b.left, 0), b.top = std::max(b.top, 0);
                b.right = std::min(b.right, static_cast<std::int32_t>(width_));
                b.bottom = std::min(b.bottom, static_cast<std::int32_t>(height_));
                if (b.left < b.right && b.top < b.bottom) out->boxes.push_back(b);
            }
        }
        cairo_rectangle_list_destroy(list);
        if (!out) return out;
        // The revision is taken at the loan, since the canvas does not see the writes themselves.
        // The flush lets Cairo finish its own drawing before someone else touches the memory.
        touch();
        cairo_surface_flush(surface_);
        out->data = cairo_image_surface_get_data(surface_);
        out->stride = cairo_image_surface_get_stride(surface_);
        if (!out->data) return std::nullopt;
        return out;
    }
    // To be called after writing to lent pixels and before drawing again: it tells Cairo that
    // anything it remembers of the surface is out of date.
    void pixels_written() override { cairo_surface_mark_dirty(surface_); }

    // The result points into the surface: it is valid only while the canvas lives, and later
    // drawing shows through it.
    CanvasImage image() const {
        cairo_surface_flush(surface_);
        return {cairo_image_surface_get_data(surface_), cairo_image_surface_get_stride(surface_),
                static_cast<int>(width_), static_cast<int>(height_)};
    }

    CanvasResult fill_path(const CanvasPath& path, Rgba c) override {
        touch();
        trace(path);
        cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a);
        cairo_fill(cr_);
        return status();
    }

    CanvasResult stroke_path(const CanvasPath& path, Rgba c, float line_width) override {
        touch();
        trace(path);
        cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a);
        cairo_set_line_width(cr_, line_width);
        cairo_stroke(cr_);
        return status();
    }

    CanvasResult fill_rect_gradient(const RectF& r, const LinearGradient& g) override {
        touch();
        // The quick way either draws the whole rectangle or draws nothing and returns false, so
        // falling through to Cairo's own gradient never paints twice.
        if (fill_large_two_stop_gradient(r, g)) return status();
        cairo_pattern_t* pattern = cairo_pattern_create_linear(g.x0, g.y0, g.x1, g.y1);
        for (const GradientStop& s : g.stops)
            cairo_pattern_add_color_stop_rgba(pattern, s.position, s.colour.r, s.colour.g, s.colour.b, s.colour.a);
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
        rect_path(r, 0);
        cairo_set_source(cr_, pattern);
        cairo_fill(cr_);
        cairo_pattern_destroy(pattern);
        return status();
    }

    // A large card face in two stops, drawn upright: its pixels are worked
    // out here, a table of the colours along the line read per pixel, and
    // filled as an image, which costs a fraction of the compositor's own
    // gradient; a level apart at most, where a channel's rounding falls.
    bool fill_large_two_stop_gradient(const RectF& r, const LinearGradient& g) {
        // The colour table below runs straight from the first stop to the second, so it fits just
        // two stops that lie at the very ends of the line.
        if (g.stops.size() != 2 || g.stops[0].position != 0 || g.stops[1].position != 1) return false;
        cairo_matrix_t m;
        cairo_get_matrix(cr_, &m);
        // Without rotation, shearing or mirroring, the rectangle stays upright, and a step along a
        // row is a constant step along the gradient.
        if (m.xy != 0 || m.yx != 0 || !(m.xx > 0) || !(m.yy > 0)) return false;
        double cx0 = 0, cy0 = 0, cx1 = 0, cy1 = 0;
        // Only the part inside the clip is worked out. The clip's extents come in user space, the
        // same as the rectangle, so the two can be intersected directly.
        cairo_clip_extents(cr_, &cx0, &cy0, &cx1, &cy1);
        const double ux0 = std::max<double>(r.left, cx0), uy0 = std::max<double>(r.top, cy0);
        const double ux1 = std::min<double>(r.right, cx1), uy1 = std::min<double>(r.bottom, cy1);
        if (!(ux1 > ux0 && uy1 > uy0)) return false;
        // The box after the transform, widened outwards to whole numbers so that edges covering
        // part of a pixel have a colour to take.
        const double bx0 = std::floor(m.xx * ux0 + m.x0), by0 = std::floor(m.yy * uy0 + m.y0);
        const double bx1 = std::ceil(m.xx * ux1 + m.x0), by1 = std::ceil(m.yy * uy1 + m.y0);
        // Small areas are left to Cairo, since filling the table would cost more than it saves. An
        // area of 128 by 128 is exactly the limit and is taken; a side longer than 16384 is not.
        if (!(bx1 - bx0 >= 1 && by1 - by0 >= 1) || (bx1 - bx0) * (by1 - by0) < kLargeGradientPixels ||
            bx1 - bx0 > 16384 || by1 - by0 > 16384)
            return false;
        const double dx = g.x1 - g.x0, dy = g.y1 - g.y0, l2 = dx * dx + dy * dy;
        // A line whose ends coincide has no direction, and the divisions by l2 would fail.
        if (!(l2 > 0)) return false;
        // t of a device pixel's centre, along the line in user space.
        const double a = dx / (m.xx * l2), b = dy / (m.yy * l2);
        const double c = -(dx * (m.x0 / m.xx + g.x0) + dy * (m.y0 / m.yy + g.y0)) / l2;
        const Rgba c0 = g.stops[0].colour, c1 = g.stops[1].colour;
        auto unit = [](float v) { return std::clamp(static_cast<double>(v), 0.0, 1.0); };
        gradient_table_.resize(kGradientSteps + 1);
        for (std::uint32_t i = 0; i <= kGradientSteps; ++i) {
            const double t = static_cast<double>(i) / kGradientSteps;
            auto mix = [&](float p, float q) { return unit(p) + (unit(q) - unit(p)) * t; };
            // Colours are mixed first and multiplied by the mixed alpha afterwards, as the surface
            // format holds premultiplied values. Halfway from clear white to opaque white this
            // gives 0x80808080.
            const double al = mix(c0.a, c1.a);
            auto byte = [](double v) { return static_cast<std::uint32_t>(v * 255 + 0.5); };
            gradient_table_[i] = byte(al) << 24 | byte(mix(c0.r, c1.r) * al) << 16 | byte(mix(c0.g, c1.g) * al) << 8 |
                                 byte(mix(c0.b, c1.b) * al);
        }
        // The table's runs of one colour: a row is filled run by run.
        gradient_runs_.resize(kGradientSteps + 1);
        // Goes backwards, because an entry looks at the one after it. gradient_runs_ holds the
        // last index of the same colour and gradient_run_starts_ the first: colours A, A, B give
        // 1, 1, 2 and 0, 0, 2.
        for (std::uint32_t i = kGradientSteps + 1; i-- > 0;)
            gradient_runs_[i] = i < kGradientSteps && gradient_table_[i + 1] == gradient_table_[i] ? gradient_runs_[i + 1]
                                                                                                  : i;
        gradient_run_starts_.resize(kGradientSteps + 1);
        for (std::uint32_t i = 0; i <= kGradientSteps; ++i)
            gradient_run_starts_[i] =
                i > 0 && gradient_table_[i - 1] == gradient_table_[i] ? gradient_run_starts_[i - 1] : i;
        const auto w = static_cast<int>(bx1 - bx0), h = static_cast<int>(by1 - by0);
        // One buffer for the thread's canvases: a card's pictures are new
        // canvases at each height, and new memory costs its page faults.
        thread_local std::vector<std::uint32_t> pixels;
        // The buffer grows but never shrinks. Rows are packed at the current width, so what a
        // larger picture left behind lies past the last row and is not read.
        pixels.resize(std::max(pixels.size(), static_cast<std::size_t>(w) * static_cast<std::size_t>(h)));
        const double step = a * kGradientSteps, last = kGradientSteps;
        for (int y = 0; y < h; ++y) {
            std::uint32_t* row = pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
            // Counted in table steps at the pixel's centre; the last half makes the later cut to a
            // whole index round to the nearest entry. at() holds the ends, so pixels beyond the
            // line take the end colours.
            const double start = (a * (bx0 + 0.5) + b * (by0 + y + 0.5) + c) * kGradientSteps + 0.5;
            auto at = [&](int x) { return std::clamp(start + step * x, 0.0, last); };
            for (int x = 0; x < w;) {
                const auto i = static_cast<std::uint32_t>(at(x));
                // The first pixel past the run: where the position reaches
                // the run's far end, found from the estimate by the same sums.
                int end = w;
                // Falling gradients mirror this in the other branch. With a step of zero, or in
                // the run at the end being approached, no further change comes, and the rest of
                // the row is filled at once.
                if (step > 0 && gradient_runs_[i] < kGradientSteps) {
                    const double beyond = gradient_runs_[i] + 1.0;
                    // With start 0.5, step 4 and a run up to index 11, the position must reach 12:
                    // 11.5 / 4 rounds up to 3, so pixels 0 to 2 are filled. The two loops then
                    // correct the division's rounding against at(), and the lower limit of x + 1
                    // makes sure that the row moves forward.
                    end = static_cast<int>(std::clamp(std::ceil((beyond - start) / step), x + 1.0, double(w)));
                    while (end > x + 1 && at(end - 1) >= beyond) --end;
                    while (end < w && at(end) < beyond) ++end;
                } else if (step < 0 && gradient_run_starts_[i] > 0) {
                    const double below = gradient_run_starts_[i];
                    end = static_cast<int>(std::clamp(std::ceil((below - start) / step), x + 1.0, double(w)));
                    while (end > x + 1 && at(end - 1) < below) --end;
                    while (end < w && at(end) >= below) ++end;
                }
                std::fill(row + x, row + end, gradient_table_[i]);
                x = end;
            }
        }
        cairo_surface_t* image =
            cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.data()),
                                                CAIRO_FORMAT_ARGB32, w, h, w * 4);
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(image);
        cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
        cairo_matrix_t to_image = m;
        // A pattern's matrix leads from user space to the image: first the canvas's transform,
        // then the shift that puts the box's corner at pixel 0. With m.x0 and bx0 both 100, user x
        // 0 reads column 0.
        to_image.x0 -= bx0;
        to_image.y0 -= by0;
        cairo_pattern_set_matrix(pattern, &to_image);
        rect_path(r, 0);
        cairo_set_source(cr_, pattern);
        cairo_fill(cr_);
        // cr_ goes on holding this pattern, and with it the shared buffer, as its source. A draw
        // must therefore set its own source and not count on the one left behind.
        cairo_pattern_destroy(pattern);
        cairo_surface_destroy(image);
        return true;
    }

    CanvasResult stroke_path_dashed(const CanvasPath& path, Rgba c, float line_width,
                                    std::span<const float> dashes) override {
        touch();
        std::vector<double> lengths;
        // Dashes are given in multiples of the line width, while Cairo takes lengths: 3 at a width
        // of 2 becomes 6. With no dashes at all the line is solid.
        for (float d : dashes) lengths.push_back(static_cast<double>(d) * line_width);
        trace(path);
        // Keeps caps, joins and dashes from reaching later strokes. The path is not part of what
        // Cairo saves, so tracing it beforehand is fine.
        cairo_save(cr_);
        cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a);
        cairo_set_line_width(cr_, line_width);
        cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
        cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
        cairo_set_miter_limit(cr_, 10);
        cairo_set_dash(cr_, lengths.data(), static_cast<int>(lengths.size()), 0);
        cairo_stroke(cr_);
        cairo_restore(cr_);
        return status();
    }

    CanvasResult fill_path_image(const CanvasPath& path, const CanvasImageRef& image, const Transform& placement,
                                 float opacity) override {
        return image_fill(path, image, placement, opacity, CAIRO_OPERATOR_OVER);
    }

    CanvasResult put_path_image(const CanvasPath& path, const CanvasImageRef& image,
                                const Transform& placement) override {
        // Replaces what is under the path, alpha included, so clear parts of the image leave clear
        // pixels where blending would keep the old ones.
        return image_fill(path, image, placement, 1, CAIRO_OPERATOR_SOURCE);
    }

    CanvasResult image_fill(const CanvasPath& path, const CanvasImageRef& image, const Transform& placement,
                            float opacity, cairo_operator_t op) {
        touch();
        // An image without pixels or size draws nothing and counts as success.
        if (!image.pixels || image.width == 0 || image.height == 0) return {};
        // Cairo only reads the pixels; the surface borrows them for this call.
        cairo_surface_t* surface = cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(image.pixels)), CAIRO_FORMAT_ARGB32,
            static_cast<int>(image.width), static_cast<int>(image.height), static_cast<int>(image.width * 4));
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(surface);
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
        cairo_pattern_set_filter(pattern, CAIRO_FILTER_FAST);
        // A pattern's matrix maps user space to the image.
        cairo_matrix_t m;
        cairo_matrix_init(&m, placement.xx, placement.yx, placement.xy, placement.yy, placement.x0, placement.y0);
        // The inverse is written over m. A placement that doubles and shifts by 10 takes user x 30
        // to image x 10. One that flattens the image has no inverse; it would cover no area, so
        // nothing is drawn.
        const bool invertible = cairo_matrix_invert(&m) == CAIRO_STATUS_SUCCESS;
        if (invertible) {
            cairo_pattern_set_matrix(pattern, &m);
            trace(path);
            cairo_save(cr_);
            cairo_set_source(cr_, pattern);
            cairo_set_operator(cr_, op);
            // At full opacity a fill gives the same pixels as a paint through
            // the path as a clip, for less work.
            if (opacity >= 1) {
                cairo_fill(cr_);
            } else {
                // Painting with an opacity takes no path, so the path becomes the clip for it; the
                // restore below removes it again.
                cairo_clip(cr_);
                cairo_paint_with_alpha(cr_, opacity);
            }
            cairo_restore(cr_);
        }
        cairo_pattern_destroy(pattern);
        cairo_surface_destroy(surface);
        return status();
    }

    void push_layer(const LayerMask& mask, float opacity) override {
        // The mask becomes the clip, traced under the transform in force
        // now; the layer's group is only as large as that clip. Cairo has no
        // path booleans: the cut-out is cleared by an even-odd clip of a
        // rectangle that holds it.
        cairo_save(cr_);
        if (mask.shape && !mask.shape->segments.empty()) {
            trace(*mask.shape);
            cairo_clip(cr_);
        }
        if (mask.cut_out && !mask.cut_out->segments.empty()) {
            trace(*mask.cut_out);
            double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
            cairo_path_extents(cr_, &x1, &y1, &x2, &y2);
            cairo_rectangle(cr_, x1 - 1e6, y1 - 1e6, x2 - x1 + 2e6, y2 - y1 + 2e6);
            // Inside the cut-out a point is enclosed by both the shape and the rectangle, which
            // even-odd counts as outside; around it the rectangle alone counts. The rule then goes
            // back to non-zero, so that fills inside the layer are not affected.
            cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
            cairo_clip(cr_);
            cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
        }
        // The opacity waits here until pop_layer, which applies it once to the finished group, so
        // shapes overlapping inside the layer do not show through one another.
        layers_.push_back({.opacity = opacity});
        cairo_push_group(cr_);
    }

    CanvasResult pop_layer() override {
        touch();
        // Asked before Cairo is: popping a group that was never pushed would leave cr_ in an error
        // state that spoils all later drawing.
        if (layers_.empty()) return std::unexpected(failure_text("没有可弹出的图层", 0x8000FFFFu));
        const Layer layer = layers_.back();
        layers_.pop_back();
        // The order matters: the group is painted while the mask's clip is still in force, and
        // then the restore undoes the save made by push_layer.
        cairo_pop_group_to_source(cr_);
        cairo_paint_with_alpha(cr_, layer.opacity);
        cairo_restore(cr_);
        set_transform(transform_);  // a transform set inside the layer outlives it
        return status();
    }

    CanvasMade make_similar(float width, float height) const override;
    CanvasMade decode_png(std::span<const unsigned char> png) const override;

  private:
    // Returns a layout whose one reference belongs to the caller. layout and layout_appended both
    // build through here, which is what makes a tail comparable with the lines it is joined to.
    PangoLayout* new_layout(std::string_view text, const TextStyle& s, const FontFace* face) {
        PangoLayout* layout = pango_layout_new(face ? font_face_context(*face) : context_);
        PangoFontDescription* font = pango_font_description_new();
        const std::string family = face ? std::string(face->family()) : font_family_for(s.font);
        pango_font_description_set_family(font, family.c_str());
        pango_font_description_set_weight(font, static_cast<PangoWeight>(s.weight));
        // An absolute size is not scaled by the resolution of the font map, as a size in points
        // would be: 16 DIP is 16384 Pango units.
        pango_font_description_set_absolute_size(font, static_cast<double>(s.size) * PANGO_SCALE);
        if (face && face->sets_axes()) {
            const std::string axes = "wght=" + std::to_string(s.weight) + ",opsz=" + std::to_string(s.size);
            pango_font_description_set_variations(font, axes.c_str());
        }
        pango_layout_set_font_description(layout, font);
        pango_font_description_free(font);
        // The limit keeps the product inside an int: a million DIP is 1,024,000,000 Pango units,
        // about half of what fits.
        pango_layout_set_width(layout, static_cast<int>(std::min(s.max_width, 1.0e6f) * PANGO_SCALE));
        pango_layout_set_wrap(layout, s.wrap == TextWrap::Char   ? PANGO_WRAP_CHAR
                                      : s.wrap == TextWrap::Word ? PANGO_WRAP_WORD
                                                                 : PANGO_WRAP_WORD_CHAR);
        pango_layout_set_alignment(layout, s.align == TextAlign::Center     ? PANGO_ALIGN_CENTER
                                           : s.align == TextAlign::Trailing ? PANGO_ALIGN_RIGHT
                                                                            : PANGO_ALIGN_LEFT);
        // Attributes made without a range cover the whole text. These kinds are the ones that
        // placed() accepts, so a text with a line height or letter spacing can still be drawn from
        // its glyphs.
        if (s.line_height || s.letter_spacing != 0) {
            PangoAttrList* attrs = pango_attr_list_new();
            // An absolute line height: every line takes the same advance.
            if (s.line_height)
                pango_attr_list_insert(
                    attrs, pango_attr_line_height_new_absolute(static_cast<int>(*s.line_height * PANGO_SCALE)));
            if (s.letter_spacing != 0)
                pango_attr_list_insert(attrs,
                                       pango_attr_letter_spacing_new(static_cast<int>(s.letter_spacing * PANGO_SCALE)));
            pango_layout_set_attributes(layout, attrs);
            pango_attr_list_unref(attrs);
        }
        // Comes after the width set above and overrides it: -1 turns wrapping off.
        if (s.single_line) pango_layout_set_width(layout, -1);
        pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
        return layout;
    }

    // Where the text that grew from `old` is laid out again from: the start
    // of the old text's last line whose break and glyphs nothing appended can
    // change. None where that cannot be told.
    static std::optional<int> appended_from(const PangoCanvasText& old, std::string_view text) {
        const std::string_view was = old.text();
        // Paragraph breaks, tabs and controls lay out by more than the line.
        for (const char ch : text)
            if (static_cast<unsigned char>(ch) < 0x20) return std::nullopt;
        if (text.find("\u2028") != std::string_view::npos || text.find("\u2029") != std::string_view::npos)
            return std::nullopt;
        struct Line {
            const PangoCanvasText::Piece* piece;
            int start, length;  // bytes of the piece's layout
        };
        std::vector<Line> lines;
        old.each_layout_line([&](PangoLayoutLine* line, const PangoCanvasText::Piece& p) {
            lines.push_back({&p, line->start_index, line->length});
        });
        // Lines from the last down: the first whose start a growth of the
        // text cannot reach. Its start's first break chance and a margin of
        // characters after it lie in the old text: the line before it was
        // broken, measured and shaped by them.
        constexpr long kMargin = 8;
        // With one line there is none before the cut to keep.
        if (lines.size() < 2) return std::nullopt;
        // Stops at the second line for the same reason: cutting at the first would mean laying out
        // everything.
        for (std::size_t k = lines.size() - 1; k >= 1; --k) {
            const Line& line = lines[k];
            int count = 0;
            // Break chances are listed by character while lines are measured in bytes, so
            // positions are converted here, and back again before the cut is returned.
            const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(line.piece->layout, &count);
            const char* base = pango_layout_get_text(line.piece->layout);
            const long at = g_utf8_pointer_to_offset(base, base + line.start);
            const long end = std::min<long>(g_utf8_pointer_to_offset(base, base + line.start + line.length), count - 1);
            // Looks for the end of the line's first unbreakable stretch. The line before was
            // broken because that stretch did not fit; were it still open at the end of the text,
            // new characters could change it and move the break.
            long chance = at + 1;
            while (chance < end && !attrs[chance].is_line_break) ++chance;
            if (chance > end || !attrs[chance].is_line_break) continue;
            const std::size_t after =
                static_cast<std::size_t>(line.piece->byte + (g_utf8_offset_to_pointer(base, chance) - base));
            // The stretch must also be followed by enough old text. If it ends at character 36 of
            // 50, 14 follow and this line will do; if the text had 40, only 4 would follow, and
            // the line above is tried.
            if (after > was.size() ||
                g_utf8_strlen(was.data() + after, static_cast<gssize>(was.size() - after)) < kMargin)
                continue;
            const int from = line.piece->byte + line.start;
            // A failed test ends the search, although a line higher up might pass; the caller then
            // lays out the whole text, which is slower but gives the same result.
            if (!clean_prefix(was, from)) return std::nullopt;
            return from;
        }
        return std::nullopt;
    }

    // The text before a cut resolves its scripts by itself: a strong script
    // is met first and no bracket or quote is open across the cut, and the
    // cut starts on a character of a strong script.
    static bool clean_prefix(std::string_view text, int cut) {
        auto strong = [](gunichar c) {
            const GUnicodeScript sc = g_unichar_get_script(c);
            return sc != G_UNICODE_SCRIPT_COMMON && sc != G_UNICODE_SCRIPT_INHERITED && sc != G_UNICODE_SCRIPT_UNKNOWN;
        };
        // A character with a script of its own must occur before the cut; otherwise the script of
        // the leading spaces or digits would be settled by text that comes later.
        bool met = false;
        for (const char* p = text.data(); p < text.data() + cut; p = g_utf8_next_char(p)) {
            const gunichar c = g_utf8_get_char(p);
            met = met || strong(c);
            // Stricter than open pairs require: a bracket or quote anywhere before the cut refuses
            // it, closed or not, so no pairs have to be tracked.
            if (g_unichar_get_mirror_char(c, nullptr) || (c >= 0x2018 && c <= 0x201F) || c == 0xAB || c == 0xBB ||
                c == 0x2039 || c == 0x203A || (c >= 0x3008 && c <= 0x301F) || (c >= 0xFF08 && c <= 0xFF09) ||
                c == 0xFF3B || c == 0xFF3D || c == 0xFF5B || c == 0xFF5D)
                return false;
        }
        // The cut must lie inside the text before the character there is decoded, and the tail
        // must open with a strong script, or it would lack what the text before it had settled.
        return met && static_cast<std::size_t>(cut) < text.size() && strong(g_utf8_get_char(text.data() + cut));
    }

    // Every run left to right at the paragraph's level: no bidi anywhere.
    static bool left_to_right(PangoLayout* layout) {
        for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next)
            for (GSList* r = static_cast<PangoLayoutLine*>(l->data)->runs; r; r = r->next)
                if (static_cast<const PangoGlyphItem*>(r->data)->item->analysis.level != 0) return false;
        return true;
    }

    // Alpha 0 would mean "unset" to Pango; the smallest step is invisible anyway.
    static guint16 fade_alpha(const TextFade& f, Rgba c) {
        // The fade multiplies the colour's own alpha and does not replace it: 0.5 on a colour at
        // 0.5 gives 0.25, or 16384 of 65535.
        const double a = std::clamp(static_cast<double>(f.alpha) * c.a, 0.0, 1.0);
        return static_cast<guint16>(std::max(1.0, std::round(a * 65535)));
    }

    // A fading text drawn from the layout's own glyphs, as Pango's renderer
    // places them, each glyph at the alpha of its range: a layout given the
    // fades as attributes would be shaped again on every frame of a reveal.
    // false (nothing drawn) for what the walk leaves to Pango.
    bool draw_faded_glyphs(const PangoCanvasText& pt, float x, float y, Rgba c, std::span<const TextFade> fades) {
        if (!pt.glyphs_walkable()) return false;
        // The buffers are the canvas's, kept between draws: a frame draws a
        // few texts, and growing fresh vectors cost more than the walk.
        GlyphScratch& k = glyph_scratch_;
        // Clearing keeps the memory that was reserved, so the next draws of similar size allocate
        // nothing.
        k.glyphs.clear();
        k.groups.clear();
        k.clip.clear();
        k.byte_alpha.clear();
        // The last range given wins where ranges overlap, as Pango's attributes
        // do: each byte's alpha is set in the fades' order, once a draw.
        if (!fades.empty()) {
            Utf16Offsets byte_of(pt.text());
            const int size = static_cast<int>(pt.text().size());
            // Bytes outside the fades keep the colour's own alpha. Faded ones go through
            // fade_alpha and back to a fraction, so they get the same steps as the attribute way
            // in draw_text. Ranges past the end are cut to the text.
            k.byte_alpha.assign(static_cast<std::size_t>(size), c.a);
            for (const TextFade& f : fades) {
                const int from = static_cast<int>(byte_of(f.start));
                const int to = static_cast<int>(byte_of(f.start + f.length));
                std::fill(k.byte_alpha.begin() + std::clamp(from, 0, size),
                          k.byte_alpha.begin() + std::clamp(std::max(from, to), 0, size), fade_alpha(f, c) / 65535.0);
            }
        }
        // Without fades the table is empty and each glyph takes the colour's alpha, so plain text
        // needs no code of its own.
        auto alpha_at = [&](int index) {
            return index >= 0 && static_cast<std::size_t>(index) < k.byte_alpha.size()
                       ? k.byte_alpha[static_cast<std::size_t>(index)]
                       : static_cast<double>(c.a);
        };
        // Lines wholly outside the clip leave no ink: they are not sent. A
        // run's glyphs go out together or not at all, as Cairo may blend a
        // call's glyphs through one mask (when their boxes overlap) and the
        // ones it draws would come out a level apart.
        if (cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr_)) {
            if (list->status == CAIRO_STATUS_SUCCESS)
                for (int i = 0; i < list->num_rectangles; ++i) {
                    const cairo_rectangle_t& r = list->rectangles[i];
                    k.clip.push_back({r.x, r.y, r.x + r.width, r.y + r.height});
                }
            const bool listed = list->status == CAIRO_STATUS_SUCCESS;
            cairo_rectangle_list_destroy(list);
            if (!listed) k.clip.clear();
        }
        // No list of rectangles could be had, or it was empty. The clip's bounding box stands in
        // for it: it may let a few lines too many through, which Cairo then clips, but it drops
        // none that show.
        if (k.clip.empty()) {
            GlyphScratch::Box e{};
            cairo_clip_extents(cr_, &e.x1, &e.y1, &e.x2, &e.y2);
            k.clip.push_back(e);
        }
        auto reaches = [&](double x1, double y1, double x2, double y2) {
            for (const GlyphScratch::Box& b : k.clip)
                if (x2 > b.x1 && x1 < b.x2 && y2 > b.y1 && y1 < b.y2) return true;
            return false;
        };
        constexpr double kInkReach = 4;
        for (const PangoCanvasText::PlannedLine& line : pt.glyph_plan()) {
            if (!reaches(x + line.left - kInkReach, y + line.top - kInkReach, x + line.right + kInkReach,
                         y + line.bottom + kInkReach))
                continue;
            for (const PangoCanvasText::PlannedRun& run : line.runs) {
                // Marks where the run's glyphs begin. A group that began earlier belongs to
                // another run, perhaps in another font, so a new one is opened even at equal
                // alpha. Five glyphs at alphas 1, 1, 1, 0.5 and 0.5 make groups of three and two.
                // Groups hold indexes and not pointers, because the glyph list may move as it
                // grows.
                const std::size_t run_first = k.glyphs.size();
                const double base_x = x + run.x, base_y = y + run.y;
                for (const PangoCanvasText::PlannedGlyph& g : run.glyphs) {
                    const double alpha = alpha_at(g.byte);
                    // A run's glyphs of one alpha go out in one call, as
                    // Pango draws a run.
                    if (k.groups.empty() || k.groups.back().first < run_first || k.groups.back().alpha != alpha)
                        k.groups.push_back({run.font, alpha, k.glyphs.size(), 0});
                    k.glyphs.push_back({g.index, base_x + g.x, g.y == 0 ? base_y : base_y + g.y});
                    ++k.groups.back().count;
                }
            }
        }
        cairo_save(cr_);
        for (const GlyphScratch::Group& g : k.groups) {
            cairo_set_scaled_font(cr_, g.font);
            cairo_set_source_rgba(cr_, c.r, c.g, c.b, g.alpha);
            cairo_show_glyphs(cr_, k.glyphs.data() + g.first, static_cast<int>(g.count));
        }
        cairo_restore(cr_);
        // True also when no line reached the clip: the text has been dealt with, and Pango must
        // not draw it again.
        return true;
    }

  public:

    CanvasResult draw_canvas_part(const Canvas& source, const RectF& from, const RectF& to, float opacity) override {
        return copy_part(source, from, to, opacity, CAIRO_OPERATOR_OVER);
    }

    // Onto clear pixels the source's own are the blend's answer; copying
    // them skips the blending.
    CanvasResult put_canvas_part(const Canvas& source, const RectF& from, const RectF& to) override {
        // Source copies alpha as well, so on pixels that are not clear this replaces what was
        // there.
        return copy_part(source, from, to, 1, CAIRO_OPERATOR_SOURCE);
    }

    CanvasResult copy_part(const Canvas& source, const RectF& from, const RectF& to, float opacity,
                           cairo_operator_t op) {
        touch();
        const auto* other = dynamic_cast<const CairoCanvas*>(&source);
        if (!other) return std::unexpected(failure_text("不是同类画布", 0x80004005u));
        // A box without size draws nothing and counts as success; it also keeps the divisions
        // below away from zero.
        if (!(to.width() > 0) || !(to.height() > 0) || !(from.width() > 0) || !(from.height() > 0)) return {};
        cairo_surface_flush(other->surface_);
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(other->surface_);
        // Pattern space is the source's DIP: the `to` box maps onto `from`.
        cairo_matrix_t m;
        // The step added last is applied first: a point is moved back by `to`, scaled, and moved
        // to `from`. With `from` {0, 0, 100, 50} and `to` {10, 10, 210, 110}, x 110 reads the
        // source at 50.
        cairo_matrix_init_translate(&m, from.left, from.top);
        cairo_matrix_scale(&m, from.width() / to.width(), from.height() / to.height());
        cairo_matrix_translate(&m, -to.left, -to.top);
        cairo_pattern_set_matrix(pattern, &m);
        cairo_pattern_set_filter(pattern, CAIRO_FILTER_BILINEAR);
        // At the source's edge, smoothing would otherwise mix in the clear space outside and leave
        // a faint border. As the edge colours now run on without end, the clip below is what keeps
        // the paint inside `to`.
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
        cairo_save(cr_);
        cairo_new_path(cr_);
        cairo_rectangle(cr_, to.left, to.top, to.width(), to.height());
        cairo_clip(cr_);
        cairo_set_source(cr_, pattern);
        cairo_set_operator(cr_, op);
        cairo_paint_with_alpha(cr_, opacity);
        cairo_restore(cr_);
        cairo_pattern_destroy(pattern);
        return status();
    }

    CanvasResult stroke_path_styled(const CanvasPath& path, Rgba c, float line_width,
                                    const StrokeStyle& style) override {
        // stroke_path sets colour and width but not caps or joins, so those set here reach its
        // stroke; the restore gives later strokes their former ones.
        cairo_save(cr_);
        cairo_set_line_cap(cr_, style.round_caps ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
        cairo_set_line_join(cr_, style.round_joins ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
        auto r = stroke_path(path, c, line_width);
        cairo_restore(cr_);
        return r;
    }

  private:
    struct Layer {
        float opacity = 1;
    };
    // Working lists for draw_faded_glyphs. Their contents mean nothing between draws; a group's
    // first and count point into `glyphs` of the same draw.
    struct GlyphScratch {
        struct Group {
            cairo_scaled_font_t* font;
            double alpha;
            std::size_t first, count;
        };
        struct Box {
            double x1, y1, x2, y2;
        };
        std::vector<cairo_glyph_t> glyphs;
        std::vector<Group> groups;
        std::vector<Box> clip;
        std::vector<double> byte_alpha;
    };
    GlyphScratch glyph_scratch_;

    void trace(const CanvasPath& path) {
        // Replaces the current path. Points are placed under the matrix in force now, so a
        // transform has to be set before tracing.
        cairo_new_path(cr_);
        for (const PathSegment& s : path.segments) {
            switch (s.kind) {
                case PathSegment::Kind::Move: cairo_move_to(cr_, s.x1, s.y1); break;
                case PathSegment::Kind::Line: cairo_line_to(cr_, s.x1, s.y1); break;
                case PathSegment::Kind::Curve: cairo_curve_to(cr_, s.x1, s.y1, s.x2, s.y2, s.x3, s.y3); break;
                case PathSegment::Kind::Close: cairo_close_path(cr_); break;
            }
        }
    }

    void rect_path(const RectF& r, float radius) {
        cairo_new_path(cr_);
        // The radius goes no further than half the shorter side: a box of 40 by 20 asked for 50
        // gets 10, which makes its short ends half circles. The sides must not be negative, as
        // clamp needs an upper limit of at least 0.
        const double rad = std::clamp<double>(radius, 0, std::min(r.width(), r.height()) / 2.0);
        if (rad <= 0) {
            cairo_rectangle(cr_, r.left, r.top, r.width(), r.height());
            return;
        }
        // Without a fresh subpath the first arc would be joined to a point left by something else.
        // Cairo links the four arcs with straight lines, clockwise from the top right corner.
        cairo_new_sub_path(cr_);
        cairo_arc(cr_, r.right - rad, r.top + rad, rad, -M_PI / 2, 0);
        cairo_arc(cr_, r.right - rad, r.bottom - rad, rad, 0, M_PI / 2);
        cairo_arc(cr_, r.left + rad, r.bottom - rad, rad, M_PI / 2, M_PI);
        cairo_arc(cr_, r.left + rad, r.top + rad, rad, M_PI, 1.5 * M_PI);
        cairo_close_path(cr_);
    }

    // Takes the next number from the count shared by the canvases. Drawing methods call it before
    // they draw, so a draw that fails changes the revision as well.
    void touch() { revision_ = ++g_revisions; }

    // Cairo keeps the first error in the context and ignores drawing from then on. An error
    // returned here may thus come from an earlier call, and it will be returned by the later ones
    // too.
    CanvasResult status() const {
        const cairo_status_t st = cairo_status(cr_);
        if (st != CAIRO_STATUS_SUCCESS) return std::unexpected(cairo_failure(st));
        return {};
    }

    cairo_surface_t* surface_;
    cairo_t* cr_;
    PangoContext* context_;
    float dpi_;
    std::uint32_t width_, height_;
    // Lives outside Cairo's saved states, so a restore does not change it; pop_clip and pop_layer
    // use it to set the matrix again.
    Transform transform_;
    std::vector<Layer> layers_;
    // A large gradient's colours along its line.
    static constexpr std::uint32_t kGradientSteps = 4096;
    static constexpr double kLargeGradientPixels = 16384;
    // Refilled for each large gradient and kept to save allocating; no colour carries over from
    // one gradient to the next.
    std::vector<std::uint32_t> gradient_table_, gradient_runs_, gradient_run_starts_;
    std::shared_ptr<void> owner_;
    std::uint64_t revision_ = ++g_revisions;
};

}  // namespace

tsr::Result<CanvasImage> canvas_image(const Canvas& canvas) {
    // The image borrows the canvas's pixels, so it must not outlive the canvas. Another kind of
    // canvas gives an error.
    const auto* cairo = dynamic_cast<const CairoCanvas*>(&canvas);
    if (!cairo) return std::unexpected(failure_text("画布没有图像数据", 0x80004005u));
    return cairo->image();
}

namespace {

// Takes the surface; the canvas draws on it at `dpi`.
CanvasMade canvas_on_surface(cairo_surface_t* surface, float dpi) {
    // Cairo reports a failed creation through the surface's status and not with a null pointer.
    // The surface was handed over, so it is released on this path too, and callers need no
    // cleanup.
    if (const cairo_status_t st = cairo_surface_status(surface); st != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return std::unexpected(cairo_failure(st));
    }
    cairo_surface_set_device_scale(surface, dpi / 96.0, dpi / 96.0);
    cairo_t* cr = cairo_create(surface);
    PangoContext* context = pango_cairo_create_context(cr);
    configure_pango_context(context);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
    return std::make_unique<CairoCanvas>(surface, cr, context, dpi,
                                         static_cast<std::uint32_t>(cairo_image_surface_get_width(surface)),
                                         static_cast<std::uint32_t>(cairo_image_surface_get_height(surface)));
}

// Keeps the place in the data between the calls of read_png_bytes; `at` never passes the end.
struct PngReader {
    std::span<const unsigned char> data;
    std::size_t at = 0;
};

cairo_status_t read_png_bytes(void* closure, unsigned char* out, unsigned int length) {
    auto* r = static_cast<PngReader*>(closure);
    // Compares with what is left instead of adding to `at`, so a large length cannot overflow. A
    // short remainder is an error and nothing is copied, as Cairo expects the full length or a
    // failure.
    if (r->data.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, r->data.data() + r->at, length);
    r->at += length;
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

tsr::Result<std::unique_ptr<Canvas>> make_cairo_canvas_on(unsigned char* pixels, std::uint32_t width_px,
                                                          std::uint32_t height_px, int stride, float dpi,
                                                          std::shared_ptr<void> owner) {
    // The stride must hold a full row of four-byte pixels in the alignment Cairo asks for.
    if (!pixels || stride < cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(width_px)))
        return std::unexpected(failure_text("画布像素无效", 0x80070057u));
    // The canvas starts out clear. The caller's memory must hold stride times height bytes,
    // padding included, since all of it is written.
    std::memset(pixels, 0, static_cast<std::size_t>(stride) * height_px);
    auto made = canvas_on_surface(cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32,
                                                                      static_cast<int>(width_px),
                                                                      static_cast<int>(height_px), stride),
                                  std::max(dpi, 96.0f));
    // The owner is handed over only when there is a canvas to hold it; on failure the parameter
    // lets go of it on return. The cast is sound because canvas_on_surface makes no other kind of
    // canvas.
    if (made) static_cast<CairoCanvas&>(**made).keep(std::move(owner));
    return made;
}

// The size comes in DIP and is turned into pixels at this canvas's dpi; the new canvas has the
// same dpi, so the two can be copied onto each other without scaling.
CanvasMade CairoCanvas::make_similar(float width, float height) const {
    return make_cairo_canvas(pixels_covering(width, dpi_), pixels_covering(height, dpi_), dpi_);
}

CanvasMade CairoCanvas::decode_png(std::span<const unsigned char> png) const {
    // The reader can live on the stack because Cairo reads the whole stream before returning. Bad
    // data comes back as a surface in an error state, which canvas_on_surface turns into a
    // message. At 96 dpi one image pixel is one DIP.
    PngReader reader{png};
    return canvas_on_surface(cairo_image_surface_create_from_png_stream(read_png_bytes, &reader), 96);
}

tsr::Result<std::unique_ptr<Canvas>> make_cairo_canvas(std::uint32_t width_px,
                                                                     std::uint32_t height_px, float dpi) {
    return canvas_on_surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width_px), static_cast<int>(height_px)),
        std::max(dpi, 96.0f));
}

}  // namespace tsr::platform
