/*
 * Turns number nodes in a tokenised Japanese text into katakana readings and fits the counter
 * behind them. apply_digit_sequence_rule should run first: it folds digit nodes, commas and a
 * point into one node, which apply_numeral_rule could not do across separators that are not tagged
 * 数. apply_numeral_rule then joins neighbouring number nodes, has read_number parse the surface
 * into Pieces, and lets read_with_counter adjust the last Piece and the counter together. Each
 * Piece keeps its kind and digit because sound changes depend on how the number ends. Both rules
 * build a new vector and move it over the caller's.
 */
#include "vuzudori-vederozu/numerals.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "common/text.hpp"
#include "vuzudori-vederozu/kana.hpp"

namespace vuzudori {
namespace {

using tsr::append_utf8;
using tsr::decode_utf8_at;

// ---- pronunciation ----

bool is_small_kana(char32_t c) {
    // ッ is left out on purpose of this set: it counts as a mora of its own, so parse_pronunciation
    // must not attach it to the kana before it.
    switch (c) {
        case U'ァ': case U'ィ': case U'ゥ': case U'ェ': case U'ォ':
        case U'ャ': case U'ュ': case U'ョ': case U'ヮ':
            return true;
        default:
            return false;
    }
}

// ---- reading an integer ----

enum class Final { Zero, Ones, Ten, Hundred, Thousand, Man, Oku, Cho, Point };

// One spoken part of a number. The kind and digit let later steps ask how the number ends without
// inspecting the katakana; digit stays 0 for zero, the big units and the decimal point.
struct Piece {
    std::string text;
    Final kind;
    int digit = 0;
};

constexpr std::array<std::string_view, 10> kOnes = {"ゼロ", "イチ", "ニ", "サン", "ヨン", "ゴ", "ロク", "ナナ", "ハチ", "キュウ"};

// Zero gets its own kind, so the sound changes and counter overrides that test for Final::Ones
// pass it by.
Piece digit_piece(int d) { return d == 0 ? Piece{"ゼロ", Final::Zero} : Piece{std::string(kOnes[d]), Final::Ones, d}; }

// Appends the pieces for one group of four digits. g must be below 10'000, since the thousands
// digit indexes kOnes. Zero places add nothing, so 305 gives サンビャク, ゴ.
void push_group(std::vector<Piece>& out, unsigned g, bool unit_follows) {
    const int t = static_cast<int>(g / 1000), h = static_cast<int>(g / 100 % 10), u = static_cast<int>(g / 10 % 10),
              o = static_cast<int>(g % 10);
    if (t != 0) {
        // A leading 1 is spoken before a big unit but dropped otherwise: 1000万 is イッセンマン, plain
        // 1000 is セン.
        std::string text = t == 1 ? (unit_follows ? "イッセン" : "セン")
                         : t == 3 ? "サンゼン"
                         : t == 8 ? "ハッセン"
                                  : std::string(kOnes[t]) + "セン";
        out.push_back({std::move(text), Final::Thousand, t});
    }
    if (h != 0) {
        std::string text = h == 1 ? "ヒャク"
                         : h == 3 ? "サンビャク"
                         : h == 6 ? "ロッピャク"
                         : h == 8 ? "ハッピャク"
                                  : std::string(kOnes[h]) + "ヒャク";
        out.push_back({std::move(text), Final::Hundred, h});
    }
    if (u != 0) out.push_back({u == 1 ? std::string("ジュウ") : std::string(kOnes[u]) + "ジュウ", Final::Ten, u});
    if (o != 0) out.push_back(digit_piece(o));
}

std::vector<Piece> integer_pieces(std::uint64_t n) {
    if (n == 0) return {digit_piece(0)};
    struct Unit {
        std::uint64_t size;
        const char* text;
        Final kind;
    };
    constexpr std::array<Unit, 3> units = {{{1'000'000'000'000ULL, "チョウ", Final::Cho},
                                            {100'000'000ULL, "オク", Final::Oku},
                                            {10'000ULL, "マン", Final::Man}}};
    std::vector<Piece> out;
    for (const auto& unit : units) {
        // Cuts out the four digits that belong to this unit. For 120'000'003 the groups are 0 for
        // 兆, 1 for 億 and 2000 for 万, and the final 3 is added after the loop: イチオクニセンマンサン.
        const auto g = static_cast<unsigned>(n / unit.size % 10'000);
        if (g == 0) continue;
        push_group(out, g, true);
        // With g equal to 1 the last piece is the イチ just pushed, so 1兆 becomes イッチョウ. It must
        // happen before the unit is appended, while back() is still the digit.
        if (g == 1 && unit.kind == Final::Cho) out.back().text = "イッ";
        out.push_back({unit.text, unit.kind});
    }
    if (n % 10'000 != 0) push_group(out, static_cast<unsigned>(n % 10'000), false);
    return out;
}

// ---- parsing a number's surface ----

int digit_value(char32_t c) {
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
    if (c >= 0xFF10 && c <= 0xFF19) return static_cast<int>(c - 0xFF10);
    switch (c) {
        case U'〇': case U'零': return 0;
        case U'一': return 1;
        case U'二': return 2;
        case U'三': return 3;
        case U'四': return 4;
        case U'五': return 5;
        case U'六': return 6;
        case U'七': return 7;
        case U'八': return 8;
        case U'九': return 9;
        default: return -1;
    }
}

std::uint64_t small_unit(char32_t c) { return c == U'十' ? 10 : c == U'百' ? 100 : c == U'千' ? 1000 : 0; }
std::uint64_t big_unit(char32_t c) {
    return c == U'万' ? 10'000ULL : c == U'億' ? 100'000'000ULL : c == U'兆' ? 1'000'000'000'000ULL : 0;
}
bool is_comma(char32_t c) { return c == U',' || c == U'，'; }
bool is_point(char32_t c) { return c == U'.' || c == U'．'; }

bool is_numeral_char(char32_t c) {
    return digit_value(c) >= 0 || small_unit(c) != 0 || big_unit(c) != 0 || is_comma(c) || is_point(c);
}

// An exclusive bound. Staying below it keeps the 兆 group within four digits, which integer_pieces
// relies on because it has no larger unit.
constexpr std::uint64_t kLimit = 10'000'000'000'000'000ULL;  // up to 9999兆

// Gemination of a number's last piece before certain counters (and before
// the decimal point): イチ→イッ, ハチ→ハッ, ジュウ→ジュッ, and with `wide`
// also ロク→ロッ and ヒャク→ヒャッ.
bool geminate(Piece& p, bool wide) {
    // Cuts by byte length without checking that the text ends in `from`; the kind and digit tested
    // by the caller guarantee that. It returns true so that a case can change the text and report
    // it in one expression.
    auto replace_tail = [&](std::string_view from, std::string_view to) {
        p.text.replace(p.text.size() - from.size(), from.size(), to);
        return true;
    };
    switch (p.kind) {
        case Final::Ones:
            if (p.digit == 1) return replace_tail("イチ", "イッ");
            if (p.digit == 8) return replace_tail("ハチ", "ハッ");
            if (p.digit == 6 && wide) return replace_tail("ロク", "ロッ");
            return false;
        case Final::Ten:
            return replace_tail("ジュウ", "ジュッ");
        case Final::Hundred:
            // ヒャク, ビャク and ピャク all end in ク, so one replacement serves every hundred. The &&
            // leaves the text alone when `wide` is false.
            return wide && replace_tail("ク", "ッ");
        default:
            return false;
    }
}

// A parsed number. Its pieces are not empty when read_number succeeds, which read_with_counter
// needs for back(). `whole` stays unset for decimals and for digits read one by one, so special
// words such as ヒトリ cannot match them.
struct NumberReading {
    std::vector<Piece> pieces;
    std::optional<std::uint64_t> whole;  // the value when it is a whole number read as one
};

std::optional<NumberReading> read_number(std::string_view surface) {
    // num collects the current digits, section the part below the next big unit, total the
    // finished big units. For 二千三百万五, section reaches 2300, 万 moves 23'000'000 into total, and 五
    // stays in num, giving 23'000'005.
    std::uint64_t total = 0, section = 0, num = 0;
    bool has_num = false, units = false, overflow = false, point = false;
    // The digits are kept beside num because reading a code digit by digit needs the leading zeros
    // that num loses.
    std::vector<int> digits, fraction;
    std::size_t pos = 0;
    while (pos < surface.size()) {
        const char32_t c = decode_utf8_at(surface, pos);
        if (const int d = digit_value(c); d >= 0) {
            (point ? fraction : digits).push_back(d);
            if (point) continue;
            // Tested before the multiplication, so the flag is set before num can wrap. Later
            // digits may wrap it, but the value is not used once the flag is set.
            if (num > kLimit / 10) overflow = true;
            num = num * 10 + static_cast<std::uint64_t>(d);
            has_num = true;
        } else if (const std::uint64_t s = small_unit(c); s != 0) {
            if (point) return std::nullopt;
            units = true;
            // A unit without a digit before it counts as one: 百 is 100. has_num tells a missing
            // digit from a written zero.
            section += (has_num ? num : 1) * s;
            num = 0;
            has_num = false;
        } else if (const std::uint64_t b = big_unit(c); b != 0) {
            if (point) return std::nullopt;
            units = true;
            section += num;
            // A bare 万 stands for 10'000.
            if (section == 0) section = 1;
            // Dividing the limit avoids overflowing the product: for 兆 the quotient is 10'000, so
            // 9999兆 passes and 10000兆 is flagged.
            if (section >= kLimit / b) overflow = true;
            total += section * b;
            section = num = 0;
            has_num = false;
        } else if (is_point(c)) {
            // A second point, or a point after a place word, makes the whole surface unreadable,
            // and the caller then keeps the original nodes.
            if (point || units) return std::nullopt;
            point = true;
        } else if (!is_comma(c)) {
            return std::nullopt;
        }
    }
    if (point && fraction.empty()) return std::nullopt;
    NumberReading r;
    // 007 is read ゼロゼロナナ, while a single 0, also in 0.5, goes through the normal integer reading.
    const bool leading_zero = !units && digits.size() > 1 && digits.front() == 0;
    if (!units && (leading_zero || overflow)) {
        // Codes and over-long digit strings are read digit by digit.
        for (int d : digits) r.pieces.push_back(digit_piece(d));
    } else if (overflow || total + section + num >= kLimit) {
        return std::nullopt;
    } else if (digits.empty() && !units) {
        return std::nullopt;
    } else {
        const std::uint64_t value = total + section + num;
        r.pieces = integer_pieces(value);
        if (!point) r.whole = value;
    }
    if (point) {
        if (r.pieces.empty()) r.pieces.push_back(digit_piece(0));
        // The narrow form applies before テン: 1.5 is イッテンゴ and 10.5 ジュッテンゴ, but 6.5 stays ロクテンゴ.
        geminate(r.pieces.back(), false);
        r.pieces.push_back({"テン", Final::Point});
        for (int d : fraction) r.pieces.push_back(digit_piece(d));
    }
    return r;
}

// ---- counters ----

enum class Sound {
    Plain,     // no change
    HardPB,    // 本: いっぽん さんぼん ろっぽん はっぽん じゅっぽん ひゃっぽん せんぼん
    HardP,     // 分: いっぷん さんぷん よんぷん ろっぷん はっぷん じゅっぷん
    GemWide,   // 個: いっこ ろっこ はっこ じゅっこ ひゃっこ
    GemNarrow  // 冊: いっさつ はっさつ じゅっさつ
};

// A counter with its base reading and the changes it causes. An empty four, seven or nine means
// that the number keeps ヨン, ナナ or キュウ.
struct Counter {
    std::string_view surface;
    std::string_view reading;
    Sound sound = Sound::Plain;
    bool voiced_after_three = false;  // 三階 さんがい, 三軒 さんげん, 三足 さんぞく
    std::string_view four = {}, seven = {}, nine = {};  // the number's 4, 7, 9 before it
};

constexpr Counter kCounters[] = {
    {"本", "ホン", Sound::HardPB},        {"匹", "ヒキ", Sound::HardPB},        {"杯", "ハイ", Sound::HardPB},
    {"分", "フン", Sound::HardP},         {"泊", "ハク", Sound::HardP},         {"発", "ハツ", Sound::HardP},
    {"歩", "ホ", Sound::HardP},           {"敗", "ハイ", Sound::HardP},         {"個", "コ", Sound::GemWide},
    {"回", "カイ", Sound::GemWide},       {"件", "ケン", Sound::GemWide},       {"曲", "キョク", Sound::GemWide},
    {"缶", "カン", Sound::GemWide},       {"箇", "カ", Sound::GemWide},         {"機", "キ", Sound::GemWide},
    {"軒", "ケン", Sound::GemWide, true}, {"階", "カイ", Sound::GemWide, true}, {"冊", "サツ", Sound::GemNarrow},
    {"歳", "サイ", Sound::GemNarrow},     {"才", "サイ", Sound::GemNarrow},     {"週", "シュウ", Sound::GemNarrow},
    {"点", "テン", Sound::GemNarrow},     {"着", "チャク", Sound::GemNarrow},   {"頭", "トウ", Sound::GemNarrow},
    {"通", "ツウ", Sound::GemNarrow},     {"勝", "ショウ", Sound::GemNarrow},   {"戦", "セン", Sound::GemNarrow},
    {"足", "ソク", Sound::GemNarrow, true},
    {"円", "エン", Sound::Plain, false, "ヨ"},
    {"年", "ネン", Sound::Plain, false, "ヨ"},
    {"人", "ニン", Sound::Plain, false, "ヨ"},
    {"時", "ジ", Sound::Plain, false, "ヨ", "シチ", "ク"},
    {"時間", "ジカン", Sound::Plain, false, "ヨ", "シチ", "ク"},
    {"月", "ガツ", Sound::Plain, false, "シ", "シチ", "ク"},
    {"日", "ニチ", Sound::Plain, false, {}, "シチ", "ク"},
    {"秒", "ビョウ"}, {"度", "ド"}, {"台", "ダイ"}, {"枚", "マイ"}, {"番", "バン"},
    {"倍", "バイ"},   {"位", "イ"}, {"号", "ゴウ"}, {"名", "メイ"},
};

// Days of the month (and counts of days) that have their own words.
struct Day {
    std::uint64_t value;
    std::string_view reading;
};
// Matched against the entire value, not its last digit. Other numbers ending in 4 get ヨッカ in
// read_with_counter.
constexpr Day kDays[] = {{1, "ツイタチ"}, {2, "フツカ"},   {3, "ミッカ"},        {4, "ヨッカ"},   {5, "イツカ"},
                         {6, "ムイカ"},   {7, "ナノカ"},   {8, "ヨウカ"},        {9, "ココノカ"}, {10, "トオカ"},
                         {14, "ジュウヨッカ"}, {20, "ハツカ"}, {24, "ニジュウヨッカ"}};

const Counter* find_counter(std::string_view surface) {
    for (const auto& c : kCounters)
        if (c.surface == surface) return &c;
    return nullptr;
}

// The k, s, t and h rows take the voiced mark as the next code point, the h
// row the semi-voiced one as the one after.
std::string change_first_kana(std::string_view reading, int step) {
    std::size_t pos = 0;
    const char32_t c = decode_utf8_at(reading, pos);
    std::string out;
    // Relies on Unicode's kana order: ホ is U+30DB, ボ U+30DC and ポ U+30DD, so the step must suit
    // the row of the first kana.
    append_utf8(out, c + static_cast<char32_t>(step));
    out.append(reading.substr(pos));
    return out;
}
std::string voiced(std::string_view r) { return change_first_kana(r, 1); }
std::string semi_voiced(std::string_view r) { return change_first_kana(r, 2); }

std::string join(const std::vector<Piece>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p.text;
    return out;
}

// Returns the number's text and the counter's text separately, as each goes to its own node. n is
// taken by value because its last piece is edited in place.
std::pair<std::string, std::string> read_with_counter(NumberReading n, const Counter& c, bool after_month) {
    Piece& last = n.pieces.back();
    std::string counter(c.reading);
    // Exact values only: 1人 is ヒト plus リ, but 11人 falls through to ジュウイチニン.
    if (c.surface == "人" && (n.whole == 1 || n.whole == 2)) return {n.whole == 1 ? "ヒト" : "フタ", "リ"};
    // The word covers number and counter together, so the number's text is empty and the counter's
    // node carries it all.
    if ((c.surface == "歳" || c.surface == "才") && n.whole == 20) return {"", "ハタチ"};
    if (c.surface == "日" && n.whole) {
        for (const auto& day : kDays)
            if (day.value == *n.whole && (day.value != 1 || after_month)) return {"", std::string(day.reading)};
        // Covers values missing from kDays: 34日 drops ヨン and becomes サンジュウ plus ヨッカ.
        if (last.kind == Final::Ones && last.digit == 4) {
            n.pieces.pop_back();
            return {join(n.pieces), "ヨッカ"};
        }
    }
    if (last.kind == Final::Ones) {
        // Looks at a final ones digit only, so 14時 is ジュウヨジ while 40年 keeps ヨンジュウ. It touches 4, 7
        // and 9, which geminate leaves alone, so the two cannot conflict.
        const std::string_view override_text = last.digit == 4 ? c.four : last.digit == 7 ? c.seven
                                             : last.digit == 9 ? c.nine : std::string_view{};
        if (!override_text.empty()) last.text = override_text;
    }
    const bool three = last.kind == Final::Ones && last.digit == 3;
    // センボン and イチマンボン voice the counter like 3 does; 億 and 兆 are not included.
    const bool big = last.kind == Final::Thousand || last.kind == Final::Man;
    switch (c.sound) {
        case Sound::HardPB:
            // geminate both edits the number and decides the counter's sound: 一本 gives イッ and ポン,
            // 三本 fails here and gets ボン, 四本 keeps ホン.
            if (geminate(last, true)) counter = semi_voiced(counter);
            else if (three || big) counter = voiced(counter);
            break;
        case Sound::HardP:
            // geminate has to stay first in this condition, since a true operand before it would
            // skip its change to the number. 3 and 4 have no gemination but still take プン.
            if (geminate(last, true) || three || big || (last.kind == Final::Ones && last.digit == 4))
                counter = semi_voiced(counter);
            break;
        case Sound::GemWide:
            geminate(last, true);
            break;
        case Sound::GemNarrow:
            // The narrow form leaves 6 and the hundreds alone: 六冊 is ロクサツ, whereas 六個 above is
            // ロッコ.
            geminate(last, false);
            break;
        case Sound::Plain:
            break;
    }
    // Tests the last piece, so 13階 also gets ガイ, but 30階 ends in a ten and keeps カイ.
    if (c.voiced_after_three && three) counter = voiced(counter);
    return {join(n.pieces), counter};
}

// ---- nodes ----

bool all_chars(std::string_view s, bool (*pred)(char32_t)) {
    if (s.empty()) return false;
    std::size_t pos = 0;
    while (pos < s.size())
        if (!pred(decode_utf8_at(s, pos))) return false;
    return true;
}

bool is_digits_node(const WordNode& n) { return !n.surface.empty() && all_digits(n.surface); }
bool is_separator_node(const WordNode& n) {
    return n.surface == "，" || n.surface == "," || n.surface == "．" || n.surface == ".";
}
bool is_point_node(const WordNode& n) { return n.surface == "．" || n.surface == "."; }
// Both tests matter: a word tagged 数 may hold characters that read_number cannot parse.
bool is_number_node(const WordNode& n) {
    return n.part_of_speech.sub1 == "数" && all_chars(n.surface, is_numeral_char);
}
bool is_counter_node(const WordNode& n) {
    return n.part_of_speech.sub2 == "助数詞" || n.part_of_speech.sub1 == "接尾";
}

void set_reading(WordNode& node, std::string katakana) {
    // Parse before the string is moved away on the next line. Text that does not parse leaves an
    // empty pronunciation but still becomes the reading.
    node.pronunciation = parse_pronunciation(katakana).value_or(Pronunciation{});
    node.reading = std::move(katakana);
}

const PartOfSpeech kNumberPos{"名詞", "数", ""};

}  // namespace

std::optional<Pronunciation> parse_pronunciation(std::string_view katakana) {
    Pronunciation p;
    std::size_t pos = 0;
    while (pos < katakana.size()) {
        const std::size_t start = pos;
        const char32_t c = decode_utf8_at(katakana, pos);
        // The range runs from ァ to ヺ; ー is added separately because the middle dot U+30FB lies
        // between them and is refused.
        const bool kana = (c >= 0x30A1 && c <= 0x30FA) || c == 0x30FC;
        if (!kana && c != U'、') return std::nullopt;
        const std::string_view ch = katakana.substr(start, pos - start);
        // キョ is one mora, so ヒャッポン splits into ヒャ, ッ, ポ, ン. A small kana at the start or after a
        // pause has nothing to join and becomes its own mora.
        if (is_small_kana(c) && !p.morae.empty() && p.morae.back() != "、") {
            p.morae.back().append(ch);
        } else {
            p.morae.emplace_back(ch);
        }
    }
    return p;
}

std::string render_pronunciation(const Pronunciation& pronunciation) {
    std::string out;
    for (const auto& m : pronunciation.morae) out += m;
    return out;
}

WordNode make_reading_node(std::string_view surface, std::optional<std::string> reading, Pronunciation pronunciation,
                           PartOfSpeech part_of_speech) {
    return WordNode{std::string(surface), std::move(reading), std::move(pronunciation), std::move(part_of_speech)};
}

void apply_digit_sequence_rule(std::vector<WordNode>& nodes) {
    std::vector<WordNode> out;
    out.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size();) {
        if (!is_digits_node(nodes[i])) {
            out.push_back(std::move(nodes[i++]));
            continue;
        }
        std::string surface = nodes[i].surface;
        bool point = false;
        std::size_t j = i + 1;
        // A separator is taken only with a digit node behind it, so the comma in "12," stays a
        // separate node. After the point no further separator joins: 1.2.3 yields 1.2, a point and
        // 3.
        while (j < nodes.size()) {
            if (is_digits_node(nodes[j])) {
                surface += nodes[j++].surface;
            } else if (is_separator_node(nodes[j]) && j + 1 < nodes.size() && is_digits_node(nodes[j + 1]) &&
                       !point) {
                point = is_point_node(nodes[j]);
                surface += nodes[j].surface;
                surface += nodes[j + 1].surface;
                j += 2;
            } else {
                break;
            }
        }
        // Even a lone digit node is rebuilt, because the 数 tag is what is_number_node looks for.
        // The pause is a placeholder until apply_numeral_rule sets a reading.
        out.push_back(make_reading_node(surface, std::nullopt, Pronunciation{{"、"}}, kNumberPos));
        i = j;
    }
    nodes = std::move(out);
}

void apply_numeral_rule(std::vector<WordNode>& nodes) {
    std::vector<WordNode> out;
    out.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size();) {
        if (!is_number_node(nodes[i])) {
            // Separators left outside a number get テン or an empty reading, but one that already
            // has a reading keeps it.
            if (is_separator_node(nodes[i]) && !nodes[i].reading)
                set_reading(nodes[i], is_point_node(nodes[i]) ? "テン" : "");
            out.push_back(std::move(nodes[i++]));
            continue;
        }
        std::size_t j = i;
        std::string surface;
        while (j < nodes.size() && is_number_node(nodes[j])) surface += nodes[j++].surface;
        auto number = read_number(surface);
        if (!number) {
            // Hands back the original nodes with their readings. The loop also brings i up to j,
            // so the scan moves on.
            for (; i < j; ++i) out.push_back(std::move(nodes[i]));
            continue;
        }
        // `out` ends with the node before this number, so in 一月一日 it is 月 and the day reads ツイタチ;
        // without a month 1日 is イチニチ.
        const bool after_month = !out.empty() && out.back().surface.ends_with("月");
        WordNode merged = make_reading_node(surface, std::nullopt, {}, kNumberPos);
        if (j < nodes.size() && is_counter_node(nodes[j])) {
            // A counter missing from the table keeps its own reading, and the number is read
            // plainly.
            if (const Counter* c = find_counter(nodes[j].surface)) {
                auto [num_text, counter_text] = read_with_counter(std::move(*number), *c, after_month);
                set_reading(merged, std::move(num_text));
                // Edited in place in the input; the next turn of the outer loop moves this node to
                // `out`, since i is set to j.
                set_reading(nodes[j], std::move(counter_text));
            } else {
                set_reading(merged, join(number->pieces));
            }
        } else {
            set_reading(merged, join(number->pieces));
        }
        out.push_back(std::move(merged));
        i = j;
    }
    nodes = std::move(out);
}

}  // namespace vuzudori
