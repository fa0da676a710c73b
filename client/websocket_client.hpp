#pragma once
// The client end of a WebSocket to the service, plain or over TLS, behind an
// interface without templates: the stream machinery is compiled once, here,
// for every channel that talks to the service. One operation of each kind may
// be under way at a time (one read and one write may overlap), all on the
// executor the socket was made on. Time limits are the caller's: it drops
// the transport with `shut`, which fails whatever is under way.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/ws_url.hpp"
#include "common/result.hpp"

namespace tsr {

struct WebSocketOptions {
    // Headers of the upgrade request, besides the handshake's own.
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t read_message_max = 0;  // the stream's default when 0
    std::size_t write_buffer_bytes = 0;  // the stream's default when 0
};

struct WebSocketMessage {
    std::string data;
    bool text = false;
};

// Why a read ended.
struct WebSocketReadEnd {
    enum class Kind {
        Closed,   // the closing handshake ended
        Dropped,  // the transport ended or was shut, without a word of why
        Failed,   // anything else; `description` says what
    };
    Kind kind = Kind::Failed;
    std::string description;
};

struct WebSocketUpgrade {
    // Every Sec-WebSocket-Protocol value of the reply, in order.
    std::vector<std::string> protocols;
};

struct WebSocketUpgradeFailure {
    std::string description;
    unsigned status = 0;  // the reply's HTTP status, when one was read
};

// The peer's close frame, when its close message carried one.
struct WebSocketCloseReason {
    std::uint16_t code = 0;
    std::string reason;
};

enum class WebSocketControl { Ping, Pong, Close };

class WebSocketClient {
  public:
    virtual ~WebSocketClient() = default;

    virtual boost::asio::any_io_executor executor() const = 0;

    // Resolves and connects, then the TLS handshake for a "wss" endpoint
    // (the host's certificate checked against the system's or
    // SSL_CERT_FILE's anchors). Every socket to the service sends at once:
    // small messages never wait for the acknowledgement of the one before.
    virtual boost::asio::awaitable<Result<void>> connect() = 0;
    virtual boost::asio::awaitable<Result<WebSocketUpgrade, WebSocketUpgradeFailure>> upgrade(
        WebSocketOptions options) = 0;

    virtual boost::asio::awaitable<Result<WebSocketMessage, WebSocketReadEnd>> read() = 0;
    // `data` must stay until the write has ended.
    virtual boost::asio::awaitable<Result<void>> write(std::string_view data, bool text) = 0;
    // The payload is cut to the 125 bytes a control frame holds.
    virtual boost::asio::awaitable<Result<void>> ping(std::string_view payload) = 0;
    // Sends a close message without a code and waits for the peer's.
    virtual boost::asio::awaitable<Result<void>> close() = 0;

    // Called for each control frame read, on the socket's executor, while a
    // read is under way. The stream answers a ping itself.
    virtual void on_control(std::function<void(WebSocketControl, std::string_view payload)> handler) = 0;
    virtual std::optional<WebSocketCloseReason> close_reason() const = 0;

    // Drops the transport; operations under way fail. Safe to repeat.
    virtual void shut() = 0;
};

std::shared_ptr<WebSocketClient> make_websocket_client(boost::asio::any_io_executor executor, WsEndpoint endpoint);

}  // namespace tsr
