#include "common/json.hpp"
#include "common/result.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <vector>

#include "common/text.hpp"

namespace tsr {

namespace {

std::string without_exception_id(std::string msg) {
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
    if (auto close = msg.find("] "); msg.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
        msg = msg.substr(close + 2);
    return msg;
}

// The parser quotes the token it stopped in ("last read: '…'", "number
// overflow parsing '…'"), which can be a whole unterminated string of the
// text: only its start is kept.
std::string bounded_parser_message(std::string message, const std::string& last_token) {
    if (last_token.size() <= kExcerptChars) return message;
    const std::string quoted = "'" + last_token + "'";
    if (auto at = message.find(quoted); at != std::string::npos)
        return message.replace(at, quoted.size(), "'" + text_excerpt(last_token) + "'");
    return text_excerpt(message);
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
    // the text then holds an empty array in its place. They stay where they
    // are until `place_preread`, so a text that turns out not to fit can be
    // written back whole.
    ReadingSax(const JsonReadOptions& options, std::size_t text_size, std::vector<std::uint8_t>* preread = nullptr)
        : options_(options), text_size_(text_size), preread_(preread) {}

    J root;
    std::optional<JsonError> error;
    // Byte arrays met, and whether the first was the empty stand-in.
    std::size_t byte_arrays = 0;
    bool stand_in_seen = false;

    // After a clean read: the pre-read bytes into the stand-in's place.
    bool place_preread() {
        if (!stand_in_seen || !preread_) return false;
        J* slot = find_stand_in(root);
        if (!slot) return false;  // replaced by a later member of that name
        *slot = J::binary(std::move(*preread_));
        return true;
    }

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
        const bool strict = options_.duplicates == DuplicateKeys::Refuse ||
                            (!skipping_ && (stack_.back().strict || (stack_.size() == 1 && strict_member(k))));
        if (strict && !keys.insert(k).second) {
            error = JsonError{"duplicate key \"" + text_excerpt(k) + "\"", 0};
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
                bytes_.emplace();
                in_preread_ = true;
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
            if (in_preread_) {
                in_preread_ = false;
                stand_in_seen = true;
                bytes_.reset();
                return place(J::binary(typename J::binary_t::container_type{}, kStandInSubtype)) != nullptr;
            }
            auto whole = J::binary(std::move(*bytes_));
            bytes_.reset();
            return place(std::move(whole)) != nullptr;
        }
        return close();
    }
    bool parse_error(std::size_t pos, const std::string& last_token, const nlohmann::detail::exception& ex) override {
        // Overflowing numbers come here too (as out_of_range), never as a throw.
        if (!error) error = JsonError{bounded_parser_message(without_exception_id(ex.what()), last_token), pos};
        return false;
    }

  private:
    struct Frame {
        J* node;
        std::set<string_t> keys;  // seen so far, when duplicates are refused
        bool strict = false;      // inside a strictly read member
    };
    bool strict_member(const string_t& k) const {
        return std::find(options_.strict_members.begin(), options_.strict_members.end(), k) !=
               options_.strict_members.end();
    }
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

    // Marks the stand-in's value until the bytes go in; no other binary value
    // has a subtype.
    static constexpr std::uint64_t kStandInSubtype = 0x5453;
    static J* find_stand_in(J& v) {
        if (v.is_binary()) return v.get_binary().has_subtype() ? &v : nullptr;
        if (v.is_object() || v.is_array())
            for (auto& item : v)
                if (J* found = find_stand_in(item)) return found;
        return nullptr;
    }

    // An item in the array given the pre-read bytes: it was not the empty
    // stand-in after all.
    void not_the_stand_in() { in_preread_ = false; }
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
            // A value inherits strictness, or starts it as a strict member.
            const bool strict = !stack_.empty() && (stack_.back().strict || (stack_.size() == 1 &&
                                                                               stack_.back().node->is_object() &&
                                                                               strict_member(pending_key_)));
            J* node = place(std::move(value));
            stack_.push_back(Frame{node, {}, strict});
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
tsr::Result<J, JsonError> read_with(std::string_view text, const JsonReadOptions& options) {
    if (options.top_keys) options.top_keys->clear();
    std::string written_back;  // the text as it came, when a taken array did not fit
    if (!options.byte_array_key.empty()) {
        std::optional<TakenBytes> found;
        std::string rest;
        std::string_view with_stand_in = text;
        TakenBytes* taken = options.taken;
        if (!taken) {
            ByteArrayTaker taker(options, text.size() / 2 + 1, false);
            taker.feed(text);
            found = taker.finish();
            if (found) {
                rest.reserve(text.size() - (found->end - found->at) + 2);
                rest.append(text.substr(0, found->at)).append("[]").append(text.substr(found->end));
                with_stand_in = rest;
                taken = &*found;
            }
        }
        if (taken) {
            // The rest of the text, with an empty array where the bytes were,
            // goes through the parser. Any doubt (it fails, or the reader
            // took another array for the bytes) and the whole text does.
            if (!json_text_precheck(with_stand_in)) {
                ReadingSax<J> sax(options, with_stand_in.size(), &taken->bytes);
                if (sax_read(with_stand_in, sax) && !sax.error && sax.byte_arrays == 1 && sax.place_preread()) {
                    if (options.top_keys && !sax.root.is_object()) options.top_keys->clear();
                    return std::move(sax.root);
                }
            }
            if (options.top_keys) options.top_keys->clear();
            if (options.taken) {
                written_back = with_bytes_written_back(text, *options.taken);
                std::vector<std::uint8_t>().swap(options.taken->bytes);
                text = written_back;
            }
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

// The items' text, as pages write them.
void append_items(std::string& out, const std::vector<std::uint8_t>& bytes) {
    static const auto kItems = [] {
        std::array<std::array<char, 4>, 256> items{};  // digits, then their count
        for (unsigned v = 0; v < 256; ++v) {
            auto [end, ec] = std::to_chars(items[v].data(), items[v].data() + 3, v);
            items[v][3] = static_cast<char>(end - items[v].data());
        }
        return items;
    }();
    out.reserve(out.size() + bytes.size() * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        const auto& item = kItems[bytes[i]];
        out.append(item.data(), static_cast<std::size_t>(item[3]));
    }
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr std::size_t kFirstRoom = 64 * 1024;
constexpr std::size_t kRoomAtOnce = 1024 * 1024;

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

tsr::Result<json, JsonError> read_json(std::string_view text, const JsonReadOptions& options) {
    return read_with<json>(text, options);
}
tsr::Result<ordered_json, JsonError> read_json_ordered(std::string_view text, const JsonReadOptions& options) {
    return read_with<ordered_json>(text, options);
}
tsr::Result<json, JsonError> parse_strict(std::string_view text) { return read_with<json>(text, {}); }
tsr::Result<ordered_json, JsonError> parse_strict_ordered(std::string_view text) {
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
ordered_json to_ordered_json(const json& value) {
    return ordered_json::parse(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

const char* json_kind_name(const json& v) { return kind_of(v); }
const char* json_kind_name(const ordered_json& v) { return kind_of(v); }

ByteArrayTaker::ByteArrayTaker(const JsonReadOptions& options, std::size_t max_bytes, bool keep_text,
                               std::size_t max_text, std::size_t max_total)
    : key_(options.byte_array_key),
      depth_(options.byte_array_depth),
      max_bytes_(max_bytes),
      keep_text_(keep_text),
      max_text_(max_text),
      max_total_(max_total) {}

void ByteArrayTaker::refuse() {
    refused_ = true;
    taking_ = false;
    done_ = true;
    std::vector<std::uint8_t>().swap(bytes_);
    taken_.reset();
}

ByteArrayTaker::~ByteArrayTaker() { std::free(text_); }

void ByteArrayTaker::keep(const char* p, std::size_t n) {
    if (!keep_text_ || n == 0 || refused_) return;
    if (n > max_text_ - std::min(size_, max_text_)) {
        refuse();
        return;
    }
    if (n > capacity_ - size_) {
        // realloc moves a large block by remapping it, not by copying; room
        // never grows past the most that is kept.
        const std::size_t wanted =
            std::min(std::max({size_ + n, capacity_ * 2, std::size_t{256}}), std::max(size_ + n, max_text_));
        void* grown = std::realloc(text_, wanted);
        if (!grown) throw std::bad_alloc();
        text_ = static_cast<char*>(grown);
        capacity_ = wanted;
    }
    std::memcpy(text_ + size_, p, n);
    size_ += n;
}

void ByteArrayTaker::keep_consumed() {
    if (keep_text_) {
        std::string consumed = "[";
        append_items(consumed, bytes_);
        if (!bytes_.empty()) consumed += ',';
        if (digits_) consumed += std::to_string(value_);
        keep(consumed.data(), consumed.size());
    }
    std::vector<std::uint8_t>().swap(bytes_);
}

inline void ByteArrayTaker::push_value() {
    if (bytes_.size() == bytes_.capacity()) {
        if (bytes_.size() >= max_bytes_) {
            refuse();
            return;
        }
        make_room();
    }
    bytes_.push_back(static_cast<std::uint8_t>(value_));
}

void ByteArrayTaker::make_room() {
    if (bytes_.size() >= kRoomAtOnce && bytes_.capacity() < max_bytes_) {
        // A file: room for the largest at once, which costs nothing until it
        // is written, rather than copying the bytes at every doubling.
        try {
            bytes_.reserve(max_bytes_);
        } catch (const std::exception&) {
        }
    }
}

void ByteArrayTaker::feed(std::string_view piece) {
    if (refused_) return;
    if (piece.size() > max_total_ - std::min(offset_, max_total_)) {
        refuse();
        return;
    }
    const char* const begin = piece.data();
    const char* const end = begin + piece.size();
    const char* p = begin;
    const char* kept = begin;  // the start of what is not kept yet
    while (p < end) {
        if (taking_) {
            bool failed = false, closed = false;
            for (; p < end; ++p) {
                const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0';
                if (d <= 9) {
                    const unsigned v = value_ * 10 + d;
                    if (digits_ && (value_ == 0 || v > 255)) {
                        failed = true;  // a leading zero, or past 255
                        break;
                    }
                    value_ = v;
                    ++digits_;
                } else if (*p == ',' && digits_) {
                    push_value();
                    if (refused_) return;
                    value_ = 0;
                    digits_ = 0;
                } else if (*p == ']' && (digits_ || bytes_.empty())) {
                    if (digits_) push_value();
                    if (refused_) return;
                    closed = true;
                    ++p;
                    break;
                } else {
                    failed = true;
                    break;
                }
            }
            if (!closed && !failed) {
                kept = end;  // the piece ended inside the array
                break;
            }
            taking_ = false;
            done_ = true;
            after_colon_ = false;
            if (closed) {
                const std::size_t at = array_at_;
                keep("[]", 2);
                taken_ = TakenBytes{at, offset_ + static_cast<std::size_t>(p - begin), std::move(bytes_)};
            } else {
                // Read on as text from the item that did not fit.
                keep_consumed();
                open_.push_back('[');
                want_key_ = false;
            }
            kept = p;
            continue;
        }
        if (done_) break;  // nothing more to take: the rest is kept as it is
        if (in_string_) {
            if (escape_) {
                escape_ = false;
                note_key(p, 1);
                ++p;
                continue;
            }
            const char* q = p;
            while (q < end && *q != '"' && *q != '\\') ++q;
            note_key(p, static_cast<std::size_t>(q - p));
            p = q;
            if (p == end) break;
            if (*p == '\\') {
                escape_ = true;
                if (string_is_key_) key_escaped_ = true;
            } else {
                in_string_ = false;
                if (string_is_key_) want_key_ = false;
                after_colon_ = false;
            }
            ++p;
            continue;
        }
        const char c = *p;
        if (c == '"') {
            in_string_ = true;
            string_is_key_ = want_key_;
            if (string_is_key_) {
                key_seen_.clear();
                key_escaped_ = false;
            }
        } else if (c == ':') {
            after_colon_ = true;
        } else if (c == ',') {
            want_key_ = !open_.empty() && open_.back() == '{';
            after_colon_ = false;
        } else if (c == '{' || c == '[') {
            if (c == '[' && after_colon_ && !open_.empty() && open_.back() == '{' && open_.size() == depth_ &&
                !key_escaped_ && key_seen_ == key_) {
                keep(kept, static_cast<std::size_t>(p - kept));
                array_at_ = offset_ + static_cast<std::size_t>(p - begin);
                taking_ = true;
                value_ = 0;
                digits_ = 0;
                bytes_.reserve(std::min(max_bytes_, kFirstRoom));
                ++p;
                kept = p;
                after_colon_ = false;
                continue;
            }
            if (open_.size() > kMaxJsonDepth) {
                done_ = true;  // the reader refuses it anyway
            } else {
                open_.push_back(c);
                want_key_ = c == '{';
            }
            after_colon_ = false;
        } else if (c == '}' || c == ']') {
            if (open_.empty()) {
                done_ = true;  // not JSON: the reader says why
            } else {
                open_.pop_back();
            }
            want_key_ = false;
            after_colon_ = false;
        } else if (!json_space(c)) {
            after_colon_ = false;
        }
        ++p;
    }
    if (!taking_) keep(kept, static_cast<std::size_t>(end - kept));
    if (refused_) return;
    offset_ += piece.size();
}

void ByteArrayTaker::note_key(const char* p, std::size_t n) {
    if (!string_is_key_ || key_seen_.size() > key_.size()) return;
    key_seen_.append(p, std::min(n, key_.size() + 1 - key_seen_.size()));
}

std::optional<TakenBytes> ByteArrayTaker::finish() {
    if (taking_) {
        keep_consumed();  // the text ended inside the array
        taking_ = false;
        done_ = true;
    }
    return std::move(taken_);
}

std::pair<char*, std::size_t> ByteArrayTaker::release_text() {
    std::pair<char*, std::size_t> text{text_, size_};
    text_ = nullptr;
    size_ = capacity_ = 0;
    return text;
}

std::string with_bytes_written_back(std::string_view text, const TakenBytes& taken) {
    std::string out;
    if (taken.at > text.size() || text.substr(taken.at, 2) != "[]") return std::string(text);
    out.reserve(text.size() + taken.bytes.size() * 4);
    out.append(text.substr(0, taken.at)).append("[");
    append_items(out, taken.bytes);
    out.append("]").append(text.substr(taken.at + 2));
    return out;
}

}  // namespace tsr
