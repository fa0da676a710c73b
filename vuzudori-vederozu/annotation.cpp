/*
 * Splits a surface into alternating kanji and non-kanji runs, counts how many ways a reading can
 * be spread over them, and cuts out each kanji run's share when there is just one way. A second
 * step copies a line and puts each segment's reading in full-width parentheses behind it. Offsets
 * are in bytes throughout, while readings are matched on decoded characters.
 */
#include "vuzudori-vederozu/annotation.hpp"

#include <algorithm>
#include <cstdint>

#include "common/text.hpp"
#include "vuzudori-vederozu/kana.hpp"

namespace vuzudori {
namespace {

std::vector<char32_t> chars_of(std::string_view text) {
    std::vector<char32_t> out;
    std::size_t pos = 0;
    while (pos < text.size()) out.push_back(tsr::decode_utf8_at(text, pos));
    return out;
}

struct Run {
    std::size_t start;
    std::size_t end;
    bool kanji;
    std::vector<char32_t> kana;  // the run in hiragana, for a non-kanji run
};

// Neighbours of the same class are merged, so 取り扱い gives 取, り, 扱 and い. Katakana in the surface is
// held as hiragana, the script in which the reading is compared.
std::vector<Run> runs_of(std::string_view surface) {
    std::vector<Run> runs;
    std::size_t pos = 0;
    while (pos < surface.size()) {
        const std::size_t start = pos;
        const bool kanji = is_kanji(tsr::decode_utf8_at(surface, pos));
        if (!runs.empty() && runs.back().kanji == kanji) {
            runs.back().end = pos;
        } else {
            runs.push_back({start, pos, kanji, {}});
        }
    }
    for (auto& run : runs) {
        if (run.kanji) continue;
        std::string hira;
        push_katakana_as_hiragana(surface.substr(run.start, run.end - run.start), hira);
        run.kana = chars_of(hira);
    }
    return runs;
}

std::uint64_t count_kanji(std::string_view text) {
    std::uint64_t n = 0;
    std::size_t pos = 0;
    while (pos < text.size())
        if (is_kanji(tsr::decode_utf8_at(text, pos))) ++n;
    return n;
}

}  // namespace

std::optional<std::vector<RubySegment>> align_reading(std::string_view surface, std::string_view reading) {
    const auto hira = to_hiragana_reading(reading);
    if (!hira) return std::nullopt;
    const std::vector<char32_t> r = chars_of(*hira);
    const std::vector<Run> runs = runs_of(surface);
    const std::size_t n = r.size();
    const std::size_t cols = n + 1;

    // ways[k][p]: in how many ways runs k.. read r[p..]; 2 stands for "two or more".
    std::vector<std::uint8_t> ways((runs.size() + 1) * cols, 0);
    auto cell = [&](std::size_t k, std::size_t p) -> std::uint8_t& { return ways[k * cols + p]; };
    // With no runs left, only a fully used reading counts. Rows are filled from the last run back
    // because each one looks up the row after it.
    cell(runs.size(), n) = 1;
    for (std::size_t k = runs.size(); k-- > 0;) {
        const Run& run = runs[k];
        for (std::size_t p = 0; p <= n; ++p) {
            if (run.kanji) {
                unsigned sum = 0;
                // A kanji run takes at least one character. For 取か扱 read あかかい, both q = 1 and q =
                // 2 leave a rest that can be read, so the sum is 2 and the alignment is refused.
                for (std::size_t q = p + 1; q <= n && sum < 2; ++q) sum += cell(k + 1, q);
                cell(k, p) = static_cast<std::uint8_t>(std::min(sum, 2u));
            } else {
                const std::size_t len = run.kana.size();
                // The length test has to come first, since std::equal would otherwise read past
                // the end of r.
                if (p + len <= n && std::equal(run.kana.begin(), run.kana.end(), r.begin() + p))
                    cell(k, p) = cell(k + 1, p + len);
            }
        }
    }
    if (cell(0, 0) != 1) return std::nullopt;

    std::vector<RubySegment> segments;
    std::size_t p = 0;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const Run& run = runs[k];
        if (!run.kanji) {
            p += run.kana.size();
            continue;
        }
        // The total is exactly one way, so the first q whose rest can be read is the cut.
        std::size_t q = p + 1;
        while (q <= n && cell(k + 1, q) == 0) ++q;
        if (q > n) return std::nullopt;
        RubySegment seg{{}, run.start, run.end};
        for (std::size_t i = p; i < q; ++i) tsr::append_utf8(seg.reading, r[i]);
        segments.push_back(std::move(seg));
        p = q;
    }
    return segments;
}

ReadingAnnotation render_annotation(std::string_view input, std::vector<RubySegment> segments,
                                    std::vector<UnresolvedToken> unresolved) {
    ReadingAnnotation a;
    a.input = std::string(input);
    a.annotated.reserve(input.size() * 2);
    std::size_t last = 0;
    for (const auto& seg : segments) {
        // Copies the gap and the segment's own text together. Segments out of order would make
        // seg.end - last wrap around.
        a.annotated.append(input.substr(last, seg.end - last));
        a.annotated.append("（");
        a.annotated.append(seg.reading);
        a.annotated.append("）");
        last = seg.end;
        a.annotated_kanji_count += count_kanji(input.substr(seg.start, seg.end - seg.start));
    }
    a.annotated.append(input.substr(last));
    a.kanji_count = count_kanji(input);
    a.segments = std::move(segments);
    a.unresolved = std::move(unresolved);
    return a;
}

}  // namespace vuzudori
