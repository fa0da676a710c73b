#pragma once
// Small helpers shared by the endpoint layer's files.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/win_audio.hpp"

namespace tsr::win_audio_detail {

bool ascii_iequal(std::string_view a, std::string_view b);
bool is_blank(std::string_view s);
std::string trimmed(std::string_view s);

bool is_cable(const EndpointRecord& r);
bool is_line_connector(const EndpointRecord& r);
// The identity error, else the own-role error.
std::optional<std::string> record_identity_error(const EndpointRecord& r);
// The cable's or the own driver's (identity read).
bool is_virtual_record(const EndpointRecord& r);

// The default of a role; a null device is an error.
Fallible<std::shared_ptr<pa::Endpoint>> default_device(pa::Session& session, pa::Flow flow, pa::Role role);
Fallible<std::unique_ptr<pa::PolicyConfig>> create_policy_config(pa::Session& session);

}  // namespace tsr::win_audio_detail
