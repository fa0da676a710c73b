/*
 * Classifies characters by code point and converts kana and digits, walking UTF-8 text one
 * character at a time. A reading is converted first and checked afterwards, so characters the
 * conversion leaves alone are what gets it refused.
 */
#include "vuzudori-vederozu/kana.hpp"

#include "common/text.hpp"

namespace vuzudori {

bool is_kanji(char32_t c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x323AF) || c == 0x3005 || c == 0x3006 || c == 0x3007;
}

bool is_digit_char(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= 0xFF10 && c <= 0xFF19); }

bool all_digits(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size())
        if (!is_digit_char(tsr::decode_utf8_at(text, pos))) return false;
    return true;
}

void push_katakana_as_hiragana(std::string_view text, std::string& out) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = tsr::decode_utf8_at(text, pos);
        if (c >= 0x30A1 && c <= 0x30F6) {
            // Hiragana sits 0x60 below katakana: ア U+30A2 becomes あ U+3042. ー is outside the range
            // and is copied.
            tsr::append_utf8(out, c - 0x60);
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
}

std::optional<std::string> to_hiragana_reading(std::string_view katakana) {
    std::string out;
    out.reserve(katakana.size());
    push_katakana_as_hiragana(katakana, out);
    std::size_t pos = 0;
    while (pos < out.size()) {
        const char32_t c = tsr::decode_utf8_at(out, pos);
        if (!((c >= 0x3041 && c <= 0x3096) || c == 0x30FC)) return std::nullopt;
    }
    return out;
}

void push_digits_fullwidth(std::string_view text, std::string& out) {
    // Going byte by byte is enough, since the bytes of multi-byte UTF-8 characters never equal an
    // ASCII digit.
    for (const char ch : text) {
        if (ch >= '0' && ch <= '9') {
            tsr::append_utf8(out, static_cast<char32_t>(0xFF10 + (ch - '0')));
        } else {
            out.push_back(ch);
        }
    }
}

}  // namespace vuzudori
