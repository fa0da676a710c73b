#pragma once
// The user's reports to the service: the diagnostics upload (the newest part
// of the client log, a few settings switches and the translation state) and
// the feedback form's object, both sent with the signed-in session.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/app_state.hpp"
#include "client/commands.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace tsr {

inline constexpr std::uint64_t kDiagnosticsLogBytes = 12'000;
inline constexpr std::size_t kDiagnosticsDetailsChars = 4'000;
inline constexpr std::string_view kDiagnosticsHeading = "Recent client log (newest last):";
inline constexpr std::string_view kDiagnosticsNoLog = "No local client log was available.";
inline constexpr std::string_view kDiagnosticsTag = "diagnostic_upload";

// A random version-4 UUID as 32 lower-case hex digits.
tsr::Result<std::string> new_diagnostic_id();

// The heading, a line feed and the newest characters of the log excerpt (or
// the no-log sentence), 4,000 characters at most, so the excerpt keeps its
// last lines.
std::string diagnostics_details(const std::optional<std::string>& log_tail);

struct DiagnosticsInputs {
    std::string id;
    std::string client_version;
    std::uint8_t edition = kEditionNormal;
    std::string details;
    ordered_json translation;
    Settings settings;
};

ordered_json diagnostics_report(const DiagnosticsInputs& in);

boost::asio::awaitable<CommandResult> upload_diagnostics(AppState state);
boost::asio::awaitable<CommandResult> submit_feedback(AppState state, json payload);

}  // namespace tsr
