#pragma once
// Every text the renderer measures or draws is laid out through here: a small
// least-recently-used cache of laid-out texts, so a frame whose texts did not
// change lays nothing out again. Layouts are never changed once made (draws
// fade a copy), so a cached one can be handed out any number of times.
// Render thread only.
#include <array>
#include <cstdint>
#include <vector>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/canvas.hpp"
#include "subtitle/subtitle_fonts.hpp"

namespace tsr {

using CachedText = std::shared_ptr<const platform::CanvasText>;
using CachedTextResult = tsr::Result<CachedText>;

inline constexpr std::string_view kNoDefaultFontMessage = "默认字体未载入。";

// What besides the text tells two layouts apart. Numbers compare by their bit
// patterns, so 0.0 and -0.0 differ.
struct TextLayoutKey {
    enum class Kind : std::uint8_t { Text, TextWithFont, SkinText, MonospaceRun, CaptionText };
    Kind kind = Kind::Text;
    std::array<std::uint32_t, 6> fields{};
    const void* font = nullptr;  // the font by identity, where the kind has one
    bool operator==(const TextLayoutKey&) const = default;
};

std::uint32_t float_bits(float value);

class TextLayoutCache {
  public:
    static constexpr std::size_t kMaxEntries = 96;
    static constexpr std::size_t kMaxTextBytes = 65536;

    // A hit moves the entry to the most recently used end.
    CachedText find(const TextLayoutKey& key, std::string_view text);
    // The longest text laid out so whose start `text` is, as a growing
    // caption's last layout.
    CachedText find_start(const TextLayoutKey& key, std::string_view text) const;
    // Evicts the oldest entries to make room; a text longer than the byte
    // limit is never kept.
    void insert(const TextLayoutKey& key, std::string_view text, CachedText layout);
    void clear();
    std::size_t size() const { return entries_.size(); }
    std::size_t text_bytes() const { return text_bytes_; }

  private:
    // Looked up several times a frame: a hit only stamps its entry, and the
    // least recently stamped goes first when room is made.
    struct Entry {
        TextLayoutKey key;
        std::string text;
        CachedText layout;
        std::uint64_t used = 0;
    };
    std::vector<Entry> entries_;
    std::size_t text_bytes_ = 0;
    std::uint64_t clock_ = 0;
};

// What laying text out needs: the canvas, the loaded fonts and the cache.
struct TextContext {
    platform::Canvas& canvas;
    const subtitle::FontSlots& fonts;
    TextLayoutCache& cache;
    // Lay out by the fonts' family names in the system's fonts instead of the
    // loaded files: where nothing is drawn, the files need not be unpacked.
    bool by_family = false;
};

// Lays text out in a loaded font, as the context says; `before`, a layout of
// the text's start in the same style, may lend its lines.
tsr::Result<std::unique_ptr<platform::CanvasText>> layout_in_font(const TextContext& tc,
                                                                              std::string_view text,
                                                                              platform::TextStyle style,
                                                                              const subtitle::LoadedFont& font,
                                                                              const platform::CanvasText* before = nullptr);

// Caption and status text in the design's font (the default font without
// one): bold 700 or regular 400, wrapped between characters. Widths and
// heights below 1 DIP (or not numbers) count as 1.
CachedTextResult layout_text(TextContext& tc, std::string_view text, float size, bool bold, bool top_aligned,
                             float max_width, float max_height);
// Text in a given font (the default font without one) and weight.
CachedTextResult layout_text_with_font(TextContext& tc, std::string_view text, float size, std::uint16_t weight,
                                       const subtitle::LoadedFont* font, float max_width, float max_height);

// One line of text in the monospace family ("Consolas"), never wrapped, at a
// weight and letter spacing.
CachedTextResult layout_text_with_monospace_run(TextContext& tc, std::string_view text, float size,
                                                std::uint16_t weight, float letter_spacing);

// Text measuring over the cache and the loaded fonts, for the lanes' fit tests
// and the fixed canvas: a weight of 700 or more is bold, text is top-aligned.
std::unique_ptr<platform::TextMeasurer> make_cached_text_measurer(TextContext tc);

}  // namespace tsr
