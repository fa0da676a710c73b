/*
 * Reads settings, translation names and the subtitle position from JSON. The strict path walks the
 * members or array elements, hands each known one to read_strict_field and stops at the first
 * error. parse_settings_json tries that path first, then falls back to a tolerant one that starts
 * from the edition's defaults and keeps what it can; it alone normalises its result. Both paths
 * are driven by the table kFields, whose entries pair a key with a pointer to the Settings member,
 * so the table's order also gives the array form its meaning.
 */
#include "client/settings/reader.hpp"

#include <array>
#include <type_traits>

#include "client/settings/fields.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

namespace tsr {

namespace {

using settings_fields::Field;
using settings_fields::kFields;
using settings_fields::ModelSlot;

// Also the longest array that the strict reader accepts.
constexpr std::size_t kFieldCount = kFields.size();

std::string wrong_type(std::string_view key, const char* expected, const json& v) {
    return "invalid type for `" + std::string(key) + "`: expected " + expected + ", found " + json_kind_name(v);
}

std::string with_key(std::string_view key, const std::string& reason) {
    return "invalid value for `" + std::string(key) + "`: " + reason;
}

// Strict form of one value into the record.
tsr::Result<void> read_strict_field(Settings& s, const Field& f, const json& v) {
    // The kind of member pointer in f.ref decides which JSON form is accepted. The lambda is
    // compiled once for each kind, and a new kind without a branch of its own stops the build at
    // the static_assert in the last one.
    return std::visit(
        [&](auto ref) -> tsr::Result<void> {
            using R = decltype(ref);
            if constexpr (std::is_same_v<R, std::string Settings::*>) {
                if (!v.is_string()) return std::unexpected(wrong_type(f.key, "a string", v));
                s.*ref = v.get<std::string>();
            } else if constexpr (std::is_same_v<R, std::uint32_t Settings::*>) {
                auto u = json_u32(v);
                if (!u) return std::unexpected(wrong_type(f.key, "an integer from 0 to 4294967295", v));
                s.*ref = *u;
            } else if constexpr (std::is_same_v<R, double Settings::*>) {
                // Integers pass too: 3 is stored as 3.0.
                if (!v.is_number()) return std::unexpected(wrong_type(f.key, "a number", v));
                s.*ref = v.get<double>();
            } else if constexpr (std::is_same_v<R, bool Settings::*>) {
                if (!v.is_boolean()) return std::unexpected(wrong_type(f.key, "a boolean", v));
                s.*ref = v.get<bool>();
            } else if constexpr (std::is_same_v<R, std::vector<std::string> Settings::*>) {
                if (!v.is_array()) return std::unexpected(wrong_type(f.key, "an array of strings", v));
                // Collected aside, so that a bad element leaves the field as it was.
                std::vector<std::string> list;
                for (const auto& e : v) {
                    // Reports the kind of the offending element, not that of the array.
                    if (!e.is_string()) return std::unexpected(wrong_type(f.key, "an array of strings", e));
                    list.push_back(e.get<std::string>());
                }
                s.*ref = std::move(list);
            } else if constexpr (std::is_same_v<R, std::optional<std::uint32_t> Settings::*>) {
                if (v.is_null()) {
                    s.*ref = std::nullopt;
                } else {
                    auto u = json_u32(v);
                    if (!u) return std::unexpected(wrong_type(f.key, "null or an integer from 0 to 4294967295", v));
                    s.*ref = *u;
                }
            } else if constexpr (std::is_same_v<R, TranslationRegion Settings::*>) {
                auto r = translation_region_from_value(v);
                if (!r) return std::unexpected(with_key(f.key, r.error()));
                s.*ref = *r;
            } else {
                static_assert(std::is_same_v<R, ModelSlot>);
                auto m = translation_model_from_value(v);
                // The model is checked but not stored: its slot in the table points to no member
                // of Settings.
                if (!m) return std::unexpected(with_key(f.key, m.error()));
            }
            return {};
        },
        f.ref);
}

// Tolerant form: a value of another form leaves the field as it was (the
// fixed height alone becomes null). Region and model are read separately.
void read_tolerant_field(Settings& s, const Field& f, const json& v) {
    // There is no final else: region and model entries pass through without effect, because
    // parse_settings_json reads them itself and treats a bad value more strictly.
    std::visit(
        [&](auto ref) {
            using R = decltype(ref);
            if constexpr (std::is_same_v<R, std::string Settings::*>) {
                if (v.is_string()) s.*ref = v.get<std::string>();
            } else if constexpr (std::is_same_v<R, std::uint32_t Settings::*>) {
                if (auto u = json_u32(v)) s.*ref = *u;
            } else if constexpr (std::is_same_v<R, double Settings::*>) {
                if (v.is_number()) s.*ref = v.get<double>();
            } else if constexpr (std::is_same_v<R, bool Settings::*>) {
                if (v.is_boolean()) s.*ref = v.get<bool>();
            } else if constexpr (std::is_same_v<R, std::vector<std::string> Settings::*>) {
                if (!v.is_array()) return;
                // Elements that are not strings are dropped, so ["a", 1, "b"] gives a and b. An
                // array without strings empties the list instead of keeping the old one.
                std::vector<std::string> list;
                for (const auto& e : v)
                    if (e.is_string()) list.push_back(e.get<std::string>());
                s.*ref = std::move(list);
            } else if constexpr (std::is_same_v<R, std::optional<std::uint32_t> Settings::*>) {
                if (auto u = json_u32(v))
                    s.*ref = *u;
                else
                    s.*ref = std::nullopt;
            }
        },
        f.ref);
}

Settings strict_start() {
    // Keys with a strict default have the same default in both editions.
    Settings s = default_settings(false);
    s.foreign_streamer = false;
    return s;
}

std::string missing(const Field& f) { return "missing field `" + std::string(f.key) + "`"; }

// Element i belongs to kFields[i], so moving an entry in the table changes what an existing array
// means. A shorter array is accepted as long as none of the fields left over is required.
tsr::Result<Settings> read_strict_array(const json& arr) {
    if (arr.size() > kFieldCount)
        return std::unexpected("invalid length " + std::to_string(arr.size()) + ", expected at most " +
                               std::to_string(kFieldCount) + " elements");
    Settings s = strict_start();
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (i < arr.size()) {
            TSR_TRY(read_strict_field(s, kFields[i], arr[i]));
        } else if (kFields[i].required) {
            return std::unexpected(missing(kFields[i]));
        }
    }
    return s;
}

// `names` lists the object's member names in text order (repeats included).
tsr::Result<Settings> read_strict_object(const json& obj, const std::vector<std::string>& names) {
    Settings s = strict_start();
    // Serves both to catch a repeated name and to find required fields that never came.
    std::array<bool, kFieldCount> seen{};
    for (const auto& name : names) {
        auto idx = settings_key_index(name);
        // Unknown names are skipped without an error. The lookup compares Field::key alone, so a
        // field's second name counts as unknown here.
        if (!idx) continue;
        // The parsed object holds one value per name, so a repeat can be seen only in the list of
        // names.
        if (seen[*idx]) return std::unexpected("duplicate field `" + name + "`");
        seen[*idx] = true;
        // Each entry of `names` has to exist in obj, because at() throws for an absent member.
        TSR_TRY(read_strict_field(s, kFields[*idx], obj.at(name)));
    }
    // Runs after the members have been read, so a value of the wrong type is reported before a
    // missing field.
    for (std::size_t i = 0; i < kFieldCount; ++i)
        if (!seen[i] && kFields[i].required) return std::unexpected(missing(kFields[i]));
    return s;
}

tsr::Result<Settings> read_strict_parsed(const JsonWithTopKeys& parsed) {
    if (parsed.value.is_object()) return read_strict_object(parsed.value, parsed.top_keys);
    if (parsed.value.is_array()) return read_strict_array(parsed.value);
    return std::unexpected(std::string("invalid type: expected a settings object or array, found ") +
                           json_kind_name(parsed.value));
}

template <class T, class FromName>
tsr::Result<T> one_member_object(const json& v, FromName from_name) {
    // Accepts a name written as the single key of an object with a null value, such as {"eu":
    // null}. The size is checked first because begin() below needs a member to point to.
    if (!v.is_object() || v.size() != 1)
        return std::unexpected(std::string("expected an object of exactly one member, found ") +
                               (v.is_object() ? std::to_string(v.size()) + " members" : json_kind_name(v)));
    auto it = v.begin();
    if (!it.value().is_null())
        return std::unexpected(std::string("expected null as the value of `") + text_excerpt(it.key()) + "`, found " +
                               json_kind_name(it.value()));
    return from_name(it.key());
}

template <class T, class FromName>
tsr::Result<T> string_member(const json& v, FromName from_name) {
    if (!v.is_string()) return std::unexpected(std::string("expected a string, found ") + json_kind_name(v));
    return from_name(v.get_ref<const std::string&>());
}

// Chooses by the value's kind first, so that a number or null gets an error naming both accepted
// forms.
template <class T, class FromName>
tsr::Result<T> either_form(const json& v, FromName from_name) {
    if (v.is_string()) return string_member<T>(v, from_name);
    if (v.is_object()) return one_member_object<T>(v, from_name);
    return std::unexpected(std::string("invalid type: expected a string or an object, found ") + json_kind_name(v));
}

}  // namespace

// The index is valid for kFields and for the strict reader's `seen` array. The match is exact,
// including case.
std::optional<std::size_t> settings_key_index(std::string_view name) {
    for (std::size_t i = 0; i < kFieldCount; ++i)
        if (kFields[i].key == name) return i;
    return std::nullopt;
}

tsr::Result<TranslationRegion> translation_region_from_name(std::string_view name) {
    // Compares with translation_region_name, so the spelling has one source. A new region must
    // still be added to this list and to the error text below.
    for (auto r : {TranslationRegion::Domestic, TranslationRegion::Eu, TranslationRegion::Na, TranslationRegion::Asia})
        if (translation_region_name(r) == name) return r;
    return std::unexpected("unknown variant `" + text_excerpt(name) +
                           "`, expected one of `domestic`, `eu`, `na`, `asia`");
}

// Returns no value, because a model name is merely checked; success means that it is one of the
// two.
tsr::Result<void> translation_model_from_name(std::string_view name) {
    if (name == "fast" || name == "pro") return {};
    return std::unexpected("unknown variant `" + text_excerpt(name) + "`, expected `fast` or `pro`");
}

// The readers from here on differ in the form they accept: a string such as "eu", an object such
// as {"eu": null}, or either of them. The settings readers above use the last kind.
tsr::Result<TranslationRegion> read_translation_region_field(const json& value) {
    return string_member<TranslationRegion>(value, translation_region_from_name);
}
tsr::Result<void> read_translation_model_field(const json& value) {
    return string_member<void>(value, translation_model_from_name);
}
tsr::Result<TranslationRegion> read_translation_region_object(const json& value) {
    return one_member_object<TranslationRegion>(value, translation_region_from_name);
}
tsr::Result<void> read_translation_model_object(const json& value) {
    return one_member_object<void>(value, translation_model_from_name);
}
tsr::Result<TranslationRegion> translation_region_from_value(const json& value) {
    return either_form<TranslationRegion>(value, translation_region_from_name);
}
tsr::Result<void> translation_model_from_value(const json& value) {
    return either_form<void>(value, translation_model_from_name);
}

tsr::Result<std::string> string_from_json_value(const json& value) {
    if (!value.is_string())
        return std::unexpected(std::string("invalid type: expected a string, found ") + json_kind_name(value));
    return value.get<std::string>();
}

tsr::Result<JsonWithTopKeys> parse_json_with_top_keys(std::string_view text, DuplicateKeys duplicates) {
    JsonWithTopKeys out;
    // read_json fills out.top_keys through the pointer while it parses. The names are kept apart
    // because the parsed value no longer shows a repeated member.
    auto value = read_json(text, {.duplicates = duplicates, .top_keys = &out.top_keys});
    if (!value) return std::unexpected(value.error().describe());
    out.value = std::move(*value);
    return out;
}

// The result is as read, without normalize_settings; a caller that needs normalised values must do
// that itself or use parse_settings_json.
tsr::Result<Settings> read_settings_strict(std::string_view text) {
    // Strict reading refuses a repeated key at any depth, known or not.
    auto parsed = TSR_TRY(parse_json_with_top_keys(text, DuplicateKeys::Refuse));
    return read_strict_parsed(parsed);
}

std::optional<OverlayPosition> read_subtitle_position_text(std::string_view text) {
    auto parsed = parse_json_with_top_keys(text);
    if (!parsed) return std::nullopt;
    const json& v = parsed->value;
    std::optional<std::int32_t> x, bottom;
    if (v.is_array()) {
        // The array form is x followed by bottom, with nothing after them.
        if (v.size() != 2) return std::nullopt;
        x = json_i32(v[0]);
        bottom = json_i32(v[1]);
    } else if (v.is_object()) {
        // Counts in the list of names, since {"x":1,"bottom":3,"x":2} would otherwise pass with
        // one of its two x values. Repeats of other names are ignored. Requiring exactly one of
        // each also makes the at() calls below valid.
        int x_seen = 0, bottom_seen = 0;
        for (const auto& k : parsed->top_keys) {
            x_seen += k == "x";
            bottom_seen += k == "bottom";
        }
        if (x_seen != 1 || bottom_seen != 1) return std::nullopt;
        x = json_i32(v.at("x"));
        bottom = json_i32(v.at("bottom"));
    }
    // json_i32 gives nothing for a fraction such as 12.5 or a number outside 32 bits, and one bad
    // coordinate discards the pair.
    if (!x || !bottom) return std::nullopt;
    return OverlayPosition{*x, *bottom};
}

// The strict reading for a value that is already parsed. Its names come from the object itself, so
// each occurs once and the duplicate check cannot fire; repeats in the original text have to be
// refused by whoever parsed it.
tsr::Result<Settings> read_settings_value(const json& value) {
    if (value.is_object()) {
        std::vector<std::string> names;
        names.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) names.push_back(it.key());
        return read_strict_object(value, names);
    }
    if (value.is_array()) return read_strict_array(value);
    return std::unexpected(std::string("invalid type: expected a settings object or array, found ") +
                           json_kind_name(value));
}

// Gives nothing when the text is not JSON, when a text that failed the strict reading is not an
// object, or when that object has an invalid region or model. Other bad values cost just their own
// field.
std::optional<Settings> parse_settings_json(std::string_view text, bool streamer_edition) {
    if (auto strict = read_settings_strict(text)) {
        normalize_settings(*strict, streamer_edition);
        return std::move(*strict);
    }
    // Parsed again without refusing duplicates, so a text that failed strictly because of a
    // repeated key can still be read.
    auto parsed = parse_json_with_top_keys(text);
    if (!parsed) return std::nullopt;
    const json& obj = parsed->value;
    // An array that failed the strict reading is given up.
    if (!obj.is_object()) return std::nullopt;

    // Unlike strict_start, this takes the defaults of the given edition, and they remain wherever
    // the text has no usable value.
    Settings s = default_settings(streamer_edition);
    // An absent region keeps the default, but an invalid one fails the whole reading instead of
    // being replaced without notice. The model below follows the same rule.
    if (auto it = obj.find("translationRegion"); it != obj.end()) {
        auto r = translation_region_from_value(*it);
        if (!r) return std::nullopt;
        s.translation_region = *r;
    }
    if (auto it = obj.find("translationModel"); it != obj.end()) {
        if (!translation_model_from_value(*it)) return std::nullopt;
    }
    // Region and model were dealt with above and are skipped.
    for (const Field& f : kFields) {
        if (std::holds_alternative<ModelSlot>(f.ref) || std::holds_alternative<TranslationRegion Settings::*>(f.ref))
            continue;
        if (auto it = obj.find(f.key); it != obj.end()) read_tolerant_field(s, f, *it);
        if (f.second_name.empty()) continue;
        // Read after the main key, so when both names are present a usable value under the second
        // name wins.
        if (auto it = obj.find(f.second_name); it != obj.end()) read_tolerant_field(s, f, *it);
    }
    // Set after the loop, so that whatever the text held for it is discarded, and before
    // normalising, so that normalize_settings sees the cleared value.
    s.foreign_streamer = false;
    normalize_settings(s, streamer_edition);
    return s;
}

}  // namespace tsr
