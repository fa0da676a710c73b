#pragma once
// Typed reading of records out of an already built value from `parse_strict`
// (json_record_fields.hpp reads records straight from text), by one policy:
// keys match exactly, unknown keys are skipped, a missing required key is an
// error, an optional key may be missing or null, integers must be exact
// integers within range and floats take any number. Duplicate keys never get
// this far: `parse_strict` refuses them.
//
// A record reader keeps the first error and ignores every later call, so a
// record is read field after field and checked once at the end.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tsr {

// One scalar read from a JSON value; the error says what was expected.
template <class T>
tsr::Result<T> read_json_scalar(const json& v);

template <>
tsr::Result<std::string> read_json_scalar<std::string>(const json& v);
template <>
tsr::Result<bool> read_json_scalar<bool>(const json& v);
template <>
tsr::Result<std::uint32_t> read_json_scalar<std::uint32_t>(const json& v);
template <>
tsr::Result<std::int32_t> read_json_scalar<std::int32_t>(const json& v);
template <>
tsr::Result<std::uint64_t> read_json_scalar<std::uint64_t>(const json& v);
template <>
tsr::Result<std::int64_t> read_json_scalar<std::int64_t>(const json& v);
template <>
tsr::Result<float> read_json_scalar<float>(const json& v);
template <>
tsr::Result<double> read_json_scalar<double>(const json& v);

class JsonRecordReader {
  public:
    // `record` names the record in error messages.
    JsonRecordReader(const json& value, std::string_view record);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Required scalar.
    template <class T>
    void field(const char* key, T& out) {
        field_with(key, out, [](const json& v) { return read_json_scalar<T>(v); });
    }
    // Optional scalar: missing or null leave `out` empty.
    template <class T>
    void optional(const char* key, std::optional<T>& out) {
        optional_with(key, out, [](const json& v) { return read_json_scalar<T>(v); });
    }
    // Required value read by `read(const json&) -> tsr::Result<T>`.
    template <class T, class F>
    void field_with(const char* key, T& out, F&& read) {
        const json* v = find(key, true);
        if (!v) return;
        auto r = read(*v);
        if (!r) return fail_at(key, r.error());
        out = std::move(*r);
    }
    template <class T, class F>
    void optional_with(const char* key, std::optional<T>& out, F&& read) {
        out.reset();
        const json* v = find(key, false);
        if (!v || v->is_null()) return;
        auto r = read(*v);
        if (!r) return fail_at(key, r.error());
        out = std::move(*r);
    }
    // Whether the key is there at all (null included).
    bool has(const char* key) const;

    // The record or the first error.
    template <class T>
    tsr::Result<T> finish(T record) const {
        if (!ok()) return std::unexpected(error_);
        return record;
    }

  private:
    const json* find(const char* key, bool required);
    void fail_at(const char* key, const std::string& why);

    const json& value_;
    std::string record_;
    std::string error_;
};

// A tagged union as written on the pipe: the bare name of a variant without
// data, or an object with exactly one key, the variant's name, holding its
// data. `data` is null for the bare form.
struct JsonVariant {
    std::string name;
    const json* data = nullptr;
};
tsr::Result<JsonVariant> read_json_variant(const json& v, std::string_view what);

// For a variant without data: the bare name, or its one key holding null.
bool json_variant_is_unit(const JsonVariant& v);

}  // namespace tsr
