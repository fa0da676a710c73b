#include "common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <vector>

namespace tsr {

namespace {

std::string without_exception_id(std::string msg) {
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
    if (auto close = msg.find("] "); msg.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
        msg = msg.substr(close + 2);
    return msg;
}

template <class J>
class ReadingSax : public nlohmann::json_sax<J> {
  public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    // `preread`: the bytes of the one byte array, read ahead of the parse;
    // the text then holds an empty array in its place.
    ReadingSax(const JsonReadOptions& options, std::size_t text_size, std::vector<std::uint8_t>* preread = nullptr)
        : options_(options), text_size_(text_size), preread_(preread) {}

    J root;
    std::optional<JsonError> error;
    // Byte arrays met, and whether the pre-read bytes went into the first.
    std::size_t byte_arrays = 0;
    bool preread_placed = false;

    bool null() override { return put(J(nullptr)); }
    bool boolean(bool v) override { return put(J(v)); }
    bool number_integer(number_integer_t v) override {
        if (bytes_ && v >= 0 && v <= 255) return take_byte(static_cast<std::uint8_t>(v));
        return put(J(v));
    }
    bool number_unsigned(number_unsigned_t v) override {
        if (bytes_ && v <= 255) return take_byte(static_cast<std::uint8_t>(v));
        return put(J(v));
    }
    bool number_float(number_float_t v, const string_t&) override { return put(J(v)); }
    bool string(string_t& v) override { return put(J(std::move(v))); }
    bool binary(binary_t&) override { return put(J()); }

    bool start_object(std::size_t) override { return open(J::object()); }
    bool key(string_t& k) override {
        auto& keys = skipping_ ? skipped_.back() : stack_.back().keys;
        if (options_.duplicates == DuplicateKeys::Refuse && !keys.insert(k).second) {
            error = JsonError{"duplicate key \"" + k + "\"", 0};
            return false;
        }
        if (skipping_) return true;
        if (stack_.size() == 1 && options_.top_keys) options_.top_keys->push_back(k);
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        if (!options_.byte_array_key.empty() && !bytes_ && !skipping_ && stack_.size() == options_.byte_array_depth &&
            stack_.back().node->is_object() && pending_key_ == options_.byte_array_key) {
            if (preread_ && byte_arrays++ == 0) {
                bytes_.emplace(std::move(*preread_));
                preread_placed = in_preread_ = true;
                return true;
            }
            bytes_.emplace();
            // Every item takes at least two characters of the text; what is
            // reserved and never written costs no memory.
            bytes_->reserve(text_size_ / 2 + 1);
            return true;
        }
        return open(J::array());
    }
    bool end_array() override {
        if (bytes_) {
            in_preread_ = false;
            auto whole = J::binary(std::move(*bytes_));
            bytes_.reset();
            return place(std::move(whole)) != nullptr;
        }
        return close();
    }
    bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
        // Overflowing numbers come here too (as out_of_range), never as a throw.
        if (!error) error = JsonError{without_exception_id(ex.what()), pos};
        return false;
    }

  private:
    struct Frame {
        J* node;
        std::set<string_t> keys;  // seen so far, when duplicates are refused
    };
    const JsonReadOptions& options_;
    const std::size_t text_size_;
    std::vector<std::uint8_t>* preread_;
    bool in_preread_ = false;
    std::vector<Frame> stack_;
    string_t pending_key_;
    // The bytes of an array being read as binary, while every item is one.
    std::optional<std::vector<std::uint8_t>> bytes_;
    // The rest of a byte array that held something else: checked as JSON but
    // not kept. `skipped_` has the key sets of the objects open inside it.
    bool skipping_ = false;
    std::size_t skip_depth_ = 0;
    std::vector<std::set<string_t>> skipped_;

    // An item in the array given the pre-read bytes: it was not the empty
    // stand-in after all.
    void not_the_stand_in() {
        if (in_preread_) preread_placed = in_preread_ = false;
    }
    bool take_byte(std::uint8_t b) {
        not_the_stand_in();
        bytes_->push_back(b);
        return true;
    }
    // Something other than a byte in a byte array: the array becomes an
    // ordinary one holding just that item (a structure stays empty) and the
    // rest of it is read without being kept. A reader of bytes refuses the
    // array at its first item that is not one, so its answer is unchanged,
    // and a long array costs no value per item.
    J* break_bytes(J&& item) {
        not_the_stand_in();
        bytes_.reset();
        J array = J::array();
        array.push_back(std::move(item));
        J* node = place(std::move(array));
        skipping_ = true;
        skip_depth_ = 0;
        return &node->back();
    }

    std::size_t depth() const { return stack_.size() + (skipping_ ? 1 + skip_depth_ : 0); }
    bool open(J&& value) {
        // Refused before anything deeper is built.
        const std::size_t limit = std::min(options_.max_depth, kMaxJsonDepth);
        if (depth() + (bytes_ ? 1 : 0) >= limit) {
            error = JsonError{"nested deeper than " + std::to_string(limit) + " levels", 0};
            return false;
        }
        if (bytes_) {
            break_bytes(std::move(value));  // kept empty
            ++skip_depth_;
        } else if (skipping_) {
            ++skip_depth_;
        } else {
            J* node = place(std::move(value));
            stack_.push_back(Frame{node, {}});
            return true;
        }
        skipped_.emplace_back();  // an array's set stays empty; every end pops one
        return true;
    }
    bool close() {
        if (skipping_) {
            if (skip_depth_ == 0) {
                skipping_ = false;  // the end of the broken byte array
                return true;
            }
            --skip_depth_;
            skipped_.pop_back();
            return true;
        }
        stack_.pop_back();
        return true;
    }
    J* place(J&& value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        J* parent = stack_.back().node;
        if (parent->is_array()) {
            parent->push_back(std::move(value));
            return &parent->back();
        }
        // A repeated key (when allowed) keeps its later value.
        auto& slot = (*parent)[pending_key_];
        slot = std::move(value);
        return &slot;
    }
    bool put(J&& value) {
        if (bytes_) return break_bytes(std::move(value)) != nullptr;
        if (skipping_) return true;
        return place(std::move(value)) != nullptr;
    }
};

// The byte array of a page's file, read by hand: the parser's lexer copies
// every number into a token and converts it with strtoull, most of the time
// of an 80 MiB file. Only the plain form is taken here (integers 0 to 255
// without leading zeros, commas and white space); anything else, or a text
// the scan cannot place, goes the whole way through the parser.
struct ByteArraySpan {
    std::size_t begin = 0, end = 0;  // '[' .. one past ']'
    std::vector<std::uint8_t> bytes;
};

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// From just past '['; the index of its ']', or npos when the items are not
// all plain bytes.
std::size_t read_plain_bytes(std::string_view t, std::size_t i, std::vector<std::uint8_t>& out) {
    const char* const begin = t.data();
    const char* const end = begin + t.size();
    const char* p = begin + i;
    auto digit = [&](const char* q) { return q < end ? static_cast<unsigned>(static_cast<unsigned char>(*q)) - '0' : 10u; };
    auto skip_space = [&] {
        while (p < end && json_space(*p)) ++p;
    };
    skip_space();
    if (p < end && *p == ']') return static_cast<std::size_t>(p - begin);
    for (;;) {
        skip_space();
        unsigned v = digit(p);
        if (v > 9) return std::string_view::npos;
        ++p;
        if (const unsigned d1 = digit(p); d1 <= 9) {
            if (v == 0) return std::string_view::npos;  // a leading zero
            v = v * 10 + d1;
            ++p;
            if (const unsigned d2 = digit(p); d2 <= 9) {
                v = v * 10 + d2;
                ++p;
                if (v > 255 || digit(p) <= 9) return std::string_view::npos;
            }
        }
        if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return std::string_view::npos;
        out.push_back(static_cast<std::uint8_t>(v));
        if (p < end && *p == ',') {
            ++p;
            continue;
        }
        skip_space();
        if (p >= end) return std::string_view::npos;
        if (*p == ']') return static_cast<std::size_t>(p - begin);
        if (*p != ',') return std::string_view::npos;
        ++p;
    }
}

// Finds the one array the reader would take as bytes by the text's structure
// alone (strings, nesting, keys) and reads it. Nothing when there is none,
// more than one, a key with an escape, or items that are not plain bytes.
std::optional<ByteArraySpan> scan_byte_array(std::string_view t, const JsonReadOptions& options) {
    std::vector<char> open;  // '{' or '['
    bool want_key = false;   // in an object, before a member's name
    std::string_view key;
    bool key_escaped = false;
    bool after_colon = false;
    std::optional<ByteArraySpan> found;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"') {
            const std::size_t start = i + 1;
            bool escaped = false;
            for (++i; i < t.size() && t[i] != '"'; ++i)
                if (t[i] == '\\') {
                    escaped = true;
                    ++i;
                }
            if (i >= t.size()) return std::nullopt;
            if (want_key) {
                key = t.substr(start, i - start);
                key_escaped = escaped;
                want_key = false;
            }
            after_colon = false;
        } else if (c == ':') {
            after_colon = true;
        } else if (c == ',') {
            want_key = !open.empty() && open.back() == '{';
            after_colon = false;
        } else if (c == '{') {
            open.push_back('{');
            want_key = true;
            after_colon = false;
        } else if (c == '[') {
            if (after_colon && !open.empty() && open.back() == '{' && open.size() == options.byte_array_depth &&
                !key_escaped && key == options.byte_array_key) {
                if (found) return std::nullopt;
                found.emplace();
                found->begin = i;
                // Every item takes at least two characters of the text; what
                // is reserved and never written costs no memory.
                found->bytes.reserve((t.size() - i) / 2 + 1);
                const std::size_t close = read_plain_bytes(t, i + 1, found->bytes);
                if (close == std::string_view::npos) return std::nullopt;
                found->end = close + 1;
                i = close;
            } else {
                open.push_back('[');
            }
            after_colon = false;
        } else if (c == '}' || c == ']') {
            if (open.empty()) return std::nullopt;
            open.pop_back();
            want_key = false;
            after_colon = false;
        } else if (!json_space(c)) {
            after_colon = false;
        }
    }
    return found;
}

// Only allocation can throw here; a text is never worth a crash, so it is
// a failure with its description.
template <class J>
bool sax_read(std::string_view text, ReadingSax<J>& sax) {
    try {
        return J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        if (!sax.error) sax.error = JsonError{e.what(), 0};
        return false;
    }
}

template <class J>
std::expected<J, JsonError> read_with(std::string_view text, const JsonReadOptions& options) {
    if (options.top_keys) options.top_keys->clear();
    if (!options.byte_array_key.empty()) {
        // The byte array holds nothing but digits, commas and white space:
        // only the rest is looked through for a NUL.
        auto span = scan_byte_array(text, options);
        if (span && (json_text_precheck(text.substr(0, span->begin)) || json_text_precheck(text.substr(span->end))))
            span.reset();
        if (span) {
            // The rest of the text, with an empty array where the bytes were,
            // goes through the parser. Any doubt (it fails, or the reader
            // took another array for the bytes) and the whole text does.
            std::string rest;
            rest.reserve(text.size() - (span->end - span->begin) + 2);
            rest.append(text.substr(0, span->begin)).append("[]").append(text.substr(span->end));
            ReadingSax<J> sax(options, rest.size(), &span->bytes);
            if (sax_read(rest, sax) && !sax.error && sax.byte_arrays == 1 && sax.preread_placed) {
                if (options.top_keys && !sax.root.is_object()) options.top_keys->clear();
                return std::move(sax.root);
            }
            if (options.top_keys) options.top_keys->clear();
        }
    }
    if (auto bad = json_text_precheck(text)) return std::unexpected(std::move(*bad));
    ReadingSax<J> sax(options, text.size());
    const bool ok = sax_read(text, sax);
    if (!ok || sax.error) {
        if (options.top_keys) options.top_keys->clear();
        return std::unexpected(sax.error.value_or(JsonError{"invalid JSON", 0}));
    }
    if (options.top_keys && !sax.root.is_object()) options.top_keys->clear();
    return std::move(sax.root);
}

class SkimSax : public nlohmann::json_sax<json> {
  public:
    json top = json::object();

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& k) override {
        if (depth_ == 1) key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool object_seen() const { return object_seen_; }

  private:
    std::size_t depth_ = 0;
    bool object_seen_ = false;
    std::string key_;
    bool open(bool object) {
        if (depth_ == 0) {
            if (!object) return false;
            object_seen_ = true;
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    bool put(json&& v) {
        if (depth_ == 1) top[key_] = std::move(v);
        return depth_ > 0;
    }
};

template <class J>
std::optional<std::uint64_t> u64_of(const J& v) {
    if (v.is_number_unsigned()) return v.template get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto i = v.template get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

template <class J>
std::optional<std::int64_t> i64_of(const J& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.template get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.template get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

template <class J>
const char* kind_of(const J& v) {
    switch (v.type()) {
        case nlohmann::detail::value_t::null: return "null";
        case nlohmann::detail::value_t::boolean: return "a boolean";
        case nlohmann::detail::value_t::string: return "a string";
        case nlohmann::detail::value_t::number_integer:
        case nlohmann::detail::value_t::number_unsigned: return "an integer";
        case nlohmann::detail::value_t::number_float: return "a floating point number";
        case nlohmann::detail::value_t::object: return "an object";
        case nlohmann::detail::value_t::array:
        case nlohmann::detail::value_t::binary: return "an array";
        default: return "an unsupported value";
    }
}

}  // namespace

std::string JsonError::describe() const { return message + " at byte " + std::to_string(byte_offset); }

std::optional<JsonError> json_text_precheck(std::string_view text) {
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return JsonError{"unexpected NUL byte", nul};
    return std::nullopt;
}

std::optional<json> skim_top_level_scalars(std::string_view text) {
    if (json_text_precheck(text)) return std::nullopt;
    SkimSax sax;
    try {
        // What was seen before a break still names the call.
        (void)json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!sax.object_seen()) return std::nullopt;
    return std::move(sax.top);
}

std::expected<json, JsonError> read_json(std::string_view text, const JsonReadOptions& options) {
    return read_with<json>(text, options);
}
std::expected<ordered_json, JsonError> read_json_ordered(std::string_view text, const JsonReadOptions& options) {
    return read_with<ordered_json>(text, options);
}
std::expected<json, JsonError> parse_strict(std::string_view text) { return read_with<json>(text, {}); }
std::expected<ordered_json, JsonError> parse_strict_ordered(std::string_view text) {
    return read_with<ordered_json>(text, {});
}

double json_float32(float value) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    *r.ptr = '\0';
    return std::strtod(buf, nullptr);
}

std::optional<std::uint32_t> json_u32(const json& v) {
    auto u = u64_of(v);
    if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*u);
}
std::optional<std::uint32_t> json_u32(const ordered_json& v) {
    auto u = u64_of(v);
    if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*u);
}
std::optional<std::int32_t> json_i32(const json& v) {
    auto i = i64_of(v);
    if (!i || *i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*i);
}
ordered_json json_f32_or_null(float value) {
    if (!std::isfinite(value)) return nullptr;
    return json_float32(value);
}
ordered_json json_f64_or_null(double value) {
    if (!std::isfinite(value)) return nullptr;
    return value;
}
std::optional<std::uint64_t> json_u64(const json& v) { return u64_of(v); }
std::optional<std::uint64_t> json_u64(const ordered_json& v) { return u64_of(v); }
std::optional<std::int64_t> json_i64(const json& v) { return i64_of(v); }
std::optional<std::int64_t> json_i64(const ordered_json& v) { return i64_of(v); }
const char* json_kind_name(const json& v) { return kind_of(v); }
const char* json_kind_name(const ordered_json& v) { return kind_of(v); }

}  // namespace tsr
