/*
 * Turns a line into an annotated one by analysing a copy with full-width digits and mapping the
 * token ranges back to the input. Tokens are then scanned left to right: numbers are gathered with
 * their separators and counter and read as one group, other words have their dictionary reading
 * aligned to their kanji. Both paths add to the same segment and unresolved lists in text order,
 * which the final rendering relies on. The analyser's work area is checked before each analysis
 * and shrunk at intervals.
 */
#include "common/result.hpp"
#include "vuzudori-vederozu/furigana.hpp"

#include <algorithm>
#include <optional>

#include "common/text.hpp"
#include "vuzudori-vederozu/kana.hpp"
#include "vuzudori-vederozu/numerals.hpp"

namespace vuzudori {
namespace {

constexpr std::uint32_t kTrimInterval = 64;
// In characters, like the analyser's figures. Shrinking needs more than twice the target, so a
// capacity up to 8192 is left alone.
constexpr std::uint64_t kTrimFloor = 4096;

// Offsets and surface refer to the caller's text, not to the full-width copy, so the text must
// outlive the token.
struct AnalysedToken {
    std::optional<std::string> reading;
    std::optional<std::string> pronunciation;
    std::string_view surface;
    std::size_t start = 0;
    std::size_t end = 0;
    bool is_number = false;
    bool is_counter = false;
};

// True for an empty string; some_char, built on it, is false there.
template <class Pred>
bool every_char(std::string_view s, Pred pred) {
    std::size_t pos = 0;
    while (pos < s.size())
        if (!pred(tsr::decode_utf8_at(s, pos))) return false;
    return true;
}

template <class Pred>
bool some_char(std::string_view s, Pred pred) {
    return !every_char(s, [&](char32_t c) { return !pred(c); });
}

// Steps back over UTF-8 continuation bytes to the lead byte. The string must not be empty, or the
// size minus one wraps around.
char32_t last_char(std::string_view s) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return tsr::decode_utf8_at(s, start);
}

std::optional<std::string> column(const std::vector<std::string>& f, std::size_t index) {
    if (f.size() <= index || f[index] == "*") return std::nullopt;
    return f[index];
}

bool is_separator(std::string_view s) { return s == "," || s == "." || s == "，" || s == "．"; }

bool is_group_char(char32_t c) {
    return is_digit_char(c) || is_kanji(c) || c == U',' || c == U'，' || c == U'.' || c == U'．';
}

// Good for a single run, which moves both result lists out at the end.
class Annotation {
  public:
    Annotation(std::string_view input, std::vector<AnalysedToken> tokens)
        : input_(input), tokens_(std::move(tokens)) {}

    ReadingAnnotation run() {
        for (std::size_t i = 0; i < tokens_.size();) {
            if (tokens_[i].is_number) {
                i = number_group(i);
            } else {
                word(tokens_[i]);
                ++i;
            }
        }
        return render_annotation(input_, std::move(segments_), std::move(unresolved_));
    }

  private:
    bool adjacent(std::size_t a, std::size_t b) const { return tokens_[a].end == tokens_[b].start; }

    void unresolved(std::size_t start, std::size_t end, std::optional<std::string> reading) {
        unresolved_.push_back({std::string(input_.substr(start, end - start)), std::move(reading), start, end});
    }

    // A word without kanji needs no reading and is not listed as unresolved either.
    void word(const AnalysedToken& t) {
        if (!some_char(t.surface, is_kanji)) return;
        if (!t.reading) return unresolved(t.start, t.end, std::nullopt);
        // Digits inside a token can never match the kana of its reading, so alignment would fail.
        // Such a counter token takes the whole reading over its whole range instead.
        if (t.is_counter && some_char(t.surface, is_digit_char) &&
            every_char(t.surface, [](char32_t c) { return is_digit_char(c) || is_kanji(c); })) {
            if (auto hira = to_hiragana_reading(*t.reading)) {
                segments_.push_back({std::move(*hira), t.start, t.end});
            } else {
                unresolved(t.start, t.end, t.reading);
            }
            return;
        }
        auto aligned = align_reading(t.surface, *t.reading);
        if (!aligned) return unresolved(t.start, t.end, t.reading);
        // Alignment gives ranges relative to the token, so they are moved by the token's start.
        for (auto& seg : *aligned) segments_.push_back({std::move(seg.reading), seg.start + t.start, seg.end + t.start});
    }

    // Returns the index the scan goes on with.
    std::size_t number_group(std::size_t i) {
        // The group is tokens i up to but not including j, and they must touch: a space ends it.
        std::size_t j = i + 1;
        while (j < tokens_.size() && adjacent(j - 1, j)) {
            if (tokens_[j].is_number) {
                // A separator joins only between two tokens made of digits, and is taken together
                // with the digits after it: 1,000 becomes one group, 三,３ does not.
                ++j;
            } else if (j + 1 < tokens_.size() && is_separator(tokens_[j].surface) && adjacent(j, j + 1) &&
                       all_digits(tokens_[j - 1].surface) && all_digits(tokens_[j + 1].surface)) {
                j += 2;
            } else {
                break;
            }
        }
        // Only a counter written wholly in kanji is taken in.
        if (j < tokens_.size() && tokens_[j].is_counter && adjacent(j - 1, j) && every_char(tokens_[j].surface, is_kanji))
            ++j;
        const std::size_t start = tokens_[i].start, end = tokens_[j - 1].end;
        const std::string_view text = input_.substr(start, end - start);
        // Without a final kanji there is nothing to put the reading on. Only token i is then
        // handled as a word, and the scan resumes at the next one, so later tokens can still start
        // a group. The empty test protects last_char.
        if (text.empty() || !every_char(text, is_group_char) || !is_kanji(last_char(text))) {
            word(tokens_[i]);
            return i + 1;
        }
        if (auto reading = read_group(i, j)) {
            segments_.push_back({std::move(*reading), start, end});
        } else {
            unresolved(start, end, std::nullopt);
        }
        return j;
    }

    std::optional<std::string> read_group(std::size_t i, std::size_t j) const {
        // Rebuilds the group as nodes, lets the two rules rewrite them and joins the resulting
        // readings. One node that has no usable reading or pronunciation gives up the whole group.
        std::vector<WordNode> nodes;
        // A month directly before the group is put in front as context, so that the day in 3月1日
        // reads ついたち, while a lone 1日 reads いちにち. Its own reading is left out of the result, as
        // the month was annotated as an earlier group or word.
        const bool month = i > 0 && adjacent(i - 1, i) && tokens_[i - 1].surface.ends_with("月");
        if (month) {
            auto pron = parse_pronunciation("ガツ");
            if (!pron) return std::nullopt;
            nodes.push_back(make_reading_node("月", "ガツ", *pron, {"名詞", "副詞可能", ""}));
        }
        const Pronunciation pause{{"、"}};
        for (std::size_t k = i; k < j; ++k) {
            const AnalysedToken& t = tokens_[k];
            if (t.surface == "," || t.surface == "，") {
                nodes.push_back(make_reading_node("，", std::nullopt, pause, {"記号", "一般", ""}));
            } else if (t.surface == "." || t.surface == "．") {
                nodes.push_back(make_reading_node("．", std::nullopt, pause, {"記号", "一般", ""}));
            } else if (all_digits(t.surface)) {
                std::string wide;
                push_digits_fullwidth(t.surface, wide);
                // Digits start without a reading and with a placeholder pronunciation. The rules
                // have to supply the reading, or the check below returns nullopt.
                nodes.push_back(make_reading_node(wide, std::nullopt, pause, {"名詞", "数", ""}));
            } else {
                if (!t.pronunciation) return std::nullopt;
                auto pron = parse_pronunciation(*t.pronunciation);
                if (!pron) return std::nullopt;
                nodes.push_back(make_reading_node(t.surface, t.reading, std::move(*pron),
                                                  t.is_number ? PartOfSpeech{"名詞", "数", ""}
                                                              : PartOfSpeech{"名詞", "接尾", "助数詞"}));
            }
        }
        apply_digit_sequence_rule(nodes);
        // Taken between the two rules, so that it shows the pronunciations as they were before the
        // numeral rule changed them.
        const std::vector<WordNode> snapshot = nodes;
        apply_numeral_rule(nodes);

        std::string katakana;
        for (std::size_t k = month ? 1 : 0; k < nodes.size(); ++k) {
            const WordNode& node = nodes[k];
            if (!node.reading) return std::nullopt;
            const std::string pron = render_pronunciation(node.pronunciation);
            // Finds nodes whose pronunciation changed while surface and reading stayed the same.
            // If 本 keeps the reading ホン but is now pronounced ボン, the reading is out of date and
            // ボン is written.
            const bool pron_differs = std::any_of(snapshot.begin(), snapshot.end(), [&](const WordNode& s) {
                return s.surface == node.surface && s.reading == node.reading &&
                       render_pronunciation(s.pronunciation) != pron;
            });
            if (pron_differs) {
                katakana += pron;
            } else if (node.surface == "十日" && *node.reading == "トウカ") {
                katakana += "トオカ";
            } else if (node.surface == "十日間" && *node.reading == "トウカカン") {
                katakana += "トオカカン";
            } else {
                katakana += *node.reading;
            }
        }
        return to_hiragana_reading(katakana);
    }

    std::string_view input_;
    std::vector<AnalysedToken> tokens_;
    std::vector<RubySegment> segments_;
    std::vector<UnresolvedToken> unresolved_;
};

}  // namespace

tsr::Result<std::unique_ptr<FuriganaAnalyzer>> FuriganaAnalyzer::create() {
    auto analyser = TSR_TRY(make_mecab_analyser(kIpadicName));
    return std::make_unique<FuriganaAnalyzer>(std::move(analyser));
}

void FuriganaAnalyzer::trim_check() {
    // Taking the peak clears it in the analyser, so the largest value is gathered here on each
    // call until the next check.
    peak_work_size_ = std::max(peak_work_size_, analyser_->take_peak_work_size());
    if (++calls_since_check_ < kTrimInterval) return;
    // This runs before the current text is analysed, so the peak covers earlier calls only. With a
    // peak of 5000, a capacity of 30000 shrinks to 5000 and one of 10000 is kept.
    const std::uint64_t target = std::max(peak_work_size_, kTrimFloor);
    if (analyser_->work_capacity() > 2 * target) analyser_->shrink_work_area(target);
    peak_work_size_ = 0;
    calls_since_check_ = 0;
}

tsr::Result<ReadingAnnotation> FuriganaAnalyzer::annotate(std::string_view text) {
    analysed_.clear();
    offsets_.clear();
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        tsr::decode_utf8_at(text, pos);
        const std::size_t before = analysed_.size();
        push_digits_fullwidth(text.substr(start, pos - start), analysed_);
        // Each analysed byte maps to the start of its input character. For 12本 the digits grow to
        // three bytes each, giving 0 0 0 1 1 1 2 2 2.
        offsets_.insert(offsets_.end(), analysed_.size() - before, start);
    }
    // One more entry, so that a token ending at the end of the text has an offset too; for 12本 it
    // is 5.
    offsets_.push_back(text.size());

    trim_check();
    auto morphs = TSR_TRY(analyser_->segment(analysed_));

    std::vector<AnalysedToken> tokens;
    tokens.reserve(morphs.size());
    for (const auto& m : morphs) {
        // Keeps both lookups below inside offsets_, which has one entry more than there are
        // analysed bytes.
        if (m.start > m.end || m.end > analysed_.size()) return std::unexpected("the analyser gave a token outside the text");
        AnalysedToken t;
        t.start = offsets_[m.start];
        t.end = offsets_[m.end];
        t.surface = text.substr(t.start, t.end - t.start);
        const auto& f = m.features;
        t.reading = column(f, 7);
        t.pronunciation = column(f, 8);
        // Digits count as a number even when the analyser tags them otherwise.
        t.is_number = (f.size() >= 2 && f[1] == "数") || all_digits(t.surface);
        t.is_counter = (f.size() >= 2 && f[1] == "副詞可能") || (f.size() >= 3 && f[2] == "助数詞");
        tokens.push_back(std::move(t));
    }
    return Annotation(text, std::move(tokens)).run();
}

}  // namespace vuzudori
