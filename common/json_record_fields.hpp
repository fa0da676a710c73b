#pragma once
// Records whose JSON fields are declared once, in a table, and written and
// read from that table alone: written straight into compact JSON text and
// read straight from the parser's events into the record, with no JSON value
// built in between. The reading rules are those of json_record.hpp, with the
// same error wording.
//
// A record type R declares its table by specialising RecordFields<R>:
//   template <> struct RecordFields<SpeechSpan> {
//       static constexpr std::string_view name = "SpeechSpan";
//       static constexpr auto fields = std::make_tuple(
//           json_field("started_at_ms", &SpeechSpan::started_at_ms), ...);
//   };
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tsr {

// ---- Writing ----------------------------------------------------------------

// Compact JSON text, in the exact form nlohmann's dump gives (strings with
// only the quotation mark, backslash and control characters escaped, text
// that is not UTF-8 written with U+FFFD, floats in their shortest form).
class JsonWriter {
  public:
    std::string out;

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k) {
        separate();
        append_string(k);
        out += ':';
        first_ = true;
    }
    void null() {
        separate();
        out += "null";
    }
    void boolean(bool v) {
        separate();
        out += v ? "true" : "false";
    }
    void string(std::string_view v) {
        separate();
        append_string(v);
    }
    void unsigned_number(std::uint64_t v);
    void signed_number(std::int64_t v);
    // Null when not finite.
    void double_number(double v);
    void float_number(float v);
    // A value already written as compact JSON text.
    void json_text(std::string_view text) {
        separate();
        out += text;
    }

  private:
    bool first_ = true;  // nothing to separate from yet

    void separate() {
        if (!first_) out += ',';
        first_ = false;
    }
    void open(char c) {
        separate();
        out += c;
        first_ = true;
    }
    void close(char c) {
        out += c;
        first_ = false;
    }
    void append_string(std::string_view v);
};

// ---- Reading ----------------------------------------------------------------

// One scalar from the parser.
struct JsonScalar {
    enum class Kind { Null, Boolean, Signed, Unsigned, Float, String } kind = Kind::Null;
    bool boolean = false;
    std::int64_t signed_value = 0;
    std::uint64_t unsigned_value = 0;
    double float_value = 0;
    std::string* text = nullptr;

    const char* kind_name() const;
};

class JsonReadState;

// Takes the parser's events for one value being read. The value's first event
// (a scalar, or the start of an object or array) reaches the sink that reads
// it; a sink that is finished with its value calls state.done().
class JsonSink {
  public:
    virtual ~JsonSink() = default;
    virtual void scalar(JsonReadState& state, JsonScalar& value) = 0;
    virtual void start_object(JsonReadState& state);
    virtual void key(JsonReadState& state, std::string& key);
    virtual void end_object(JsonReadState& state);
    virtual void start_array(JsonReadState& state);
    virtual void end_array(JsonReadState& state);
    // An error from inside the value this sink reads, as this sink tells it.
    virtual std::string wrap(std::string inner) const { return inner; }

  protected:
    // Refuses a container where this sink reads a scalar.
    virtual void refuse(JsonReadState& state, const char* found);
};

class JsonReadState {
  public:
    explicit JsonReadState(std::unique_ptr<JsonSink> root);

    JsonSink* top() { return stack_.empty() ? nullptr : stack_.back().get(); }
    void push(std::unique_ptr<JsonSink> sink) { stack_.push_back(std::move(sink)); }
    // The top sink is finished: it goes when the event has been handled.
    void done();
    // The top sink hands its value on to `next`, which gets the same event.
    JsonSink* hand_on(std::unique_ptr<JsonSink> next);
    // The first error of the reading; the sinks below the top tell where.
    void fail(std::string message);

    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }
    void after_event() {
        retired_.clear();
        while (pops_ > 0 && !stack_.empty()) {
            stack_.pop_back();
            --pops_;
        }
        pops_ = 0;
    }

  private:
    std::vector<std::unique_ptr<JsonSink>> stack_;
    std::vector<std::unique_ptr<JsonSink>> retired_;
    int pops_ = 0;
    bool failed_ = false;
    std::string error_;
};

// Parses `text` by the rules of `read_json` (duplicates refused) and feeds
// the events to `root`. A text error comes first, as "<what> at byte <n>",
// then the first error of the sinks.
tsr::Result<void> read_json_into(std::string_view text, std::unique_ptr<JsonSink> root);

// Skips one value whatever it is.
class SkipSink final : public JsonSink {
  public:
    void scalar(JsonReadState& state, JsonScalar&) override { step(state, 0); }
    void start_object(JsonReadState& state) override { step(state, 1); }
    void key(JsonReadState&, std::string&) override {}
    void end_object(JsonReadState& state) override { step(state, -1); }
    void start_array(JsonReadState& state) override { step(state, 1); }
    void end_array(JsonReadState& state) override { step(state, -1); }

  private:
    int depth_ = 0;
    void step(JsonReadState& state, int change) {
        depth_ += change;
        if (depth_ == 0) state.done();
    }
};

// A scalar by the rules of read_json_scalar<T>.
template <class T>
tsr::Result<T> json_scalar_as(const JsonScalar& v);
// "expected <what T is>, found <found>".
template <class T>
std::string json_scalar_mismatch(const char* found);

template <class T>
class ScalarSink final : public JsonSink {
  public:
    explicit ScalarSink(T& out) : out_(out) {}
    void scalar(JsonReadState& state, JsonScalar& value) override {
        auto r = json_scalar_as<T>(value);
        if (!r) return state.fail(std::move(r.error()));
        out_ = std::move(*r);
        state.done();
    }

  protected:
    void refuse(JsonReadState& state, const char* found) override { state.fail(json_scalar_mismatch<T>(found)); }

  private:
    T& out_;
};

// ---- Field tables -----------------------------------------------------------

template <class R>
struct RecordFields;  // name and fields of a record

enum class JsonPresence {
    Required,   // must be there; null only where the value allows it
    Defaulted,  // may be missing (keeps its default); null refused
    Nullable,   // std::optional: written as null when empty; missing or null read as empty
    Omitted,    // std::optional: left out when empty; missing or null read as empty
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class R, class M>
struct JsonField {
    std::string_view key;
    M R::*member;
    JsonPresence presence;
};

template <class R, class M>
constexpr JsonField<R, M> json_field(std::string_view key, M R::*member,
                                     JsonPresence presence = JsonPresence::Required) {
    return {key, member, presence};
}

// How one value type is written and read. Scalars, records with a table and
// vectors of them are known here; other types add a specialisation.
template <class T, class = void>
struct JsonCodec;

template <class T>
struct JsonCodec<T, std::enable_if_t<std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                                     std::is_integral_v<T> || std::is_floating_point_v<T>>> {
    static void write(JsonWriter& w, const T& v) {
        if constexpr (std::is_same_v<T, std::string>)
            w.string(v);
        else if constexpr (std::is_same_v<T, bool>)
            w.boolean(v);
        else if constexpr (std::is_same_v<T, float>)
            w.float_number(v);
        else if constexpr (std::is_same_v<T, double>)
            w.double_number(v);
        else if constexpr (std::is_signed_v<T>)
            w.signed_number(v);
        else
            w.unsigned_number(v);
    }
    static std::unique_ptr<JsonSink> sink(T& out) { return std::make_unique<ScalarSink<T>>(out); }
};

// A JSON value held as it came (a service's payload carried through): written
// as nlohmann writes it. Written only; a record holding one is not read.
template <class T>
struct JsonCodec<T, std::enable_if_t<std::is_same_v<T, json> || std::is_same_v<T, ordered_json>>> {
    static void write(JsonWriter& w, const T& v) { w.json_text(v.dump(-1, ' ', false, json::error_handler_t::replace)); }
};

template <class R>
void write_json_record(JsonWriter& w, const R& record);

template <class R>
class RecordSink;

template <class R>
struct JsonCodec<R, std::void_t<decltype(RecordFields<R>::fields)>> {
    static void write(JsonWriter& w, const R& v) { write_json_record(w, v); }
    static std::unique_ptr<JsonSink> sink(R& out) { return std::make_unique<RecordSink<R>>(out); }
};

// An optional value of a field: null or missing is empty.
template <class T>
class OptionalSink final : public JsonSink {
  public:
    explicit OptionalSink(std::optional<T>& out) : out_(out) {}
    void scalar(JsonReadState& state, JsonScalar& value) override {
        if (value.kind == JsonScalar::Kind::Null) {
            out_.reset();
            return state.done();
        }
        inner(state)->scalar(state, value);
    }
    void start_object(JsonReadState& state) override { inner(state)->start_object(state); }
    void start_array(JsonReadState& state) override { inner(state)->start_array(state); }

  private:
    std::optional<T>& out_;
    JsonSink* inner(JsonReadState& state) { return state.hand_on(JsonCodec<T>::sink(out_.emplace())); }
};

// Writes the given fields of `record` as one object, in their order. A record
// written in more than one form (a member only some lists carry) passes each
// form's fields; write_json_record passes its table.
template <class R, class Fields>
void write_json_fields(JsonWriter& w, const R& record, const Fields& fields) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    const auto& v = record.*(f.member);
                    using M = std::remove_cvref_t<decltype(v)>;
                    // Optional fields are the Nullable and Omitted ones.
                    if constexpr (kIsOptional<M>) {
                        if (!v) {
                            if (f.presence == JsonPresence::Omitted) return;
                            w.key(f.key);
                            return w.null();
                        }
                        w.key(f.key);
                        JsonCodec<typename M::value_type>::write(w, *v);
                    } else {
                        w.key(f.key);
                        JsonCodec<M>::write(w, v);
                    }
                }(),
                ...);
        },
        fields);
    w.end_object();
}

template <class R>
void write_json_record(JsonWriter& w, const R& record) {
    write_json_fields(w, record, RecordFields<R>::fields);
}

template <class R>
class RecordSink final : public JsonSink {
  public:
    static constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(RecordFields<R>::fields)>;
    static_assert(kFieldCount <= 64);

    explicit RecordSink(R& out) : out_(out) {}

    void scalar(JsonReadState& state, JsonScalar& value) override { refuse(state, value.kind_name()); }
    void start_object(JsonReadState&) override {}
    void key(JsonReadState& state, std::string& key) override {
        bool known = false;
        std::size_t index = 0;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if (!known && f.key == key) {
                            known = true;
                            seen_ |= std::uint64_t{1} << index;
                            current_ = f.key;
                            state.push(field_sink(f));
                        }
                        ++index;
                    }(),
                    ...);
            },
            RecordFields<R>::fields);
        if (!known) state.push(std::make_unique<SkipSink>());
    }
    void end_object(JsonReadState& state) override {
        std::size_t index = 0;
        std::string_view missing;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if (missing.empty() && f.presence == JsonPresence::Required && !(seen_ >> index & 1))
                            missing = f.key;
                        ++index;
                    }(),
                    ...);
            },
            RecordFields<R>::fields);
        if (!missing.empty())
            return state.fail("missing key \"" + std::string(missing) + "\" in " + std::string(RecordFields<R>::name));
        state.done();
    }
    std::string wrap(std::string inner) const override {
        return "key \"" + std::string(current_) + "\" of " + std::string(RecordFields<R>::name) + ": " + inner;
    }

  protected:
    void refuse(JsonReadState& state, const char* found) override {
        state.fail("expected " + std::string(RecordFields<R>::name) + " as an object, found " + found);
    }

  private:
    R& out_;
    std::uint64_t seen_ = 0;
    std::string_view current_;

    // Q is R or a base of it whose fields R shares.
    template <class Q, class M>
    std::unique_ptr<JsonSink> field_sink(const JsonField<Q, M>& f) {
        M& slot = out_.*(f.member);
        if constexpr (kIsOptional<M>) {
            slot.reset();
            return std::make_unique<OptionalSink<typename M::value_type>>(slot);
        } else {
            return JsonCodec<M>::sink(slot);
        }
    }
};

// A JSON array of records, one sink per element; `element` names an element
// in errors ("row 2: ...") and `what` the whole when it is not an array.
template <class T>
class ListSink final : public JsonSink {
  public:
    ListSink(std::vector<T>& out, const char* element, const char* what)
        : out_(out), element_(element), what_(what) {}
    void scalar(JsonReadState& state, JsonScalar& value) override {
        if (!open_) return refuse(state, value.kind_name());
        next(state)->scalar(state, value);
    }
    void start_object(JsonReadState& state) override {
        if (!open_) return refuse(state, "an object");
        next(state)->start_object(state);
    }
    void start_array(JsonReadState& state) override {
        if (!open_) {
            open_ = true;
            out_.clear();
            return;
        }
        next(state)->start_array(state);
    }
    void end_array(JsonReadState& state) override { state.done(); }
    std::string wrap(std::string inner) const override {
        return std::string(element_) + " " + std::to_string(out_.size() - 1) + ": " + inner;
    }

  protected:
    void refuse(JsonReadState& state, const char*) override {
        state.fail(std::string("expected an array of ") + what_);
    }

  private:
    std::vector<T>& out_;
    const char* element_;
    const char* what_;
    bool open_ = false;
    JsonSink* next(JsonReadState& state) {
        auto sink = JsonCodec<T>::sink(out_.emplace_back());
        JsonSink* raw = sink.get();
        state.push(std::move(sink));
        return raw;
    }
};

// A list of any value type known here, read with element errors as
// "element <n>: ...".
template <class T>
struct JsonCodec<std::vector<T>> {
    static void write(JsonWriter& w, const std::vector<T>& list) {
        w.begin_array();
        for (const auto& v : list) JsonCodec<T>::write(w, v);
        w.end_array();
    }
    static std::unique_ptr<JsonSink> sink(std::vector<T>& out) {
        return std::make_unique<ListSink<T>>(out, "element", "values");
    }
};

// Reads one record from text by its table.
template <class R>
tsr::Result<R> read_json_record(std::string_view text) {
    R record{};
    TSR_TRY(read_json_into(text, JsonCodec<R>::sink(record)));
    return record;
}

template <class R>
std::string write_json_record_text(const R& record) {
    JsonWriter w;
    JsonCodec<R>::write(w, record);
    return std::move(w.out);
}

// The same as a JSON value, for replies built from values.
template <class R>
ordered_json json_record_value(const R& record) {
    return ordered_json::parse(write_json_record_text(record));
}

}  // namespace tsr
