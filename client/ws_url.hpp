#pragma once
// A "ws://" or "wss://" URL taken apart for a WebSocket handshake.
#include <optional>
#include <string>
#include <string_view>

namespace tsr {

struct WsEndpoint {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string host_header;
    std::string target;  // path and query, "/" at least
};

std::optional<WsEndpoint> parse_ws_url(std::string_view url);

// Bytes a header value may not hold: controls other than tab, and DEL.
bool header_value_allowed(std::string_view value);

}  // namespace tsr
