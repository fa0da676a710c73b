#pragma once
// One wording policy for every failed service call: the texts for HTTP
// statuses, the service's own error details, form issues and transport
// failures of writes whose outcome is unknown.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/http_client.hpp"
#include "common/json.hpp"

namespace tsr {

inline constexpr std::string_view kAuthExpiredMessage = "AUTH_EXPIRED: 登录状态已失效，请重新登录。";

struct FieldIssue {
    std::string field;
    std::string code;
    std::string message;
    bool operator==(const FieldIssue&) const = default;
};

struct PassthroughEnvelope {
    std::uint16_t status = 0;
    json data;  // null when the body is blank or not JSON
    std::string message;
    bool business_error = false;
    std::vector<FieldIssue> issues;
    std::optional<std::uint32_t> retry_after_seconds;
};

json field_issue_to_json(const FieldIssue& issue);
// Keys in alphabetical order.
json passthrough_envelope_to_json(const PassthroughEnvelope& envelope);

// The user message for a detail text the service sends, or none. Allocates
// nothing: the view points into constant data or at `detail` itself.
std::optional<std::string_view> map_service_error(std::string_view detail);

// The string "detail" of a JSON object body, "" otherwise.
std::string detail_text_of(std::string_view body);

std::string error_message_for_status(std::uint16_t status, std::string_view body, bool authorised);

PassthroughEnvelope passthrough_envelope(std::uint16_t status, std::string_view body);

std::optional<FieldIssue> map_talent_field_error(const json& entry);

std::string network_failure_message(const HttpFailure& failure);

}  // namespace tsr
