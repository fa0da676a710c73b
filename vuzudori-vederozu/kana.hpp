#pragma once
// Character classes and kana conversions the reading annotator works with.
#include <optional>
#include <string>
#include <string_view>

namespace vuzudori {

// CJK ideographs (extensions and compatibility forms included) and 々 〆 〇.
bool is_kanji(char32_t c);

// '0'-'9' and the full-width digits.
bool is_digit_char(char32_t c);

// Every character is a digit; the empty text counts as digits.
bool all_digits(std::string_view text);

// Appends `text` with katakana ァ..ヶ turned into hiragana; ー and every
// other character are copied as they are.
void push_katakana_as_hiragana(std::string_view text, std::string& out);

// The hiragana form of a katakana reading, or nullopt when the result holds
// anything but hiragana and ー.
std::optional<std::string> to_hiragana_reading(std::string_view katakana);

// Appends `text` with the ASCII digits in full width.
void push_digits_fullwidth(std::string_view text, std::string& out);

}  // namespace vuzudori
