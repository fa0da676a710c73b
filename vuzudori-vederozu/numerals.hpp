#pragma once
// Our Japanese numeral reader: word nodes for the tokens of a number with
// its counter, a rule that joins digit runs (with their comma groups and
// decimal point) into one number, and a rule that reads numbers with their
// place words and gives the counter after them its sound change (一本
// いっぽん, 三本 さんぼん, 一人 ひとり, 四時 よじ, and the day readings of a
// date after a month). After both rules every node carries a katakana
// reading.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vuzudori {

// Morae in katakana; "、" is the pause mora.
struct Pronunciation {
    std::vector<std::string> morae;
    bool operator==(const Pronunciation&) const = default;
};

// nullopt when the text holds anything but katakana, ー and "、".
std::optional<Pronunciation> parse_pronunciation(std::string_view katakana);
std::string render_pronunciation(const Pronunciation& pronunciation);

struct PartOfSpeech {
    std::string pos;   // "名詞", "記号"
    std::string sub1;  // "数", "接尾", "副詞可能", "一般"
    std::string sub2;  // "助数詞" or empty
    bool operator==(const PartOfSpeech&) const = default;
};

struct WordNode {
    std::string surface;
    std::optional<std::string> reading;  // katakana
    Pronunciation pronunciation;
    PartOfSpeech part_of_speech;
    bool operator==(const WordNode&) const = default;
};

WordNode make_reading_node(std::string_view surface, std::optional<std::string> reading, Pronunciation pronunciation,
                           PartOfSpeech part_of_speech);

// Joins each run of digit nodes, with commas between digit groups and one
// decimal point, into one number node without a reading.
void apply_digit_sequence_rule(std::vector<WordNode>& nodes);

// Reads every number (digits, kanji numerals or both) together with the
// counter that follows it; a node it does not touch keeps its reading.
void apply_numeral_rule(std::vector<WordNode>& nodes);

}  // namespace vuzudori
