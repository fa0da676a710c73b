#pragma once
// Reading settings text. The strict reader takes only the record's exact JSON
// form; when it fails, the tolerant reader starts from the edition's defaults
// and takes whatever keys it finds in a usable form, also under their older
// snake_case names. The value rules of the strict reader also serve the
// save_settings argument, which arrives already parsed.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/settings/record.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/subtitle_protocol.hpp"

namespace tsr {

// A normalised record, or nothing when the text cannot be read as settings.
std::optional<Settings> parse_settings_json(std::string_view text, bool streamer_edition);

// Not normalised; the error is the reason (missing or duplicate key, wrong
// type, unknown value name, wrong length, trailing text).
tsr::Result<Settings> read_settings_strict(std::string_view text);

// The strict rules on a parsed value: an object member by member, an array
// element by element in record order.
tsr::Result<Settings> read_settings_value(const json& value);

// Position of a key in record order (foreignStreamer excluded); nothing for
// every other name. Exact, case-sensitive.
std::optional<std::size_t> settings_key_index(std::string_view name);

tsr::Result<TranslationRegion> translation_region_from_name(std::string_view name);
tsr::Result<void> translation_model_from_name(std::string_view name);

// A parsed JSON string.
tsr::Result<TranslationRegion> read_translation_region_field(const json& value);
tsr::Result<void> read_translation_model_field(const json& value);
// A parsed object of exactly one member whose value is null.
tsr::Result<TranslationRegion> read_translation_region_object(const json& value);
tsr::Result<void> read_translation_model_object(const json& value);
// Either form; any other JSON type is a wrong-type failure.
tsr::Result<TranslationRegion> translation_region_from_value(const json& value);
tsr::Result<void> translation_model_from_value(const json& value);

tsr::Result<std::string> string_from_json_value(const json& value);

// A JSON text parsed into a value (by default a member given twice keeps its
// later value), with the top-level object's member names in text order,
// repeats included, so that readers can refuse a repeated member.
struct JsonWithTopKeys {
    json value;
    std::vector<std::string> top_keys;
};
// Only JSON white space may surround the value; a leading byte-order mark is skipped.
tsr::Result<JsonWithTopKeys> parse_json_with_top_keys(
    std::string_view text, DuplicateKeys duplicates = DuplicateKeys::KeepLater);

// The subtitle position file: {"x":…,"bottom":…} (each key once, other keys
// ignored) or [x, bottom], both signed 32-bit integers; nothing else.
std::optional<OverlayPosition> read_subtitle_position_text(std::string_view text);

}  // namespace tsr
