/*
 * Splits a WebSocket URL for a handshake and checks header values. The parser takes off the
 * scheme, then the authority, then host and port, and returns nullopt at the first part it
 * rejects.
 */
#include "client/ws_url.hpp"

#include "client/auth/account_rules.hpp"

namespace tsr {

std::optional<WsEndpoint> parse_ws_url(std::string_view url) {
    WsEndpoint e;
    if (url.starts_with("wss://")) {
        e.tls = true;
        url.remove_prefix(6);
    } else if (url.starts_with("ws://")) {
        url.remove_prefix(5);
    } else {
        return std::nullopt;
    }
    const std::size_t slash = url.find('/');
    const std::string_view authority = url.substr(0, slash);
    e.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = authority, port;
    // Brackets shield the colons of an IPv6 address: "[::1]:8080" gives host "::1" and port
    // "8080".
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    if (!port.empty()) {
        // Five digits at most reach stoul, so it cannot overflow; 65535 passes, 65536 does not.
        if (port.size() > 5 || digits_only(port) != port || std::stoul(std::string(port)) > 65535) return std::nullopt;
    }
    e.host = std::string(host);
    e.port = port.empty() ? (e.tls ? "443" : "80") : std::string(port);
    // Keeps brackets and port as written, without adding a default port.
    e.host_header = std::string(authority);
    return e;
}

bool header_value_allowed(std::string_view value) {
    // Unsigned, because bytes from 128 up could otherwise be negative and count as controls.
    for (unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

}  // namespace tsr
