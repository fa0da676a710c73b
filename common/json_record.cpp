#include "common/json_record.hpp"

#include <cmath>
#include <limits>

namespace tsr {

namespace {

std::string found(const json& v) { return std::string(", found ") + json_kind_name(v); }

template <class T, class Read>
std::expected<T, std::string> read_integer(const json& v, Read read, const char* what) {
    if (auto r = read(v)) return static_cast<T>(*r);
    if (v.is_number_integer()) return std::unexpected(std::string("integer out of range for ") + what);
    return std::unexpected(std::string("expected ") + what + found(v));
}

}  // namespace

template <>
std::expected<std::string, std::string> read_json_scalar<std::string>(const json& v) {
    if (!v.is_string()) return std::unexpected("expected a string" + found(v));
    return v.get_ref<const std::string&>();
}
template <>
std::expected<bool, std::string> read_json_scalar<bool>(const json& v) {
    if (!v.is_boolean()) return std::unexpected("expected a boolean" + found(v));
    return v.get<bool>();
}
template <>
std::expected<std::uint32_t, std::string> read_json_scalar<std::uint32_t>(const json& v) {
    return read_integer<std::uint32_t>(v, [](const json& x) { return json_u32(x); }, "an unsigned 32-bit integer");
}
template <>
std::expected<std::int32_t, std::string> read_json_scalar<std::int32_t>(const json& v) {
    return read_integer<std::int32_t>(v, [](const json& x) { return json_i32(x); }, "a signed 32-bit integer");
}
template <>
std::expected<std::uint64_t, std::string> read_json_scalar<std::uint64_t>(const json& v) {
    return read_integer<std::uint64_t>(v, [](const json& x) { return json_u64(x); }, "an unsigned 64-bit integer");
}
template <>
std::expected<std::int64_t, std::string> read_json_scalar<std::int64_t>(const json& v) {
    return read_integer<std::int64_t>(v, [](const json& x) { return json_i64(x); }, "a signed 64-bit integer");
}
template <>
std::expected<double, std::string> read_json_scalar<double>(const json& v) {
    if (!v.is_number()) return std::unexpected("expected a number" + found(v));
    return v.get<double>();
}
template <>
std::expected<float, std::string> read_json_scalar<float>(const json& v) {
    auto d = read_json_scalar<double>(v);
    if (!d) return std::unexpected(d.error());
    // Narrowing a double beyond the float range is undefined; refuse it here.
    if (std::fabs(*d) > static_cast<double>(std::numeric_limits<float>::max()))
        return std::unexpected(std::string("number out of range for a 32-bit float"));
    return static_cast<float>(*d);
}

JsonRecordReader::JsonRecordReader(const json& value, std::string_view record) : value_(value), record_(record) {
    if (!value_.is_object()) error_ = "expected " + record_ + " as an object" + found(value_);
}

bool JsonRecordReader::has(const char* key) const { return value_.is_object() && value_.contains(key); }

const json* JsonRecordReader::find(const char* key, bool required) {
    if (!ok()) return nullptr;
    auto it = value_.find(key);
    if (it == value_.end()) {
        if (required) error_ = "missing key \"" + std::string(key) + "\" in " + record_;
        return nullptr;
    }
    return &*it;
}

void JsonRecordReader::fail_at(const char* key, const std::string& why) {
    error_ = "key \"" + std::string(key) + "\" of " + record_ + ": " + why;
}

std::expected<JsonVariant, std::string> read_json_variant(const json& v, std::string_view what) {
    if (v.is_string()) return JsonVariant{v.get<std::string>(), nullptr};
    if (v.is_object()) {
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
