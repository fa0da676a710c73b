#pragma once
// What the client log is given as text: the redaction every line passes
// through, and the events the pages send for the log.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_fwd.hpp"
#include "common/result.hpp"

namespace tsr {

// One line of valid UTF-8 without control bytes, bearer credentials, JSON web
// tokens, secret keys, token or password parameters (any case) or JSON token
// and password values, cut to `max_chars` characters.
std::string redact_log_text(std::string_view text, std::size_t max_chars);

struct Frame {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

struct FrontendEvent {
    std::string level;
    std::string event;
    std::vector<std::string> arguments;
    std::string message;
    std::vector<Frame> frames;
};

// Reads one event; the error names the offending key.
tsr::Result<FrontendEvent> frontend_event_from_json(const json& value);
// Reads a JSON array of events from text with the strict reader (duplicate
// keys refused).
tsr::Result<std::vector<FrontendEvent>> parse_frontend_events(std::string_view text);

}  // namespace tsr
