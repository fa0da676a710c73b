#pragma once
// The one text form every filter search runs on: kana pieces in NFKC, the
// full-width ASCII forms and the ideographic space folded to ASCII, every
// character lower-cased on its own. Each output byte remembers the input
// bytes it came from, so masking can replace the text as received.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tsr {

struct SourceRange {
    std::size_t start = 0;
    std::size_t end = 0;  // exclusive
    bool operator==(const SourceRange&) const = default;
};

struct NormalizedText {
    std::string text;
    std::vector<SourceRange> source_ranges;  // one per byte of `text`
};

// Never fails; an invalid UTF-8 sequence stands for U+FFFD.
NormalizedText normalize_filter_text(std::string_view text);

// Trims white space, normalises and inserts every non-empty result.
void normalize_custom_words(const std::vector<std::string>& words, std::unordered_set<std::string>& out);

// Letters, digits, "_" and combining diacritics outside the CJK, kana,
// Hangul and Thai blocks: the characters that make a Latin-like word go on.
bool is_filter_word_char(char32_t c);

}  // namespace tsr
