#pragma once
// One channel's WebSocket to the translation service: the handshake with the
// bearer token and the offered audio subprotocol, a reader that queues what
// arrives, and one writer that sends queued messages in order. A time limit
// ends the caller's wait for a send, never a frame half-written: the writer
// goes on with it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/translator/reconnect_policy.hpp"
#include "common/async_queue.hpp"
#include "common/result.hpp"

namespace tsr {

inline constexpr std::size_t kMaxServiceMessage = 8 * 1024 * 1024;
inline constexpr std::size_t kSocketBufferBytes = 128 * 1024;
inline constexpr std::string_view kAudioProtocolV2 = "tessarin.audio.v2";
inline constexpr std::string_view kAudioProtocolV3 = "tessarin.audio.v3";
inline constexpr std::string_view kHandshakeTimedOut = "连接翻译服务器超时";
inline constexpr std::string_view kProtocolNotConfirmed = "服务器未确认音频协议，请稍后重试";

namespace ws {
struct Text {
    std::string data;
};
struct Binary {
    std::string data;
};
struct Pong {
    std::string payload;
    SessionInstant at;
};
// A close message arrived; its frame when it carried one.
struct Closed {
    std::optional<CloseFrame> frame;
};
struct ReadFailed {
    std::string description;
};
}  // namespace ws
using WsIncoming = std::variant<ws::Text, ws::Binary, ws::Closed, ws::ReadFailed>;

struct WsOutgoing {
    enum class Kind { Text, Binary, Ping, Close };
    Kind kind = Kind::Text;
    std::string data;
    static WsOutgoing text(std::string d) { return {Kind::Text, std::move(d)}; }
    static WsOutgoing binary(std::string d) { return {Kind::Binary, std::move(d)}; }
    static WsOutgoing ping(std::string d) { return {Kind::Ping, std::move(d)}; }
    static WsOutgoing close() { return {Kind::Close, {}}; }
};

enum class SendStatus { Sent, TimedOut, Failed };
struct SendResult {
    SendStatus status = SendStatus::Sent;
    std::string error;  // for Failed
};

class TranslateSocket {
  public:
    virtual ~TranslateSocket() = default;
    // The subprotocol the service confirmed.
    virtual const std::string& protocol() const = 0;
    // What arrived, in order; closed once the stream has ended.
    virtual AsyncQueue<WsIncoming>& messages() = 0;
    // Received pongs with their arrival instants; closed with the stream.
    virtual AsyncQueue<ws::Pong>& pongs() = 0;
    virtual boost::asio::awaitable<SendResult> send_with_deadline(WsOutgoing message, SessionDuration limit) = 0;
    // Drops the transport; reads and writes under way fail.
    virtual void shut() = 0;
};

// Every message in order under one deadline; the first time-out or failure
// ends the call and the rest are not sent.
boost::asio::awaitable<SendResult> send_all_within(TranslateSocket& socket, std::vector<WsOutgoing> messages,
                                                   SessionDuration limit);

struct TranslateConnectOptions {
    SessionDuration handshake_limit = std::chrono::seconds(10);
    // Time source of pong arrival instants.
    std::function<SessionInstant()> now = [] { return std::chrono::steady_clock::now(); };
};

// The open socket, or one error text ("AUTH_EXPIRED" for a 401). Abandoning
// the wait closes whatever was opened.
boost::asio::awaitable<tsr::Result<std::shared_ptr<TranslateSocket>>> connect_translation_socket(
    std::string url, std::string access_token, std::string subprotocol, TranslateConnectOptions options = {});

// The confirmation rule for the handshake's "Sec-WebSocket-Protocol" values.
bool protocol_confirmed(const std::vector<std::string>& answered, std::string_view offered);

}  // namespace tsr
