#pragma once
// A small JSON object writer for records whose member order is fixed: the
// compact form replied to pages, and the pretty form of the settings file
// (two-blank indent, "key": value, no final line break).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/settings/record.hpp"

namespace tsr {

// Appends `text` as a JSON string: quotation mark, backslash and control
// characters escaped, everything else (Chinese included) kept as UTF-8.
// Invalid UTF-8 is written as U+FFFD.
void append_json_string(std::string& out, std::string_view text);

class JsonObjectWriter {
  public:
    explicit JsonObjectWriter(bool pretty = false);

    void string_field(std::string_view key, std::string_view value);
    void uint_field(std::string_view key, std::uint64_t value);
    void int_field(std::string_view key, std::int64_t value);
    void bool_field(std::string_view key, bool value);
    void null_field(std::string_view key);
    // The shortest decimal that reads back as the same double ("1.0", "1.25"),
    // null when not finite.
    void double_field(std::string_view key, double value);
    void string_list_field(std::string_view key, const std::vector<std::string>& values);

    std::string finish();

  private:
    void begin_field(std::string_view key);

    std::string out_;
    bool pretty_;
    bool first_ = true;
};

// Compact: foreignStreamer first, then the 46 keys in record order.
std::string serialize_settings(const Settings& s);
// The text of settings.json: the same members, pretty-printed.
std::string settings_file_text(const Settings& s);
// The reply body of the settings commands (compact JSON text).
std::string settings_to_json_value(Settings s);

}  // namespace tsr
