/*
 * Turns arbitrary text into one redacted log line and reads the log events that pages send as
 * JSON. Redaction works in two passes: the first replaces secret JSON member values in the whole
 * text, and the second goes word by word, hiding tokens, parameters and the word after "bearer"
 * and escaping control characters. The length cut comes last. The event readers are separate from
 * this: they check types field by field, stop at the first error and copy strings unchanged.
 */
#include "client/log_text.hpp"

#include <array>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "common/text_case.hpp"

namespace tsr {

namespace {

// Bytes of multi-byte UTF-8 characters are not letters here, so such a character next to "bearer"
// counts as a word boundary.
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Only `a` is lowered; `lower` must already be lower case or nothing matches.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != lower[i]) return false;
    return true;
}

// Returns the first match at or after `from`; a `from` beyond the last possible start gives npos.
std::size_t find_ignoring_case(std::string_view text, std::string_view lower, std::size_t from = 0) {
    if (lower.size() > text.size()) return std::string_view::npos;
    for (std::size_t i = from; i + lower.size() <= text.size(); ++i)
        if (equals_ignoring_case(text.substr(i, lower.size()), lower)) return i;
    return std::string_view::npos;
}

// Kept in lower case because the search lowers only the text. The same names serve as JSON members
// and, with "=" added, as parameters.
constexpr std::array<std::string_view, 3> kSecretKeys = {"access_token", "refresh_token", "password"};
// Has no blank in it, so a value replaced in the JSON pass stays a single word when the text is
// split afterwards.
constexpr std::string_view kRedacted = "<redacted>";

// The word "bearer" alone between non-letters, as in "Bearer" or "[bearer]":
// the word after it is the credential.
bool is_bearer_word(std::string_view token) {
    std::size_t b = 0, e = token.size();
    while (b < e && !ascii_letter(token[b])) ++b;
    while (e > b && !ascii_letter(token[e - 1])) --e;
    // A token without letters shrinks to an empty view and does not match.
    return equals_ignoring_case(token.substr(b, e - b), "bearer");
}

// "bearer" closing a longer token after a non-letter, as in
// {"authorization":"Bearer or Authorization:Bearer.
bool ends_with_bearer(std::string_view token) {
    std::size_t e = token.size();
    while (e > 0 && !ascii_letter(token[e - 1])) --e;
    // Six letters plus the non-letter before them need seven bytes. In "Authorization:Bearer" the
    // end is 20, the word starts at 14 and the ":" sits at 13; "forbearer" fails because a letter
    // comes before the word.
    if (e < 7) return false;
    return equals_ignoring_case(token.substr(e - 6, 6), "bearer") && !ascii_letter(token[e - 7]);
}

bool is_secret_word(std::string_view token) {
    // A JSON web token starts with "eyJ", the base64 form of an opening brace and quote, and has
    // its parts separated by dots; two dots are required so that an ordinary word with this prefix
    // is kept.
    if (token.size() >= 3 && token.starts_with("eyJ")) {
        std::size_t dots = 0;
        for (char c : token) dots += c == '.';
        if (dots >= 2) return true;
    }
    if (token.size() >= 3 && token.starts_with("sk-")) return true;
    // A match anywhere hides the whole token, so "/cb?access_token=abc" disappears together with
    // its path.
    for (std::string_view key : kSecretKeys) {
        std::string param(key);
        param += '=';
        if (find_ignoring_case(token, param) != std::string_view::npos) return true;
    }
    return false;
}

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Replaces the value of every "access_token", "refresh_token" or "password"
// member of JSON in the text, also when that JSON is itself inside a string
// (quotes written \"). Blanks around the colon are allowed, so the value may
// sit in another word than its key.
std::string redact_json_secret_values(std::string text) {
    for (std::string_view key : kSecretKeys) {
        std::size_t from = 0;
        while (true) {
            std::size_t at = find_ignoring_case(text, key, from);
            if (at == std::string::npos) break;
            // Moves past the key before any check, so every `continue` below still makes progress.
            from = at + key.size();
            if (at == 0 || text[at - 1] != '"') continue;
            std::size_t p = at + key.size();
            // A backslash directly after the key means the JSON is nested in a string; this
            // decides below which kind of quote ends the value.
            bool escaped_quotes = p < text.size() && text[p] == '\\';
            if (escaped_quotes) ++p;
            if (p >= text.size() || text[p] != '"') continue;
            ++p;
            while (p < text.size() && is_ascii_blank(text[p])) ++p;
            if (p >= text.size() || text[p] != ':') continue;
            ++p;
            while (p < text.size() && is_ascii_blank(text[p])) ++p;
            // Steps over the backslash of a nested opening quote so that the next test sees the
            // quote itself.
            if (p < text.size() && text[p] == '\\' && p + 1 < text.size() && text[p + 1] == '"') ++p;
            std::size_t start, end;
            if (p < text.size() && text[p] == '"') {
                start = p + 1;
                end = start;
                while (end < text.size()) {
                    if (escaped_quotes && text.compare(end, 2, "\\\"") == 0) break;
                    // In plain JSON a backslash takes the next character with it, so the value
                    // a\"b is replaced whole instead of ending at its inner quote.
                    if (!escaped_quotes && text[end] == '\\') {
                        end += 2;
                        continue;
                    }
                    if (!escaped_quotes && text[end] == '"') break;
                    ++end;
                }
                // The two-byte step can pass the end of the text, and an unterminated value runs
                // up to it; both stop at the last byte.
                end = std::min(end, text.size());
            } else {
                // A value without quotes, such as a number or null, runs to the next blank, comma,
                // closing bracket or backslash.
                start = p;
                end = p;
                while (end < text.size() && !is_ascii_blank(text[end]) && text[end] != ',' && text[end] != '}' &&
                       text[end] != ']' && text[end] != '\\')
                    ++end;
            }
            // An empty value has nothing to hide and is left as it is.
            if (end == start) continue;
            text.replace(start, end - start, kRedacted);
            // Resumes behind the marker, since the replacement has shifted the rest of the text.
            from = start + kRedacted.size();
        }
    }
    return text;
}

// Control characters become visible escapes, so a line stays one line.
void append_escaped(std::string& out, std::string_view token) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t pos = 0;
    while (pos < token.size()) {
        std::size_t start = pos;
        char32_t c = decode_utf8_at(token, pos);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[(c >> 4) & 0xF];
            out += kHex[c & 0xF];
        } else if (c >= 0x80 && c <= 0x9F) {
            out += "\\u00";
            out += kHex[(c >> 4) & 0xF];
            out += kHex[c & 0xF];
        } else {
            out.append(token.substr(start, pos - start));
        }
    }
}

}  // namespace

std::string redact_log_text(std::string_view text, std::size_t max_chars) {
    // Runs on the whole text before it is split, because a quoted value may contain blanks and
    // would otherwise be only partly hidden.
    std::string flat = redact_json_secret_values(utf8_lossy(text));
    for (char& c : flat)
        if (c == '\r' || c == '\n') c = ' ';
    std::string out;
    out.reserve(flat.size());
    bool redact_next = false;
    bool first = true;
    for (std::string_view token : split_unicode_white_space(flat)) {
        if (!first) out += ' ';
        first = false;
        // The word after "bearer" is hidden whatever it looks like: "Authorization: Bearer abc"
        // becomes "Authorization: Bearer <redacted>".
        if (redact_next) {
            out += kRedacted;
            redact_next = false;
        } else {
            // A token that is itself a secret is hidden even when it happens
            // to end in "bearer"; the word after such a token still goes.
            if (is_secret_word(token))
                out += kRedacted;
            else
                append_escaped(out, token);
            redact_next = is_bearer_word(token) || ends_with_bearer(token);
        }
    }
    // Cutting last means secrets are recognised at full length; cut earlier, a shortened token
    // might no longer match.
    return truncate_chars(out, max_chars);
}

namespace {

// Absence and wrong type give different errors; both name the key, and neither repeats the value.
tsr::Result<std::string> need_string(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::unexpected(std::string("missing field `") + key + "`");
    if (!it->is_string())
        return std::unexpected(std::string("invalid type: ") + json_kind_name(*it) + ", expected a string for `" +
                               key + "`");
    return it->get<std::string>();
}

tsr::Result<std::uint32_t> need_u32(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::unexpected(std::string("missing field `") + key + "`");
    auto v = json_u32(*it);
    // The error quotes a short excerpt of the value. The replace handler keeps `dump` from
    // throwing on invalid UTF-8.
    if (!v)
        return std::unexpected(std::string("invalid value: ") +
                               text_excerpt(it->dump(-1, ' ', false, json::error_handler_t::replace)) +
                               ", expected u32 for `" + key + "`");
    return *v;
}

}  // namespace

// Fields are checked in the order level, event, arguments, message, frames, and the first failure
// is returned. Other keys are ignored, and empty arrays are accepted.
tsr::Result<FrontendEvent> frontend_event_from_json(const json& value) {
    if (!value.is_object())
        return std::unexpected(std::string("invalid type: ") + json_kind_name(value) + ", expected struct FrontendEvent");
    FrontendEvent ev;
    auto level = TSR_TRY(need_string(value, "level"));
    ev.level = level;
    auto event = TSR_TRY(need_string(value, "event"));
    ev.event = event;
    auto args = value.find("arguments");
    if (args == value.end()) return std::unexpected(std::string("missing field `arguments`"));
    if (!args->is_array()) return std::unexpected(std::string("invalid type: ") + json_kind_name(*args) + ", expected a sequence for `arguments`");
    for (const auto& a : *args) {
        if (!a.is_string())
            return std::unexpected(std::string("invalid type: ") + json_kind_name(a) + ", expected a string in `arguments`");
        ev.arguments.push_back(a.get<std::string>());
    }
    auto message = TSR_TRY(need_string(value, "message"));
    ev.message = message;
    auto frames = value.find("frames");
    if (frames == value.end()) return std::unexpected(std::string("missing field `frames`"));
    if (!frames->is_array()) return std::unexpected(std::string("invalid type: ") + json_kind_name(*frames) + ", expected a sequence for `frames`");
    // One bad frame rejects the whole event; all three members are required in each frame.
    for (const auto& f : *frames) {
        if (!f.is_object()) return std::unexpected(std::string("invalid type: ") + json_kind_name(f) + ", expected struct Frame");
        Frame fr;
        auto file = TSR_TRY(need_string(f, "file"));
        fr.file = file;
        auto line = TSR_TRY(need_u32(f, "line"));
        fr.line = line;
        auto column = TSR_TRY(need_u32(f, "column"));
        fr.column = column;
        ev.frames.push_back(std::move(fr));
    }
    return ev;
}

tsr::Result<std::vector<FrontendEvent>> parse_frontend_events(std::string_view text) {
    auto parsed = parse_strict(text);
    if (!parsed) return std::unexpected(parsed.error().describe());
    if (!parsed->is_array())
        return std::unexpected(std::string("invalid type: ") + json_kind_name(*parsed) + ", expected a sequence");
    std::vector<FrontendEvent> out;
    // All or nothing: a single invalid event discards those already read.
    for (const auto& item : *parsed) {
        auto ev = TSR_TRY(frontend_event_from_json(item));
        out.push_back(std::move(ev));
    }
    return out;
}

}  // namespace tsr
