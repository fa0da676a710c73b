/*
 * Reads typed fields out of a built JSON value. Scalars are repacked as a JsonScalar and judged by
 * json_scalar_as, the same rules the field tables use, so both ways of reading a record agree.
 * JsonRecordReader looks up keys and keeps the first error as text; the variant functions read a
 * tagged union by its name.
 */
#include "common/json_record.hpp"

#include "common/json_record_fields.hpp"
#include "common/result.hpp"

namespace tsr {

namespace {

std::string found(const json& v) { return std::string(", found ") + json_kind_name(v); }

// The scalar rules live with the field tables; a value is handed over as the
// parser would give it.
template <class T>
tsr::Result<T> scalar_of(const json& v) {
    // A null leaves this as constructed.
    JsonScalar s;
    // Declared outside the switch because `s.text` points to it until json_scalar_as returns.
    std::string text;
    switch (v.type()) {
        case json::value_t::null: break;
        case json::value_t::boolean:
            s.kind = JsonScalar::Kind::Boolean;
            s.boolean = v.get<bool>();
            break;
        case json::value_t::number_integer:
            s.kind = JsonScalar::Kind::Signed;
            s.signed_value = v.get<std::int64_t>();
            break;
        case json::value_t::number_unsigned:
            s.kind = JsonScalar::Kind::Unsigned;
            s.unsigned_value = v.get<std::uint64_t>();
            break;
        case json::value_t::number_float:
            s.kind = JsonScalar::Kind::Float;
            s.float_value = v.get<double>();
            break;
        case json::value_t::string:
            s.kind = JsonScalar::Kind::String;
            text = v.get<std::string>();
            s.text = &text;
            break;
        // Arrays and objects end here, as they have no scalar form.
        default: return std::unexpected(json_scalar_mismatch<T>(json_kind_name(v)));
    }
    return json_scalar_as<T>(s);
}

}  // namespace

// The header only declares the specializations, which keeps the field tables out of it.
template <>
tsr::Result<std::string> read_json_scalar<std::string>(const json& v) {
    return scalar_of<std::string>(v);
}
template <>
tsr::Result<bool> read_json_scalar<bool>(const json& v) {
    return scalar_of<bool>(v);
}
template <>
tsr::Result<std::uint32_t> read_json_scalar<std::uint32_t>(const json& v) {
    return scalar_of<std::uint32_t>(v);
}
template <>
tsr::Result<std::int32_t> read_json_scalar<std::int32_t>(const json& v) {
    return scalar_of<std::int32_t>(v);
}
template <>
tsr::Result<std::uint64_t> read_json_scalar<std::uint64_t>(const json& v) {
    return scalar_of<std::uint64_t>(v);
}
template <>
tsr::Result<std::int64_t> read_json_scalar<std::int64_t>(const json& v) {
    return scalar_of<std::int64_t>(v);
}
template <>
tsr::Result<double> read_json_scalar<double>(const json& v) {
    return scalar_of<double>(v);
}
template <>
tsr::Result<float> read_json_scalar<float>(const json& v) {
    return scalar_of<float>(v);
}

// The value is kept by reference and must outlive the reader. One that is not an object sets the
// error at once, so later field calls do nothing.
JsonRecordReader::JsonRecordReader(const json& value, std::string_view record) : value_(value), record_(record) {
    if (!value_.is_object()) error_ = "expected " + record_ + " as an object" + found(value_);
}

// Unlike the field calls, this still answers after an error.
bool JsonRecordReader::has(const char* key) const { return value_.is_object() && value_.contains(key); }

const json* JsonRecordReader::find(const char* key, bool required) {
    // Keeps the first error: a later missing key would otherwise replace it.
    if (!ok()) return nullptr;
    auto it = value_.find(key);
    if (it == value_.end()) {
        if (required) error_ = "missing key \"" + std::string(key) + "\" in " + record_;
        return nullptr;
    }
    return &*it;
}

// Overwrites without asking, which is right only because callers come here after find() gave them
// a value, and it gives none once an error is set.
void JsonRecordReader::fail_at(const char* key, const std::string& why) {
    error_ = "key \"" + std::string(key) + "\" of " + record_ + ": " + why;
}

// `data` points into `v`, so the result must not be used after `v` is gone or changed.
tsr::Result<JsonVariant> read_json_variant(const json& v, std::string_view what) {
    if (v.is_string()) return JsonVariant{v.get<std::string>(), nullptr};
    if (v.is_object()) {
        // An empty object is refused here too, as one with 0 keys.
        if (v.size() != 1)
            return std::unexpected("expected " + std::string(what) + " as one key, found an object with " +
                                   std::to_string(v.size()) + " keys");
        auto it = v.begin();
        return JsonVariant{it.key(), &it.value()};
    }
    return std::unexpected("expected " + std::string(what) + " as a string or an object" + found(v));
}

bool json_variant_is_unit(const JsonVariant& v) { return v.data == nullptr || v.data->is_null(); }

}  // namespace tsr
