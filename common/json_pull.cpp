/*
 * Turns a JSON text into events by a small state machine: `expect_` holds what may come next, and
 * a call of next() reads one token, sets the following state and returns the event. Open arrays
 * and objects sit on `frames_`, whose entries also mark where an object's names begin in `keys_`
 * and `decoded_keys_`, so closing it drops just those names. Strings are checked and decoded into
 * `string_`, numbers go into the field for their kind, and the next token of that sort overwrites
 * them. Every refusal ends in fail(), which stops the machine for good.
 */
#include "common/json_pull.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <unordered_set>

#include "common/text.hpp"

namespace tsr {

namespace {

// Objects up to this many members find repeats by a scan.
constexpr std::size_t kScannedKeys = 16;

// Bytes that end a plain run inside a string.
constexpr std::array<bool, 256> kStringStops = [] {
    // 0x7F is left unset, so a raw DEL passes as plain text.
    std::array<bool, 256> stops{};
    for (int c = 0; c < 0x20; ++c) stops[static_cast<std::size_t>(c)] = true;
    // Bytes from 0x80 up stop the run so that read_string checks each multi-byte sequence.
    for (int c = 0x80; c < 0x100; ++c) stops[static_cast<std::size_t>(c)] = true;
    stops['"'] = stops['\\'] = true;
    return stops;
}();

// Only JSON's four white space characters; std::isspace would also take vertical tab and form
// feed, and asks the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything else, which hex4 in read_escape passes on as its failure.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What stands at `at`, for an error.
std::string byte_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return "end of input";
    const auto c = static_cast<unsigned char>(text[at]);
    char buf[16];
    // A space fails this test too and is shown as byte 0x20, since ' ' in quotes is hard to read
    // in a message.
    if (c > 0x20 && c < 0x7F)
        std::snprintf(buf, sizeof buf, "'%c'", c);
    else
        std::snprintf(buf, sizeof buf, "byte 0x%02X", c);
    return buf;
}

// Numbers beyond what from_chars gives a value for (it says only "out of
// range", for overflow and underflow alike), read in the C locale whatever
// the process's is.
double c_locale_strtod(std::string_view token) {
    // Created once, on first use, and kept for the life of the process.
    static const locale_t c_numeric = newlocale(LC_NUMERIC_MASK, "C", locale_t{});
    // strtod_l needs a terminating NUL, which a view into the middle of the text does not have.
    const std::string copy(token);
    return strtod_l(copy.c_str(), nullptr, c_numeric);
}

}  // namespace

// Defined here so that the header needs no hash set. The views point into the text or into
// `decoded_keys_`, so an entry is of use only while its object is open.
class JsonPull::KeySet {
  public:
    std::unordered_set<std::string_view> names;
};

// The text is kept as a view, so its bytes must outlive the reader. Error positions count from the
// first byte, a byte order mark included.
JsonPull::JsonPull(std::string_view text) : text_(text) {
    // A byte order mark at the start is allowed, as every reader of ours allows it.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    // Enough for any record of ours without growing.
    frames_.reserve(16);
    keys_.reserve(64);
}

// Written here because destroying `key_sets_` needs the complete KeySet, which the header only
// declares.
JsonPull::~JsonPull() = default;

JsonPull::Event JsonPull::next() {
    switch (expect_) {
        case Expect::Stopped: return last_;
        case Expect::Value: skip_space(); return value();
        // A state apart from Value, so that ']' is taken right after '[' but not after a comma:
        // "[1,]" goes from the comma straight to value(), which refuses the bracket.
        case Expect::FirstElement:
            skip_space();
            if (pos_ < text_.size() && text_[pos_] == ']') return close(false);
            return value();
        case Expect::FirstKey:
            skip_space();
            if (pos_ < text_.size() && text_[pos_] == '}') return close(true);
            return key();
        case Expect::Colon:
            skip_space();
            if (pos_ >= text_.size() || text_[pos_] != ':') return unexpected("object separator", "':'");
            ++pos_;
            skip_space();
            return value();
        // Set only while a container is open, so `frames_` has a last entry here.
        case Expect::Separator: {
            skip_space();
            const bool object = frames_.back().object;
            if (pos_ < text_.size()) {
                const char c = text_[pos_];
                if (c == ',') {
                    ++pos_;
                    skip_space();
                    return object ? key() : value();
                }
                // The bracket must fit the innermost frame; "[1}" falls through to the error.
                if (c == (object ? '}' : ']')) return close(object);
            }
            return object ? unexpected("object", "',' or '}'") : unexpected("array", "',' or ']'");
        }
        case Expect::End:
            skip_space();
            if (pos_ < text_.size()) return unexpected("value", "end of input");
            expect_ = Expect::Stopped;
            return last_ = Event::End;
    }
    return last_;
}

// Callers have already skipped white space, so `pos_` is at the value's first byte or at the end
// of the text.
JsonPull::Event JsonPull::value() {
    if (pos_ >= text_.size()) return unexpected("value", "'[', '{', or a literal");
    switch (text_[pos_]) {
        case '{': return open(true);
        case '[': return open(false);
        case '"': {
            bool escaped = false;
            if (!read_string("value", escaped)) return Event::Error;
            return after_value(Event::String);
        }
        // Set before the word is checked, which does no harm: a misspelt word gives Error, and
        // then no Boolean event announces the value.
        case 't': boolean_ = true; return read_literal("true", Event::Boolean);
        case 'f': boolean_ = false; return read_literal("false", Event::Boolean);
        case 'n': return read_literal("null", Event::Null);
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': return read_number();
        default: return unexpected("value", "'[', '{', or a literal");
    }
}

JsonPull::Event JsonPull::key() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return unexpected("object key", "string literal");
    const std::size_t at = pos_;
    bool escaped = false;
    if (!read_string("object key", escaped)) return Event::Error;
    // `pos_` is now past the closing quote: for "ab" at byte 7 it is 11, so the name starts at 8
    // and has 11 - 7 - 2 = 2 bytes. An escaped name differs from its spelling in the text and
    // needs its own copy, as `string_` is overwritten by the next string. The copy is held by
    // pointer so that its view stays valid when the vector grows.
    const std::string_view name =
        escaped ? std::string_view(*decoded_keys_.emplace_back(std::make_unique<std::string>(string_)))
                : text_.substr(at + 1, pos_ - at - 2);
    // Checked before the colon is looked for, so {"a":1,"a" is reported as a repeat and not as a
    // missing separator. The position is that of the repeated name's opening quote.
    if (repeated(name)) return fail("duplicate key \"" + text_excerpt(string_) + "\"", at);
    expect_ = Expect::Colon;
    return last_ = Event::Key;
}

bool JsonPull::repeated(std::string_view name) {
    const std::size_t depth = frames_.size() - 1;
    const std::size_t first = frames_.back().first_key;
    // A set with names in it means this object has reached kScannedKeys. From then on new names go
    // into the set alone and `keys_` no longer grows for it.
    if (depth < key_sets_.size() && key_sets_[depth] && !key_sets_[depth]->names.empty())
        return !key_sets_[depth]->names.insert(name).second;
    // Starts at this object's first name; the entries before it belong to the enclosing objects,
    // which may use the same names.
    for (std::size_t i = first; i < keys_.size(); ++i)
        if (keys_[i] == name) return true;
    keys_.push_back(name);
    if (keys_.size() - first == kScannedKeys) {
        // Many members: from here on a set, so a long object costs no more than a short one per key.
        if (key_sets_.size() <= depth) key_sets_.resize(depth + 1);
        if (!key_sets_[depth]) key_sets_[depth] = std::make_unique<KeySet>();
        key_sets_[depth]->names.insert(keys_.begin() + static_cast<std::ptrdiff_t>(first), keys_.end());
    }
    return false;
}

JsonPull::Event JsonPull::open(bool object) {
    // Tested before the frame is added, so kMaxJsonDepth levels pass and the next opening bracket
    // is refused.
    if (frames_.size() >= kMaxJsonDepth)
        return fail("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels", pos_);
    ++pos_;
    // The current sizes are the marks to which close() cuts both lists back.
    frames_.push_back(Frame{object, static_cast<std::uint32_t>(keys_.size()),
                            static_cast<std::uint32_t>(decoded_keys_.size())});
    expect_ = object ? Expect::FirstKey : Expect::FirstElement;
    return last_ = object ? Event::StartObject : Event::StartArray;
}

JsonPull::Event JsonPull::close(bool object) {
    ++pos_;
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (object) {
        keys_.resize(frame.first_key);
        decoded_keys_.resize(frame.first_decoded);
        // With the frame popped, the size of `frames_` is the closed object's own depth. The set
        // must be emptied, or the next object at this depth would find its sibling's names in it;
        // the set itself is kept for reuse.
        if (frames_.size() < key_sets_.size() && key_sets_[frames_.size()]) key_sets_[frames_.size()]->names.clear();
    }
    expect_ = frames_.empty() ? Expect::End : Expect::Separator;
    return last_ = object ? Event::EndObject : Event::EndArray;
}

JsonPull::Event JsonPull::after_value(Event e) {
    // With nothing open the value was the whole document, so in "1 2" the 2 is refused.
    expect_ = frames_.empty() ? Expect::End : Expect::Separator;
    return last_ = e;
}

// Expects `pos_` at the opening quote. On success `string_` holds the decoded text and `pos_` is
// past the closing quote; on failure the error is already recorded. `escaped` is only ever set to
// true, so the caller must start it at false.
bool JsonPull::read_string(const char* context, bool& escaped) {
    const char* const data = text_.data();
    const std::size_t size = text_.size();
    std::size_t p = pos_ + 1;
    std::size_t run = p;  // start of the bytes not yet copied
    string_.clear();
    for (;;) {
        while (p < size && !kStringStops[static_cast<unsigned char>(data[p])]) ++p;
        if (p >= size) {
            syntax(context, "invalid string: missing closing quote", p);
            return false;
        }
        const auto c = static_cast<unsigned char>(data[p]);
        if (c == '"') break;
        if (c == '\\') {
            // The plain bytes before the backslash go in first, to keep the text in order; the run
            // starts anew after the escape.
            string_.append(data + run, p - run);
            escaped = true;
            if (!read_escape(context, p)) return false;
            run = p;
        } else if (c < 0x20) {
            char what[80];
            std::snprintf(what, sizeof what, "invalid string: control character U+%04X must be escaped", c);
            syntax(context, what, p);
            return false;
        } else {
            const std::size_t n = utf8_sequence_length(text_, p);
            if (n == 0) {
                syntax(context, "invalid string: ill-formed UTF-8 byte", p);
                return false;
            }
            // A well-formed sequence stays in the current run and is copied with it unchanged.
            p += n;
        }
    }
    string_.append(data + run, p - run);
    pos_ = p + 1;
    return true;
}

// Expects `p` at the backslash, appends the decoded character to `string_` and moves `p` past the
// escape, or past both halves of a surrogate pair.
bool JsonPull::read_escape(const char* context, std::size_t& p) {
    const std::size_t at = p;
    auto hex4 = [&](std::size_t from) {
        if (from + 4 > text_.size()) return -1;
        int v = 0;
        for (std::size_t i = from; i < from + 4; ++i) {
            const int d = hex_digit(text_[i]);
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    };
    // A backslash at the end of the text gives NUL here, which the default case refuses.
    const char e = p + 1 < text_.size() ? text_[p + 1] : '\0';
    char plain = 0;
    switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: syntax(context, "invalid string: forbidden character after backslash", at); return false;
    }
    // Zero is left only by 'u', as no short escape stands for NUL.
    if (plain != 0) {
        string_ += plain;
        p += 2;
        return true;
    }
    int cp = hex4(p + 2);
    if (cp < 0) {
        syntax(context, "invalid string: '\\u' must be followed by 4 hex digits", at);
        return false;
    }
    p += 6;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
        syntax(context, "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF", at);
        return false;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        const bool escape_follows = p + 1 < text_.size() && text_[p] == '\\' && text_[p + 1] == 'u';
        // Without a second escape `low` is -1 and fails the range test below, so one check covers
        // both a missing and a wrong second half.
        const int low = escape_follows ? hex4(p + 2) : -1;
        if (escape_follows && low < 0) {
            syntax(context, "invalid string: '\\u' must be followed by 4 hex digits", p);
            return false;
        }
        if (low < 0xDC00 || low > 0xDFFF) {
            syntax(context, "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF", at);
            return false;
        }
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        p += 6;
    }
    append_utf8(string_, static_cast<char32_t>(cp));
    return true;
}

JsonPull::Event JsonPull::read_number() {
    const std::size_t start = pos_;
    const std::size_t size = text_.size();
    std::size_t p = pos_;
    const bool negative = text_[p] == '-';
    if (negative) ++p;
    if (p >= size || !is_digit(text_[p])) return syntax("value", "invalid number", p);
    std::uint64_t magnitude = 0;
    bool too_long = false;
    if (text_[p] == '0') {
        // In "01" the number ends after the 0, and the 1 is then refused by the next call.
        ++p;  // no leading zeros: what follows is not part of the number
    } else {
        for (; p < size && is_digit(text_[p]); ++p) {
            const auto d = static_cast<std::uint64_t>(text_[p] - '0');
            // Asks before multiplying whether magnitude * 10 + d still fits. For
            // 18446744073709551615 the last step compares 1844674407370955161 with (max - 5) / 10,
            // which is equal and passes; with a last digit of 6 the bound is one lower and the
            // number is too long. The loop goes on regardless, to find the token's end.
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                too_long = true;
            else
                magnitude = magnitude * 10 + d;
        }
    }
    bool fraction_or_exponent = false;
    if (p < size && text_[p] == '.') {
        ++p;
        if (p >= size || !is_digit(text_[p])) return syntax("value", "invalid number", p);
        while (p < size && is_digit(text_[p])) ++p;
        fraction_or_exponent = true;
    }
    if (p < size && (text_[p] == 'e' || text_[p] == 'E')) {
        ++p;
        if (p < size && (text_[p] == '+' || text_[p] == '-')) ++p;
        if (p >= size || !is_digit(text_[p])) return syntax("value", "invalid number", p);
        while (p < size && is_digit(text_[p])) ++p;
        fraction_or_exponent = true;
    }
    pos_ = p;
    if (!fraction_or_exponent && !too_long) {
        if (!negative) {
            unsigned_ = magnitude;
            return after_value(Event::Unsigned);
        }
        // The lowest int64 has a magnitude one above the highest, so it cannot be made by negating
        // a positive int64 and is given directly. One further, -9223372036854775809, becomes a
        // float.
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (magnitude <= kMinMagnitude) {
            signed_ = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
            return after_value(Event::Signed);
        }
    }
    // Floats, and integers beyond 64 bits, as the nearest double.
    const std::string_view token = text_.substr(start, p - start);
    double d = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), d);
    // from_chars leaves `d` untouched in this case, so without the second reading 1e400 would pass
    // as 0.
    if (r.ec == std::errc::result_out_of_range) d = c_locale_strtod(token);
    // Overflow comes back as infinity and is refused, while underflow is accepted: 1e-400 reads as
    // 0.
    if (!std::isfinite(d)) {
        // A megabyte of digits is not worth repeating whole.
        constexpr std::size_t kShown = 32;
        const std::string shown =
            token.size() <= kShown ? std::string(token) : std::string(token.substr(0, kShown)) + "...";
        return fail("number overflow parsing '" + shown + "'", start);
    }
    float_ = d;
    return after_value(Event::Float);
}

JsonPull::Event JsonPull::read_literal(std::string_view word, Event e) {
    // substr stops at the end of the text, so a cut "tru" simply compares unequal.
    if (text_.substr(pos_, word.size()) != word) return syntax("value", "invalid literal", pos_);
    pos_ += word.size();
    return after_value(e);
}

void JsonPull::skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

// Stopped together with `last_` makes every later next() return Error again.
JsonPull::Event JsonPull::fail(std::string message, std::size_t at) {
    error_ = JsonError{std::move(message), at};
    expect_ = Expect::Stopped;
    return last_ = Event::Error;
}

JsonPull::Event JsonPull::syntax(const char* context, std::string what, std::size_t at) {
    return fail(std::string("syntax error while parsing ") + context + " - " + what, at);
}

JsonPull::Event JsonPull::unexpected(const char* context, const char* expected) {
    return syntax(context, "unexpected " + byte_at(text_, pos_) + "; expected " + expected, pos_);
}

}  // namespace tsr
