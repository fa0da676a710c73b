#pragma once
// JSON helpers on top of nlohmann::json.
//
// `parse_strict` is the reader for texts whose form matters: it refuses
// duplicate keys, keeps integers apart from floats (1 and 1.0 are different
// kinds), and allows only white space after the value.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tsr {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

struct JsonError {
    std::string message;
    std::size_t byte_offset = 0;  // where the reader stopped
};

std::expected<json, JsonError> parse_strict(std::string_view text);
std::expected<ordered_json, JsonError> parse_strict_ordered(std::string_view text);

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
