/*
 * Turns text into the form the filter searches and records the source of each byte. The main loop
 * decodes one character at a time; kana, with a sound mark that follows it, goes through NFKC
 * first, and everything ends in the same folding and lower-casing step, which grows the text and
 * its ranges together. Custom words pass through the same function, so they are comparable with
 * normalised subtitles.
 */
#include "client/subtitle_filter/normalize.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "common/panic.hpp"
#include "common/text.hpp"

namespace tsr {
namespace {

bool starts_kana_piece(char32_t c) {
    // The last range stops at U+FF9F, before the half-width Hangul. It includes the half-width
    // sound marks, so a lone one still becomes its combining form.
    return (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA) || (c >= 0xFF61 && c <= 0xFF9F);
}

bool is_sound_mark(char32_t c) { return c == 0x3099 || c == 0x309A || c == 0xFF9E || c == 0xFF9F; }

// Folds and lower-cases one character, appending the result and one range
// entry per appended byte.
void append_folded(NormalizedText& out, char32_t c, SourceRange range) {
    if (c == 0x3000) {
        c = U' ';
    } else if (c >= 0xFF01 && c <= 0xFF5E) {
        // U+FF21 becomes U+0041, "A". Folding comes before lower-casing so that it then takes the
        // ASCII path and ends as "a".
        c -= 0xFEE0;
    }
    const std::size_t before = out.text.size();
    if (c < 0x80) {
        out.text.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    } else if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED)) {
        append_utf8(out.text, c);
    } else {
        // The full mapping of the character alone: no context rules, so a
        // capital sigma always gives the medial form.
        UChar src[2];
        int32_t src_len = 0;
        U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
        UChar dst[8];
        UErrorCode status = U_ZERO_ERROR;
        // The empty locale is ICU's root locale, so the result does not depend on the machine's
        // language, such as Turkish rules for "I".
        const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
        if (U_FAILURE(status)) {
            // On failure the character is kept as it was, so it does not vanish from the text.
            append_utf8(out.text, c);
        } else {
            for (int32_t i = 0; i < n;) {
                UChar32 lc;
                U16_NEXT(dst, i, n, lc);
                append_utf8(out.text, static_cast<char32_t>(lc));
            }
        }
    }
    // All bytes of an expanded character share its whole range: U+0130 takes two bytes, gives
    // three, and each of them maps to both source bytes.
    out.source_ranges.insert(out.source_ranges.end(), out.text.size() - before, range);
}

const icu::Normalizer2& nfkc() {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance; it must not be deleted.
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status) || n == nullptr) panic("the NFKC normaliser is not available");
    return *n;
}

void append_kana_piece(NormalizedText& out, char32_t first, char32_t mark, SourceRange range) {
    icu::UnicodeString piece;
    piece.append(static_cast<UChar32>(first));
    if (mark != 0) piece.append(static_cast<UChar32>(mark));
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString composed = nfkc().normalize(piece, status);
    const icu::UnicodeString& result = U_FAILURE(status) ? piece : composed;
    for (int32_t i = 0; i < result.length();) {
        const UChar32 c = result.char32At(i);
        // A pair without a composed form stays two characters, and both carry the range of the
        // whole pair.
        append_folded(out, static_cast<char32_t>(c), range);
        i += U16_LENGTH(c);
    }
}

}  // namespace

NormalizedText normalize_filter_text(std::string_view text) {
    NormalizedText out;
    out.text.reserve(text.size());
    out.source_ranges.reserve(text.size());
    // These sizes are only a starting guess: an invalid byte grows to the three bytes of U+FFFD.
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = decode_utf8_at(text, pos);
        if (!starts_kana_piece(c)) {
            append_folded(out, c, {start, pos});
            continue;
        }
        char32_t mark = 0;
        if (pos < text.size()) {
            // Looks ahead on a copy, so a character that is no mark is read again by the next
            // round. At most one mark joins a piece.
            std::size_t next = pos;
            const char32_t m = decode_utf8_at(text, next);
            if (is_sound_mark(m)) {
                mark = m;
                pos = next;
            }
        }
        append_kana_piece(out, c, mark, {start, pos});
    }
    return out;
}

void normalize_custom_words(const std::vector<std::string>& words, std::unordered_set<std::string>& out) {
    for (const auto& word : words) {
        // Adds to whatever the set already holds; spellings that normalise alike merge.
        NormalizedText n = normalize_filter_text(trim_unicode_white_space(word));
        if (!n.text.empty()) out.insert(std::move(n.text));
    }
}

bool is_filter_word_char(char32_t c) {
    const bool cjk_or_like = (c >= 0x0E00 && c <= 0x0E7F) || (c >= 0x1100 && c <= 0x11FF) ||
                             (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xA960 && c <= 0xA97F) ||
                             (c >= 0xAC00 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFAFF) ||
                             (c >= 0x20000 && c <= 0x323AF);
    // Must come before the alphabetic test, which would accept most of these letters. Terms in
    // these scripts can therefore match inside a longer run.
    if (cjk_or_like) return false;
    if (c == U'_' || (c >= 0x0300 && c <= 0x036F)) return true;
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const int8_t type = u_charType(cp);
    // Takes in numbers that are not alphabetic, such as "²".
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace tsr
