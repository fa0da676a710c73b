#pragma once
// JSON helpers on top of nlohmann::json.
//
// `read_json` is the one reader of JSON text from outside the process (pages,
// the pipe, the service, files). Whatever the caller asks for, it refuses a
// NUL byte, anything but white space after the value, a number beyond the
// double range and nesting deeper than kMaxJsonDepth, all before a value is
// built, and it never throws. Integers stay apart from floats (1 and 1.0 are
// different kinds).
//
// `parse_strict` is `read_json` refusing duplicate keys at every depth, for
// texts whose form matters.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tsr {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Arrays and objects inside each other; every record we read needs a handful.
inline constexpr std::size_t kMaxJsonDepth = 256;

struct JsonError {
    std::string message;
    std::size_t byte_offset = 0;  // where the reader stopped

    // "<message> at byte <offset>": the one wording of a refused text.
    std::string describe() const;
};

enum class DuplicateKeys { Refuse, KeepLater };

// The byte array of a page's file, taken out of its message.
struct TakenBytes {
    // Where the array stood in the text given to the taker, from its '[' to
    // one past its ']'; in the taker's own text, "[]" stands at `at`.
    std::size_t at = 0, end = 0;
    std::vector<std::uint8_t> bytes;
};

struct JsonReadOptions {
    DuplicateKeys duplicates = DuplicateKeys::Refuse;
    // When set: the member names of a top-level object in text order
    // (repeats included when duplicates are kept).
    std::vector<std::string>* top_keys = nullptr;
    // With duplicates kept: the members of a top-level object that are read
    // strictly. Such a name given twice, or a key repeated at any depth inside
    // its value, is refused; elsewhere a repeated key keeps its later value.
    std::vector<std::string> strict_members;
    // Deeper nesting is refused before anything deeper is built.
    std::size_t max_depth = kMaxJsonDepth;
    // When not empty: an array of integers 0 to 255 that is the value of a
    // member of this name, in an object at `byte_array_depth` (the top-level
    // object is depth 1), is read straight into a binary value. Pages send
    // files of up to 80 MiB this way; one JSON value per byte would take
    // gigabytes. An array holding anything else keeps just its first non-byte.
    std::string byte_array_key;
    std::size_t byte_array_depth = 2;
    // That array already taken out of the text by a ByteArrayTaker: the text
    // holds "[]" at `taken->at`. Its bytes move into the value read; when
    // they cannot (the text is refused, or the stand-in was not the array),
    // the whole text is written back and read as it came.
    TakenBytes* taken = nullptr;
};

// Reads a message's text as it arrives and takes the first array at the
// reader's byte-array key out of it, so that a file's message is never held
// whole as text. Only the compact form is taken: integers 0 to 255 without
// leading zeros, separated by single commas, as pages write them. Anything
// else (white space, another value, a text that ends inside the array) stays
// in the text exactly as it came.
class ByteArrayTaker {
  public:
    // `max_bytes`: the most the array can hold; room is set aside for it
    // without being touched. With `keep_text` false only the array's place
    // and bytes are found. `max_text` and `max_total` bound the text kept
    // besides the array and the whole text fed: past any of the three the
    // message is refused at once (see refused()) and nothing more is kept.
    ByteArrayTaker(const JsonReadOptions& options, std::size_t max_bytes, bool keep_text = true,
                   std::size_t max_text = static_cast<std::size_t>(-1),
                   std::size_t max_total = static_cast<std::size_t>(-1));
    ~ByteArrayTaker();
    ByteArrayTaker(const ByteArrayTaker&) = delete;
    ByteArrayTaker& operator=(const ByteArrayTaker&) = delete;

    void feed(std::string_view piece);
    // Once a limit was passed: the array's bytes are let go, the text keeps
    // its start (where a message names its id) and feed() takes nothing more.
    bool refused() const { return refused_; }
    // Once the text is whole: the array taken, if one was.
    std::optional<TakenBytes> finish();
    // The text kept so far (with "[]" for the array), malloc'd: the caller
    // frees it with std::free. The taker's text starts empty again.
    std::pair<char*, std::size_t> release_text();

  private:
    void keep(const char* p, std::size_t n);
    void keep_consumed();  // an array that was not one after all, as it came
    void push_value();  // the item read, with room made for it
    void make_room();
    void note_key(const char* p, std::size_t n);
    const std::string key_;
    const std::size_t depth_;
    const std::size_t max_bytes_;
    const bool keep_text_;
    const std::size_t max_text_;
    const std::size_t max_total_;
    bool refused_ = false;
    void refuse();
    char* text_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
    std::size_t offset_ = 0;  // of the piece being read, in the whole text
    std::vector<char> open_;  // '{' or '['
    bool in_string_ = false, escape_ = false, string_is_key_ = false;
    std::string key_seen_;
    bool key_escaped_ = false, want_key_ = false, after_colon_ = false;
    bool taking_ = false, done_ = false;
    std::size_t array_at_ = 0;
    std::vector<std::uint8_t> bytes_;
    unsigned value_ = 0;  // the item being read, of `digits_` digits
    int digits_ = 0;
    std::optional<TakenBytes> taken_;
};

// `text` with the bytes written back where "[]" stands for them.
std::string with_bytes_written_back(std::string_view text, const TakenBytes& taken);

tsr::Result<json, JsonError> read_json(std::string_view text, const JsonReadOptions& options = {});
tsr::Result<ordered_json, JsonError> read_json_ordered(std::string_view text, const JsonReadOptions& options = {});

tsr::Result<json, JsonError> parse_strict(std::string_view text);
tsr::Result<ordered_json, JsonError> parse_strict_ordered(std::string_view text);

// The scalar members of a top-level object, skimmed without building anything
// deeper and without the depth limit (the parser keeps its own stack), so a
// message refused as a whole can still be answered by its id: the members
// seen before the text broke off, if it does. Null when the text does not
// start as an object or holds a NUL byte.
std::optional<json> skim_top_level_scalars(std::string_view text);

// Why the text cannot be JSON before the parser sees it, if it cannot: a raw
// NUL byte is never part of a JSON text (inside strings it is written
// \u0000), and the parser would take it for the end of the input.
std::optional<JsonError> json_text_precheck(std::string_view text);

// A 32-bit float as a JSON number holding its shortest round-trip decimal
// form: 0.1f is written 0.1, not 0.10000000149011612, and 60.0f as 60.0.
double json_float32(float value);

// Exact integer readers: a float (even 3.0), a negative number or an
// out-of-range number is refused.
std::optional<std::uint32_t> json_u32(const json& v);
std::optional<std::uint64_t> json_u64(const json& v);
std::optional<std::int64_t> json_i64(const json& v);
std::optional<std::uint32_t> json_u32(const ordered_json& v);
std::optional<std::uint64_t> json_u64(const ordered_json& v);
std::optional<std::int64_t> json_i64(const ordered_json& v);
std::optional<std::int32_t> json_i32(const json& v);

// Floats for writing: the shortest form, or null when not finite.
ordered_json json_f32_or_null(float value);
ordered_json json_f64_or_null(double value);

// The same value with its keys in the order a sorted object has them;
// invalid UTF-8 in strings becomes U+FFFD.
ordered_json to_ordered_json(const json& value);

// The type word used in error messages ("a string", "an integer", ...).
const char* json_kind_name(const json& v);
const char* json_kind_name(const ordered_json& v);

}  // namespace tsr
