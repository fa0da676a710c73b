/*
 * Decodes, encodes, cuts and trims UTF-8 text. One validator decides what a well-formed sequence
 * is; the decoder builds on it and yields U+FFFD for a bad run, moving forward at least one byte,
 * so the loops that walk a text end on any input. Counting, cutting, trimming and splitting step
 * with that decoder and so agree on where a character starts.
 */
#include "common/text.hpp"

#include <unicode/uchar.h>

namespace tsr {

namespace {

// Length of the valid UTF-8 sequence starting at `pos`, or 0 when invalid.
// Also gives, through `bad_len`, how many bytes one U+FFFD replaces (the
// maximal subpart of an ill-formed sequence).
std::size_t valid_sequence_length(std::string_view s, std::size_t pos, std::size_t& bad_len) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(pos);
    bad_len = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    // Only the second byte can have a narrower range, set by the lead byte: it shuts out overlong
    // forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4). ED A0 80 fails because A0
    // exceeds 9F, with `bad_len` still 1.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (pos + k >= s.size()) return 0;
        unsigned char t = b(pos + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) return 0;
        // The bytes so far are a valid prefix, to be replaced as one. For E8 AF 'z' this is 2 when
        // 'z' fails, so 'z' is then decoded afresh.
        bad_len = k + 1;
    }
    return need + 1;
}

}  // namespace

// `pos` must be inside the text. It moves past the whole sequence, or past the 1 to 3 bytes of a
// bad run.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos) {
    std::size_t bad = 1;
    std::size_t n = valid_sequence_length(text, pos, bad);
    if (n == 0) {
        pos += bad;
        return 0xFFFD;
    }
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    char32_t c;
    switch (n) {
        case 1: c = b(pos); break;
        case 2: c = ((b(pos) & 0x1F) << 6) | (b(pos + 1) & 0x3F); break;
        case 3: c = ((b(pos) & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F); break;
        default:
            c = ((b(pos) & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) |
                (b(pos + 3) & 0x3F);
    }
    pos += n;
    return c;
}

// Expects a scalar value, as the range is not checked. For U+00E9, 0xE9 >> 6 is 3 and gives C3,
// and the low six bits, 0x29, give A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string optional_number_text(std::optional<std::int64_t> value) {
    return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

// Cuts without repairing: invalid bytes before the cut are copied as they are, each bad run
// counting as one character.
std::string truncate_chars(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0, count = 0;
    while (pos < text.size() && count < max_chars) {
        decode_utf8_at(text, pos);
        ++count;
    }
    return std::string(text.substr(0, pos));
}

std::string text_excerpt(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0, count = 0;
    while (pos < text.size() && count < max_chars) {
        decode_utf8_at(text, pos);
        ++count;
    }
    // Cutting comes before repair, so the work is bounded by `max_chars` and not by the text's
    // length.
    std::string out = utf8_lossy(text.substr(0, pos));
    if (pos < text.size()) out += "…";
    return out;
}

std::size_t char_count(std::string_view text) {
    std::size_t pos = 0, count = 0;
    while (pos < text.size()) {
        decode_utf8_at(text, pos);
        ++count;
    }
    return count;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
    std::size_t bad = 0;
    return valid_sequence_length(text, pos, bad);
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0, bad = 0;
    while (pos < text.size()) {
        std::size_t n = valid_sequence_length(text, pos, bad);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t pos = 0;
    while (pos < bytes.size()) append_utf8(out, decode_utf8_at(bytes, pos));
    return out;
}

bool is_unicode_white_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string_view trim_unicode_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_unicode_white_space(decode_utf8_at(text, next))) break;
        begin = next;
    }
    // A text that ends in a whole character other than white space ends
    // there: the walk to its end is skipped. Every byte that is not a
    // continuation byte starts a step of the walk, so the last such byte
    // starts its last character.
    std::size_t last = text.size();
    while (last > begin && text.size() - last < 4 && (static_cast<unsigned char>(text[last - 1]) & 0xC0) == 0x80)
        --last;
    if (last > begin) {
        // For a text ending in E3 80 82 the loop drops two bytes and this step lands on E3, whose
        // decode finishes exactly at the end. After a stray continuation byte the decode stops
        // short, and the full walk below decides.
        std::size_t next = --last;
        if (!is_unicode_white_space(decode_utf8_at(text, next)) && next == text.size())
            return text.substr(begin);
    }
    // `end` stays behind the last character that is not white space, so inner spaces are kept. If
    // only white space was found, `begin` is already at the end and the result is empty.
    std::size_t end = begin, pos = begin;
    while (pos < text.size()) {
        char32_t c = decode_utf8_at(text, pos);
        if (!is_unicode_white_space(c)) end = pos;
    }
    return text.substr(begin, end - begin);
}

// The tokens are views into `text` and must not outlive its bytes. `start` is npos while no token
// is open.
std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < text.size()) {
        std::size_t at = pos;
        char32_t c = decode_utf8_at(text, pos);
        if (is_unicode_white_space(c)) {
            if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

}  // namespace tsr
