#pragma once
// Placing a word's reading on its kanji and writing the annotated text.
// Pure functions of their arguments.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vuzudori {

struct RubySegment {
    std::string reading;  // hiragana
    std::size_t start = 0;
    std::size_t end = 0;  // exclusive byte offset
    bool operator==(const RubySegment&) const = default;
};

struct UnresolvedToken {
    std::string surface;
    std::optional<std::string> reading;  // katakana, as the dictionary gave it
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const UnresolvedToken&) const = default;
};

struct ReadingAnnotation {
    std::string input;
    std::string annotated;
    std::vector<RubySegment> segments;
    std::vector<UnresolvedToken> unresolved;
    std::uint64_t kanji_count = 0;
    std::uint64_t annotated_kanji_count = 0;
};

// One segment per kanji run of `surface` (ranges relative to it), or nullopt
// when the katakana reading cannot be placed in exactly one way.
std::optional<std::vector<RubySegment>> align_reading(std::string_view surface, std::string_view reading);

// Segments must be in order, apart, and on character boundaries of `input`.
ReadingAnnotation render_annotation(std::string_view input, std::vector<RubySegment> segments,
                                    std::vector<UnresolvedToken> unresolved);

}  // namespace vuzudori
