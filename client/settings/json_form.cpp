/*
 * Turns a Settings object into JSON text by appending to one string, without building a JSON tree
 * first. write_settings feeds a JsonObjectWriter with foreignStreamer and then the rows of
 * kFields, and the type held in each row decides which field method runs. Each of those methods
 * calls begin_field for the comma, indent and key, then appends exactly one value. finish closes
 * the object and gives the text away, so it must be the last call on a writer.
 */
#include "client/settings/json_form.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "client/settings/fields.hpp"
#include "common/text.hpp"

namespace tsr {

void append_json_string(std::string& out, std::string_view text) {
    // Holds the repaired copy. It is declared outside the if because text is pointed at it and is
    // read until the end of the function.
    std::string owned;
    if (!is_valid_utf8(text)) {
        owned = utf8_lossy(text);
        text = owned;
    }
    out += '"';
    for (char ch : text) {
        // Where plain char is signed, a UTF-8 byte such as 0xE4 would be negative and pass the c <
        // 0x20 test below, so Chinese text would be escaped as control characters.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

JsonObjectWriter::JsonObjectWriter(bool pretty) : pretty_(pretty) {
    out_.reserve(128);
    out_ += '{';
}

// Must be followed by exactly one value, since the comma is written before the next key rather
// than after a value. Keys are not checked for duplicates.
void JsonObjectWriter::begin_field(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    if (pretty_) out_ += "\n  ";
    append_json_string(out_, key);
    out_ += pretty_ ? ": " : ":";
}

void JsonObjectWriter::string_field(std::string_view key, std::string_view value) {
    begin_field(key);
    append_json_string(out_, value);
}

void JsonObjectWriter::uint_field(std::string_view key, std::uint64_t value) {
    begin_field(key);
    out_ += std::to_string(value);
}

void JsonObjectWriter::int_field(std::string_view key, std::int64_t value) {
    begin_field(key);
    out_ += std::to_string(value);
}

void JsonObjectWriter::bool_field(std::string_view key, bool value) {
    begin_field(key);
    out_ += value ? "true" : "false";
}

void JsonObjectWriter::null_field(std::string_view key) {
    begin_field(key);
    out_ += "null";
}

void JsonObjectWriter::double_field(std::string_view key, double value) {
    begin_field(key);
    // The key is already in the output by now, so some value has to follow; JSON has no spelling
    // for NaN or infinity.
    if (!std::isfinite(value)) {
        out_ += "null";
        return;
    }
    // nlohmann prints the shortest round-trip form and keeps ".0" on integral values.
    out_ += nlohmann::json(value).dump();
}

void JsonObjectWriter::string_list_field(std::string_view key, const std::vector<std::string>& values) {
    begin_field(key);
    // Handled apart so that an empty list stays "[]" in the pretty form too, instead of being
    // split over two lines.
    if (values.empty()) {
        out_ += "[]";
        return;
    }
    out_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out_ += ',';
        if (pretty_) out_ += "\n    ";
        append_json_string(out_, values[i]);
    }
    // Elements sit four blanks deep, so the closing bracket goes back to the two blanks of its
    // key.
    if (pretty_) out_ += "\n  ";
    out_ += ']';
}

std::string JsonObjectWriter::finish() {
    if (pretty_) out_ += '\n';
    out_ += '}';
    // out_ is a member, so without the move it would be copied. The writer is left without its
    // opening brace and cannot be used again.
    return std::move(out_);
}

}  // namespace tsr

namespace tsr {

namespace {

std::string write_settings(const Settings& s, bool pretty) {
    using settings_fields::ModelSlot;
    JsonObjectWriter w(pretty);
    // Written by hand because it has no row in kFields; it has to come before the loop to stay the
    // first key.
    w.bool_field("foreignStreamer", s.foreign_streamer);
    for (const auto& f : settings_fields::kFields) {
        std::visit(
            [&](auto ref) {
                using R = decltype(ref);
                // The branches must be if constexpr: s.*ref has a different type for each
                // alternative, and a plain if would have to compile all the calls for each of
                // them.
                if constexpr (std::is_same_v<R, std::string Settings::*>) {
                    w.string_field(f.key, s.*ref);
                } else if constexpr (std::is_same_v<R, std::uint32_t Settings::*>) {
                    w.uint_field(f.key, s.*ref);
                } else if constexpr (std::is_same_v<R, double Settings::*>) {
                    w.double_field(f.key, s.*ref);
                } else if constexpr (std::is_same_v<R, bool Settings::*>) {
                    w.bool_field(f.key, s.*ref);
                } else if constexpr (std::is_same_v<R, std::vector<std::string> Settings::*>) {
                    w.string_list_field(f.key, s.*ref);
                } else if constexpr (std::is_same_v<R, std::optional<std::uint32_t> Settings::*>) {
                    // An unset optional is written as null rather than left out, so the set of
                    // keys is the same for any Settings.
                    if (s.*ref)
                        w.uint_field(f.key, *(s.*ref));
                    else
                        w.null_field(f.key);
                } else if constexpr (std::is_same_v<R, TranslationRegion Settings::*>) {
                    w.string_field(f.key, translation_region_name(s.*ref));
                } else {
                    // Stops a new FieldRef alternative from falling through and being written as
                    // "pro": it fails to compile until it gets a branch.
                    static_assert(std::is_same_v<R, ModelSlot>);
                    w.string_field(f.key, "pro");  // the only model the record keeps
                }
            },
            f.ref);
    }
    return w.finish();
}

}  // namespace

std::string serialize_settings(const Settings& s) { return write_settings(s, false); }
std::string settings_file_text(const Settings& s) { return write_settings(s, true); }
std::string settings_to_json_value(Settings s) { return serialize_settings(s); }

}  // namespace tsr
