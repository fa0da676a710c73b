#pragma once
// Unicode text helpers shared by every program. Texts are UTF-8 std::strings;
// "characters" are Unicode scalar values, never bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsr {

// "Some(N)" or "None": how log lines write a number that may be absent.
std::string optional_number_text(std::optional<std::int64_t> value);

// The first `max_chars` scalar values of `text` (the whole text when shorter).
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// Outside text quoted into a message (a parser's last token, a name a page
// or a peer sent): its first `max_chars` scalar values, valid UTF-8, with
// "…" where it was cut. A reply or a log line never carries a megabyte.
inline constexpr std::size_t kExcerptChars = 200;
std::string text_excerpt(std::string_view text, std::size_t max_chars = kExcerptChars);

// Number of scalar values; invalid sequences count one per replaced run as in
// `utf8_lossy`.
std::size_t char_count(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Length of the valid UTF-8 sequence starting at `pos` (which must be inside
// the text), or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// Decodes as UTF-8, replacing every invalid sequence by U+FFFD (one per
// maximal invalid subpart, as the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);

// Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Trims characters with the White_Space property at both ends.
std::string_view trim_unicode_white_space(std::string_view text);

// Splits at runs of White_Space; leading and trailing space make no token.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

// Decodes one scalar value at `pos`; returns U+FFFD and advances one byte on
// an invalid sequence.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t c);

}  // namespace tsr
