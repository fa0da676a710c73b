/*
 * Writes numbers and strings as compact JSON text, and reads a text by passing parser events to a
 * stack of sinks that store values straight into their targets. read_json_into takes one event at
 * a time, gives it to the sink on top, and only then lets after_event remove the sinks that have
 * finished. A failing sink leaves its message in the shared JsonReadState, where the sinks below
 * add their place to it. That message is returned only if the rest of the text turns out to be
 * readable.
 */
#include "common/json_record_fields.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/json_pull.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

namespace tsr {

// ---- Writing ----

void JsonWriter::unsigned_number(std::uint64_t v) {
    separate();
    // The longest value, 18446744073709551615, has 20 digits, so to_chars has room and its error
    // code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void JsonWriter::signed_number(std::int64_t v) {
    separate();
    // The longest value, -9223372036854775808, takes 20 characters with its sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void JsonWriter::double_number(double v) {
    separate();
    // JSON has no spelling for NaN or infinity. The separator is already out, so the word is
    // appended here and not through null(), which would add a second comma.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // The serializer's own shortest form, so the text matches dump() exactly.
    char buf[64];
    // This function takes finite values only and writes no terminating NUL, so the returned end is
    // what bounds the text.
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

void JsonWriter::float_number(float v) {
    if (!std::isfinite(v)) return null();
    // Widening 0.1f directly would print 0.10000000149011612; the double from json_float32 prints
    // as 0.1.
    double_number(json_float32(v));
}

// Appends v in quotes without a separator, which key() and string() have already dealt with.
void JsonWriter::append_string(std::string_view v) {
    if (!is_valid_utf8(v)) {
        // Rare: let the serializer put U+FFFD where it always has.
        out += json(std::string(v)).dump(-1, ' ', false, json::error_handler_t::replace);
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // Start of the bytes not yet copied. Unescaped runs are appended in one piece: for a"b the run
    // a goes out at the quotation mark, then the escape, and b after the loop.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // As a signed char, a byte from 0x80 up would be negative and pass for a control
        // character; unsigned, the bytes of a multi-byte character go through unchanged.
        const auto c = static_cast<unsigned char>(v[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(v.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(v.data() + plain, v.size() - plain);
    out += '"';
}

// ---- Reading ----

const char* JsonScalar::kind_name() const {
    // The phrases complete "found ..." in error messages, where the two integer kinds are not told
    // apart.
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Boolean: return "a boolean";
        case Kind::Signed:
        case Kind::Unsigned: return "an integer";
        case Kind::Float: return "a floating point number";
        case Kind::String: return "a string";
    }
    return "an unsupported value";
}

void JsonSink::start_object(JsonReadState& state) { refuse(state, "an object"); }
void JsonSink::start_array(JsonReadState& state) { refuse(state, "an array"); }
// These can be empty for a sink that reads scalars: once a start has been refused, the failed
// state gets no more events.
void JsonSink::key(JsonReadState&, std::string&) {}
void JsonSink::end_object(JsonReadState&) {}
void JsonSink::end_array(JsonReadState&) {}
void JsonSink::refuse(JsonReadState& state, const char* found) { state.fail(std::string("unexpected ") + found); }

JsonReadState::JsonReadState(std::unique_ptr<JsonSink> root) {
    stack_.reserve(16);
    stack_.push_back(std::move(root));
}

// Only counts. The caller is a method of the sink itself, so destroying it here would pull the
// object from under running code; after_event does the removal.
void JsonReadState::done() { ++pops_; }

// Replaces the top sink without changing the depth, so one done() later clears the place. The old
// sink is parked in retired_ because its method is still running, and the returned pointer stays
// good because moving a unique_ptr does not move the sink.
JsonSink* JsonReadState::hand_on(std::unique_ptr<JsonSink> next) {
    JsonSink* raw = next.get();
    retired_.push_back(std::move(stack_.back()));
    stack_.back() = std::move(next);
    return raw;
}

void JsonReadState::fail(std::string message) {
    if (failed_) return;
    // Wraps from just below the top down to the root, so the outermost place ends up first. With a
    // record, a list and a scalar on the stack, "expected a string, ..." becomes "element 1: ..."
    // and then "key "words" of Listing: element 1: ...". The stack must not be empty here.
    for (std::size_t i = stack_.size() - 1; i-- > 0;) message = stack_[i]->wrap(std::move(message));
    failed_ = true;
    error_ = std::move(message);
}

namespace {

// Converts only when the value fits Int. An integer that does not fit falls through to the range
// message, anything else to the mismatch message; 3.0 counts as a mismatch, not as 3.
template <class Int>
tsr::Result<Int> integer_as(const JsonScalar& v, const char* what) {
    using K = JsonScalar::Kind;
    if (v.kind == K::Unsigned) {
        if (v.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            return static_cast<Int>(v.unsigned_value);
    } else if (v.kind == K::Signed) {
        const std::int64_t i = v.signed_value;
        if constexpr (std::is_signed_v<Int>) {
            if (i >= std::numeric_limits<Int>::min() && i <= std::numeric_limits<Int>::max()) return static_cast<Int>(i);
        } else {
            // The sign is tested before the cast, since -1 cast to 64 unsigned bits would be the
            // largest value and pass for std::uint64_t.
            if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<Int>::max()) return static_cast<Int>(i);
        }
    }
    if (v.kind == K::Unsigned || v.kind == K::Signed)
        return std::unexpected(std::string("integer out of range for ") + what);
    return std::unexpected(std::string("expected ") + what + ", found " + v.kind_name());
}

template <class T>
const char* expected_phrase() {
    if constexpr (std::is_same_v<T, std::string>) return "a string";
    else if constexpr (std::is_same_v<T, bool>) return "a boolean";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "an unsigned 32-bit integer";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "a signed 32-bit integer";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "an unsigned 64-bit integer";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "a signed 64-bit integer";
    else return "a number";
}

}  // namespace

template <class T>
std::string json_scalar_mismatch(const char* found) {
    return std::string("expected ") + expected_phrase<T>() + ", found " + found;
}

template <class T>
tsr::Result<T> json_scalar_as(const JsonScalar& v) {
    using K = JsonScalar::Kind;
    if constexpr (std::is_same_v<T, std::string>) {
        if (v.kind != K::String) return std::unexpected(json_scalar_mismatch<T>(v.kind_name()));
        // Takes the characters out of the string that v.text points to, although v is const, so a
        // scalar can be read as a string only once.
        return std::move(*v.text);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (v.kind != K::Boolean) return std::unexpected(json_scalar_mismatch<T>(v.kind_name()));
        return v.boolean;
    } else if constexpr (std::is_integral_v<T>) {
        return integer_as<T>(v, expected_phrase<T>());
    } else {
        // Integers are accepted as numbers too, rounded to the nearest double where needed:
        // 9007199254740993 becomes 9007199254740992.
        double d;
        if (v.kind == K::Float) d = v.float_value;
        else if (v.kind == K::Signed) d = static_cast<double>(v.signed_value);
        else if (v.kind == K::Unsigned) d = static_cast<double>(v.unsigned_value);
        else return std::unexpected(json_scalar_mismatch<T>(v.kind_name()));
        if constexpr (std::is_same_v<T, float>) {
            // Narrowing a double beyond the float range is undefined; refuse it here.
            if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
                return std::unexpected(std::string("number out of range for a 32-bit float"));
            return static_cast<float>(d);
        } else {
            return d;
        }
    }
}

// The template bodies are visible only in this source file, so a type used elsewhere must be
// instantiated here or it will not link.
#define TSR_JSON_SCALAR(T)                                                         \
    template tsr::Result<T> json_scalar_as<T>(const JsonScalar&); \
    template std::string json_scalar_mismatch<T>(const char*);
TSR_JSON_SCALAR(std::string)
TSR_JSON_SCALAR(bool)
TSR_JSON_SCALAR(std::uint32_t)
TSR_JSON_SCALAR(std::int32_t)
TSR_JSON_SCALAR(std::uint64_t)
TSR_JSON_SCALAR(std::int64_t)
TSR_JSON_SCALAR(float)
TSR_JSON_SCALAR(double)
#undef TSR_JSON_SCALAR

namespace {

// One event of the text to the sink on top.
void deliver(JsonPull& pull, JsonPull::Event e, JsonSink& top, JsonReadState& state) {
    using E = JsonPull::Event;
    using K = JsonScalar::Kind;
    // Only the field of the event's kind is read by the sinks.
    JsonScalar s;
    s.boolean = pull.boolean();
    s.signed_value = pull.signed_value();
    s.unsigned_value = pull.unsigned_value();
    s.float_value = pull.float_value();
    switch (e) {
        case E::StartObject: return top.start_object(state);
        case E::Key: return top.key(state, pull.string());
        case E::EndObject: return top.end_object(state);
        case E::StartArray: return top.start_array(state);
        case E::EndArray: return top.end_array(state);
        case E::Null: s.kind = K::Null; break;
        case E::Boolean: s.kind = K::Boolean; break;
        case E::Signed: s.kind = K::Signed; break;
        case E::Unsigned: s.kind = K::Unsigned; break;
        case E::Float: s.kind = K::Float; break;
        case E::String:
            s.kind = K::String;
            // A pointer, not a copy, so that the sink can move the text out.
            s.text = &pull.string();
            break;
        case E::End:
        case E::Error: return;
    }
    top.scalar(state, s);
}

}  // namespace

// Sinks store values as they arrive, so after a failure the target may be partly filled and should
// be discarded.
tsr::Result<void> read_json_into(std::string_view text, std::unique_ptr<JsonSink> root) {
    if (auto bad = json_text_precheck(text)) return std::unexpected(bad->describe());
    JsonPull pull(text);
    JsonReadState state(std::move(root));
    try {
        for (;;) {
            const JsonPull::Event e = pull.next();
            if (e == JsonPull::Event::End) break;
            if (e == JsonPull::Event::Error) return std::unexpected(pull.error().describe());
            // After a sink's error the text is still read to its end, so a
            // text error wins as it does when a value is built first.
            if (state.failed()) continue;
            // Once the root is done the stack is empty and top() gives null.
            if (JsonSink* top = state.top()) deliver(pull, e, *top, state);
            // Must follow deliver, as it destroys sinks whose methods were running until then.
            state.after_event();
        }
    } catch (const std::exception& e) {
        // Only allocation can throw here; a text is never worth a crash.
        return std::unexpected(std::string(e.what()));
    }
    // The walk keeps its first failure in its state, not as a result.
    if (state.failed()) return std::unexpected(state.error());
    return {};
}

}  // namespace tsr
