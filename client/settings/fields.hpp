#pragma once
// The record's keys in record order, with what the readers need to know of
// each: its JSON type, whether the strict reader requires it, and the older
// snake_case name that the tolerant reader also accepts.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/settings/record.hpp"

namespace tsr::settings_fields {

struct ModelSlot {};  // translationModel: read and checked, nothing stored

using FieldRef = std::variant<std::string Settings::*, std::uint32_t Settings::*, double Settings::*, bool Settings::*,
                              std::vector<std::string> Settings::*, std::optional<std::uint32_t> Settings::*,
                              TranslationRegion Settings::*, ModelSlot>;

struct Field {
    std::string_view key;
    std::string_view second_name;  // empty: none
    FieldRef ref;
    bool required;  // by the strict reader when missing
};

// Every read and written key except foreignStreamer, in record order.
extern const std::array<Field, 46> kFields;

}  // namespace tsr::settings_fields
