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

struct JsonReadOptions {
    DuplicateKeys duplicates = DuplicateKeys::Refuse;
    // When set: the member names of a top-level object in text order
    // (repeats included when duplicates are kept).
    std::vector<std::string>* top_keys = nullptr;
    // Deeper nesting is refused before anything deeper is built.
    std::size_t max_depth = kMaxJsonDepth;
    // When not empty: an array of integers 0 to 255 that is the value of a
    // member of this name, in an object at `byte_array_depth` (the top-level
    // object is depth 1), is read straight into a binary value. Pages send
    // files of up to 80 MiB this way; one JSON value per byte would take
    // gigabytes. An array holding anything else keeps just its first non-byte.
    std::string byte_array_key;
    std::size_t byte_array_depth = 2;
};

std::expected<json, JsonError> read_json(std::string_view text, const JsonReadOptions& options = {});
std::expected<ordered_json, JsonError> read_json_ordered(std::string_view text, const JsonReadOptions& options = {});

std::expected<json, JsonError> parse_strict(std::string_view text);
std::expected<ordered_json, JsonError> parse_strict_ordered(std::string_view text);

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

// The type word used in error messages ("a string", "an integer", ...).
const char* json_kind_name(const json& v);
const char* json_kind_name(const ordered_json& v);

}  // namespace tsr
