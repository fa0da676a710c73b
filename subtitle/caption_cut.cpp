/*
 * Shortens captions from the front or inside overlong graphemes without splitting a code point,
 * and moves reveal steps to match. The functions that look for grapheme boundaries share one ICU
 * iterator per thread, which is pointed at a new text for each walk. Cheap byte counts come first,
 * since a text never has more graphemes or code points than bytes, and short captions skip ICU
 * that way. ICU's offsets are 32-bit, so the entry points with larger inputs in mind panic beyond
 * that range.
 */
#include "subtitle/caption_cut.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <limits>

#include "common/panic.hpp"

namespace tsr {

namespace {

// One character break iterator per thread, pointed at each text in turn:
// opening one costs more than walking a few thousand graphemes.
class Graphemes {
  public:
    // Opened on an empty text because over() sets the real one before each walk.
    Graphemes() {
        UErrorCode err = U_ZERO_ERROR;
        breaks_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &err);
        if (U_FAILURE(err)) panic(std::string("the grapheme break rules are missing: ") + u_errorName(err));
    }
    ~Graphemes() {
        ubrk_close(breaks_);
        utext_close(text_);
    }
    // A copy would close the same ICU handles twice.
    Graphemes(const Graphemes&) = delete;
    Graphemes& operator=(const Graphemes&) = delete;

    // Offsets are the text's bytes.
    UBreakIterator* over(std::string_view text) {
        // The UText is reused from call to call and refers to the caller's bytes without copying
        // them. The text must therefore stay alive and unchanged during the walk, and a second
        // call on the same thread ends the first walk.
        UErrorCode err = U_ZERO_ERROR;
        text_ = utext_openUTF8(text_, text.data(), static_cast<std::int64_t>(text.size()), &err);
        if (U_FAILURE(err)) panic(std::string("a caption cannot be read as UTF-8 text: ") + u_errorName(err));
        ubrk_setUText(breaks_, text_, &err);
        if (U_FAILURE(err)) panic(std::string("a caption cannot be broken into graphemes: ") + u_errorName(err));
        return breaks_;
    }

  private:
    UBreakIterator* breaks_ = nullptr;
    UText* text_ = nullptr;
};

Graphemes& graphemes() {
    thread_local Graphemes g;
    return g;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" has two bytes and counts
// once.
std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Where the longest tail of whole graphemes whose cost stays within `budget`
// begins.
template <class Cost>
std::size_t tail_start(std::string_view text, std::size_t budget, Cost cost) {
    // Walks back from the end and pays for one grapheme at a time, so the cost must add up over
    // pieces, as code points and JSON bytes do. When even the last grapheme is too dear, the
    // result is the text's size: an empty tail.
    UBreakIterator* b = graphemes().over(text);
    std::int32_t at = ubrk_last(b);
    while (true) {
        const std::int32_t before = ubrk_previous(b);
        if (before == UBRK_DONE) break;
        const std::size_t c =
            cost(text.substr(static_cast<std::size_t>(before), static_cast<std::size_t>(at - before)));
        if (c > budget) break;
        budget -= c;
        at = before;
    }
    return static_cast<std::size_t>(at);
}

}  // namespace

CaptionTail keep_caption_tail(std::string_view text, std::size_t keep) {
    // No more bytes than graphemes to keep: nothing to cut.
    if (text.size() <= keep) return {std::string(text), 0};
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        panic("a caption beyond 2 GiB reached the layout");
    UBreakIterator* b = graphemes().over(text);
    std::int32_t at = ubrk_last(b);
    // Steps back one grapheme per round. "abcdef" with keep 4 goes from offset 6 to 2 and gives
    // "…cdef" with 2 bytes dropped. A text of exactly `keep` graphemes ends at offset 0 and is
    // returned whole.
    for (std::size_t n = 0; n < keep; ++n) {
        const std::int32_t before = ubrk_previous(b);
        if (before == UBRK_DONE) return {std::string(text), 0};
        at = before;
    }
    if (at <= 0) return {std::string(text), 0};
    const auto cut = static_cast<std::size_t>(at);
    std::string out;
    out.reserve(kCaptionEllipsis.size() + text.size() - cut);
    out += kCaptionEllipsis;
    out += text.substr(cut);
    return {std::move(out), cut};
}

std::size_t json_string_bytes(std::string_view text) {
    std::size_t n = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            n += 2;
        else if (c < 0x20)
            n += 6;  // \u00XX
        else
            n += 1;
    }
    return n;
}

std::string keep_tail_within_json(std::string_view text, std::size_t json_bytes) {
    if (json_string_bytes(text) <= json_bytes) return std::string(text);
    const std::size_t ellipsis = json_string_bytes(kCaptionEllipsis);
    // Without room for the ellipsis, the result is empty.
    if (json_bytes < ellipsis) return {};
    // The ellipsis is paid for first: ten plain letters in 8 bytes leave 8 - 3 = 5, so the last
    // five letters stay.
    const std::size_t from = tail_start(text, json_bytes - ellipsis, json_string_bytes);
    return std::string(kCaptionEllipsis) + std::string(text.substr(from));
}

bool bound_grapheme_lengths(std::string& text) {
    // Fewer bytes than the limit: fewer code points too.
    if (text.size() <= kGraphemeCodePointLimit) return false;
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        panic("a caption beyond 2 GiB reached the layout");
    UBreakIterator* b = graphemes().over(text);
    std::string out;
    bool cut = false;
    std::size_t kept = 0;  // bytes of `text` already in `out`
    for (std::int32_t start = ubrk_first(b), end = ubrk_next(b); end != UBRK_DONE; start = end, end = ubrk_next(b)) {
        const auto from = static_cast<std::size_t>(start);
        const auto to = static_cast<std::size_t>(end);
        // So few bytes cannot hold more code points than the limit, so the count is skipped.
        if (to - from <= kGraphemeCodePointLimit) continue;
        // The end of the limit's last code point: the next lead byte.
        std::size_t at = from;
        // Stops at the lead byte of code point 32, after all bytes of the 31st. Reaching `to`
        // means the grapheme was long in bytes only.
        for (std::size_t points = 0; at < to; ++at)
            if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && points++ == kGraphemeCodePointLimit) break;
        if (at == to) continue;
        if (!cut) out.reserve(text.size());
        cut = true;
        // Copies everything since the last cut up to this one, then skips the dropped rest. `text`
        // itself stays unchanged until the loop ends, as the iterator still reads it.
        out.append(text, kept, at - kept);
        kept = to;
    }
    if (!cut) return false;
    out.append(text, kept);
    text = std::move(out);
    return true;
}

// Graphemes are cut first, so one huge cluster cannot use up the budget and leave an empty tail.
// The ellipsis comes on top of the limit.
bool bound_caption_text(std::string& text) {
    const bool cut = bound_grapheme_lengths(text);
    if (text.size() <= kCaptionCodePointLimit || code_points(text) <= kCaptionCodePointLimit) return cut;
    text = std::string(kCaptionEllipsis) + text.substr(tail_start(text, kCaptionCodePointLimit, code_points));
    return true;
}

bool more_graphemes_than(std::string_view text, std::size_t n) {
    if (text.size() <= n) return false;
    UBreakIterator* b = graphemes().over(text);
    ubrk_first(b);
    // Needs n + 1 graphemes to succeed: with n = 2, "abc" passes on the third step.
    for (std::size_t seen = 0; seen <= n; ++seen)
        if (ubrk_next(b) == UBRK_DONE) return false;
    return true;
}

std::vector<RevealStep> tail_reveal_steps(std::string_view original, const CaptionTail& tail,
                                          const std::vector<RevealStep>& steps) {
    if (tail.dropped_bytes == 0 || steps.empty()) return steps;
    // Steps count UTF-16 units but the cut is in bytes, so the dropped part is measured again in
    // UTF-16.
    const std::uint32_t cut = utf16_length(original.substr(0, tail.dropped_bytes));
    const std::uint32_t ellipsis = utf16_length(kCaptionEllipsis);
    std::vector<RevealStep> moved;
    for (const RevealStep& s : steps) {
        const std::uint32_t end = s.start + s.length;
        if (end <= cut) continue;
        // With a cut at 4 and an ellipsis of 1, a step at 2 of length 5 ends at 7, keeps units 4
        // to 7 and becomes start 1, length 3. Its time `at` stays the same.
        const std::uint32_t start = std::max(s.start, cut);
        moved.push_back({s.at, start - cut + ellipsis, end - start});
    }
    return moved;
}

}  // namespace tsr
