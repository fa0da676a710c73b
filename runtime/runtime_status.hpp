#pragma once
// The installed web runtime against the minimum the application configuration
// asks for. Both the client and the installer read it.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_fwd.hpp"
#include "common/result.hpp"

namespace tsr {

using DottedVersion = std::array<std::uint32_t, 4>;

struct RuntimeStatus {
    // null when the version could not be read; may be empty.
    std::optional<std::string> installed_version;
    std::string target_version;
    bool meets_target = false;

    bool operator==(const RuntimeStatus&) const = default;
};

// Four dot-separated unsigned 32-bit numbers, blanks around the whole text
// allowed; all four zero is no version.
std::optional<DottedVersion> parse_dotted_version(std::string_view text);

RuntimeStatus runtime_status_from(std::optional<std::string> installed, std::string target);

// {"installedVersion":…,"targetVersion":…,"meetsTarget":…}, compact; as text
// for the status line, as a value for the page replies.
std::string runtime_status_text(const RuntimeStatus& status);
ordered_json runtime_status_to_json(const RuntimeStatus& status);
// The status line of another of our programs read back: installedVersion may
// be null or missing, the other two must be there with their kinds.
tsr::Result<RuntimeStatus> runtime_status_from_text(std::string_view text);

// Where the two versions come from. `target` gives the configured minimum or
// the text of a build fault, which ends the process.
struct RuntimeVersionSources {
    std::function<std::optional<std::string>()> installed;
    std::function<tsr::Result<std::string>()> target;
};

RuntimeStatus read_runtime_status(const RuntimeVersionSources& sources);

// The minimum at bundle → windows → minimumWebview2Version of the client's
// configuration text, or the build fault's text.
tsr::Result<std::string> minimum_runtime_version(std::string_view document);

}  // namespace tsr
