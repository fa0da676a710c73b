#pragma once
// A strict JSON reader that hands out one event at a time, building nothing:
// the fast path under read_json_into. It takes what `read_json` takes (one
// value, white space only around tokens, UTF-8 strings, no NUL byte, nesting
// up to kMaxJsonDepth, no repeated key in an object) and reads numbers as it
// does: an integer without fraction or exponent is unsigned, or signed when
// negative, and a float when out of range; a float beyond the double range is
// refused.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tsr {

class JsonPull {
  public:
    enum class Event {
        Null,
        Boolean,
        Signed,
        Unsigned,
        Float,
        String,
        Key,  // an object's member name, in string()
        StartObject,
        EndObject,
        StartArray,
        EndArray,
        End,    // the text is read whole
        Error,  // the text is refused; see error()
    };

    explicit JsonPull(std::string_view text);
    ~JsonPull();
    JsonPull(const JsonPull&) = delete;
    JsonPull& operator=(const JsonPull&) = delete;

    // After End or Error, the same again.
    Event next();

    bool boolean() const { return boolean_; }
    std::int64_t signed_value() const { return signed_; }
    std::uint64_t unsigned_value() const { return unsigned_; }
    double float_value() const { return float_; }
    // The decoded text of the last String or Key; the caller may take it.
    std::string& string() { return string_; }
    const JsonError& error() const { return error_; }

  private:
    enum class Expect : std::uint8_t { Value, FirstElement, FirstKey, Colon, Separator, End, Stopped };
    struct Frame {
        bool object;
        std::uint32_t first_key;      // in keys_
        std::uint32_t first_decoded;  // in decoded_keys_
    };
    class KeySet;

    std::string_view text_;
    std::size_t pos_ = 0;
    Expect expect_ = Expect::Value;
    Event last_ = Event::End;
    bool boolean_ = false;
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_ = 0;
    double float_ = 0;
    std::string string_;
    JsonError error_;

    std::vector<Frame> frames_;
    // The member names of every open object, for repeats: views into the text
    // when a name has no escapes, else into `decoded_keys_`.
    std::vector<std::string_view> keys_;
    std::vector<std::unique_ptr<std::string>> decoded_keys_;
    // Objects with many members look names up in a set instead of a scan.
    std::vector<std::unique_ptr<KeySet>> key_sets_;

    Event value();
    Event key();
    Event open(bool object);
    Event close(bool object);
    Event after_value(Event e);
    bool read_string(const char* context, bool& escaped);
    bool read_escape(const char* context, std::size_t& p);
    Event read_number();
    Event read_literal(std::string_view word, Event e);
    bool repeated(std::string_view name);
    void skip_space();
    Event fail(std::string message, std::size_t at);
    Event syntax(const char* context, std::string what, std::size_t at);
    Event unexpected(const char* context, const char* expected);
};

}  // namespace tsr
