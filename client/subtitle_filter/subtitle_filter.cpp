/*
 * Builds a subtitle filter from listed terms and custom words, and masks what it finds. Terms,
 * exceptions and subtitles are all normalised the same way, so matching is plain byte search.
 * Masking collects the exception spans first, then tests each term match against them and against
 * its neighbouring characters, and maps the survivors back to the received text. The flag vectors
 * and the term matcher share one pattern numbering.
 */
#include "client/subtitle_filter/subtitle_filter.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "client/subtitle_filter/normalize.hpp"
#include "common/panic.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

namespace tsr {
namespace {

char32_t first_char(std::string_view s) {
    std::size_t pos = 0;
    return decode_utf8_at(s, pos);
}

// The character that ends at `end`; the normalised text is valid UTF-8.
char32_t char_ending_at(std::string_view s, std::size_t end) {
    // Needs end > 0. Steps back over continuation bytes, which have the form 10xxxxxx, to the
    // character's lead byte.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return decode_utf8_at(s, start);
}

// Half-open byte range: in the normalised text for exceptions, in the received text for hits.
struct Span {
    std::size_t start;
    std::size_t end;
};

}  // namespace

tsr::Result<ByteMatcher> build_exception_matcher(std::optional<std::string_view> language,
                                                                const FilterSources& sources) {
    std::vector<std::string> patterns;
    ListCursor cursor;
    while (auto entry = next_exception_in(sources.exceptions, language, cursor))
        patterns.push_back(normalize_filter_text(entry->second).text);
    return ByteMatcher::build(patterns, sources.matcher_states);
}

tsr::Result<SubtitleFilter> build_subtitle_filter(std::optional<std::string_view> language,
                                                                 const std::vector<std::string>& words,
                                                                 const FilterSources& sources) {
    std::unordered_set<std::string> custom;
    normalize_custom_words(words, custom);

    std::vector<std::string> patterns;
    ListCursor cursor;
    while (auto entry = next_term_in(sources.dictionary, language, cursor))
        patterns.push_back(normalize_filter_text(entry->second).text);
    patterns.insert(patterns.end(), custom.begin(), custom.end());
    // Sorting brings equal terms together for unique. The order must be final from here on,
    // because a pattern's position is its number in the matcher and in both flag vectors.
    std::sort(patterns.begin(), patterns.end());
    patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());

    SubtitleFilter filter;
    filter.boundary_flags.reserve(patterns.size());
    filter.custom_flags.reserve(patterns.size());
    for (const auto& p : patterns) {
        // An empty pattern has no first or last character, and char_ending_at would step below
        // zero.
        if (p.empty()) panic("nonempty dictionary term");
        filter.boundary_flags.push_back(
            {is_filter_word_char(first_char(p)), is_filter_word_char(char_ending_at(p, p.size()))});
        // A word that is both listed and custom counts as custom, so exceptions do not protect it.
        filter.custom_flags.push_back(custom.contains(p));
    }
    auto exceptions = TSR_TRY(build_exception_matcher(language, sources));
    filter.exception_matcher = std::move(exceptions);
    // The state capacity applies to each matcher separately, not to their sum.
    auto terms = TSR_TRY(ByteMatcher::build(patterns, sources.matcher_states));
    filter.term_matcher = std::move(terms);
    return filter;
}

// Returns nothing when there is nothing to mask, for empty text too; a returned string always has
// at least one mask.
std::optional<std::string> mask_subtitle_text(const SubtitleFilter& filter, std::string_view text) {
    if (text.empty()) return std::nullopt;
    const NormalizedText norm = normalize_filter_text(text);
    const std::string_view n = norm.text;

    std::vector<Span> exceptions;
    filter.exception_matcher.for_each_match(n, [&](std::size_t, std::size_t s, std::size_t e) {
        exceptions.push_back({s, e});
    });
    std::sort(exceptions.begin(), exceptions.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    // Each span's end becomes the furthest end so far, so one binary search
    // tells whether any exception starting before a match covers it.
    for (std::size_t i = 1; i < exceptions.size(); ++i)
        exceptions[i].end = std::max(exceptions[i].end, exceptions[i - 1].end);

    std::vector<Span> hits;
    filter.term_matcher.for_each_match(n, [&](std::size_t p, std::size_t s, std::size_t e) {
        if (!filter.custom_flags[p] && !exceptions.empty()) {
            auto after = std::upper_bound(exceptions.begin(), exceptions.end(), s,
                                          [](std::size_t pos, const Span& span) { return pos < span.start; });
            // The span before `after` starts at or before s and holds the furthest end so far.
            // With exceptions 0–10 and 2–4 the second end becomes 10, so a match at 5–8 is
            // covered. Partial overlap does not protect a match.
            if (after != exceptions.begin() && std::prev(after)->end >= e) return;
        }
        const auto flags = filter.boundary_flags[p];
        // A term that begins with a word character must not continue a word; the test after it
        // does the same for the end, so "noob" is not masked in "noobs".
        if (flags.before && s != 0 && is_filter_word_char(char_ending_at(n, s))) return;
        if (flags.after && e != n.size()) {
            std::size_t pos = e;
            if (is_filter_word_char(decode_utf8_at(n, pos))) return;
        }
        // Uses the ranges of the first and last matched byte, so a source piece is masked whole
        // even if only part of its output matched.
        hits.push_back({norm.source_ranges[s].start, norm.source_ranges[e - 1].end});
    });
    if (hits.empty()) return std::nullopt;

    // Matches arrive ordered by their ends, but merging needs them ordered by start.
    std::sort(hits.begin(), hits.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    std::string out;
    // Each "*" replaces at least one source byte, so the result never outgrows the input.
    out.reserve(text.size());
    std::size_t copied = 0;
    Span run = hits.front();
    // Copies the untouched text before the run, then writes a single "*" whatever the run's
    // length: "ab noob c" becomes "ab * c".
    auto close_run = [&](const Span& r) {
        out.append(text.substr(copied, r.start - copied));
        out.push_back('*');
        copied = r.end;
    };
    for (std::size_t i = 1; i < hits.size(); ++i) {
        // Touching hits merge as well as overlapping ones: 0–3 and 3–6 give one "*".
        if (hits[i].start <= run.end) {
            run.end = std::max(run.end, hits[i].end);
        } else {
            close_run(run);
            run = hits[i];
        }
    }
    // The loop closes a run only when a later one begins, so the last is still open here.
    close_run(run);
    out.append(text.substr(copied));
    return out;
}

}  // namespace tsr
