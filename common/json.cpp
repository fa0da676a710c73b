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

    ReadingSax(const JsonReadOptions& options, std::size_t text_size) : options_(options), text_size_(text_size) {}

    J root;
    std::optional<JsonError> error;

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
    std::vector<Frame> stack_;
    string_t pending_key_;
    // The bytes of an array being read as binary, while every item is one.
    std::optional<std::vector<std::uint8_t>> bytes_;
    // The rest of a byte array that held something else: checked as JSON but
    // not kept. `skipped_` has the key sets of the objects open inside it.
    bool skipping_ = false;
    std::size_t skip_depth_ = 0;
    std::vector<std::set<string_t>> skipped_;

    bool take_byte(std::uint8_t b) {
        bytes_->push_back(b);
        return true;
    }
    // Something other than a byte in a byte array: the array becomes an
    // ordinary one holding just that item (a structure stays empty) and the
    // rest of it is read without being kept. A reader of bytes refuses the
    // array at its first item that is not one, so its answer is unchanged,
    // and a long array costs no value per item.
    J* break_bytes(J&& item) {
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

template <class J>
std::expected<J, JsonError> read_with(std::string_view text, const JsonReadOptions& options) {
    if (auto bad = json_text_precheck(text)) return std::unexpected(std::move(*bad));
    if (options.top_keys) options.top_keys->clear();
    ReadingSax<J> sax(options, text.size());
    bool ok = false;
    try {
        ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        // Only allocation can throw here; a text is never worth a crash.
        return std::unexpected(JsonError{e.what(), 0});
    }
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
