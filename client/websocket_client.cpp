/*
 * Runs a WebSocket client over either a plain TCP or a TLS stream, behind one interface of
 * coroutines. The order of use is connect, which resolves, dials and, for TLS, verifies the
 * server; then upgrade, which sends the HTTP handshake; then reads, writes, pings and close. A
 * shut from another coroutine closes the socket under any pending step, and its flag keeps connect
 * from going on afterwards. Errors are returned as values: connection failures as text for the
 * user, read failures sorted by how the stream ended.
 */
#include "client/websocket_client.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tsr {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Makes an awaited operation hand back its error code in a tuple instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct PlainStream {
    explicit PlainStream(const asio::any_io_executor& ex) : ws(ex) {}
    websocket::stream<beast::tcp_stream> ws;
};
// The context is declared before the stream because the stream is built from it; members are
// destroyed in reverse, so it also outlives the stream.
struct TlsStream {
    explicit TlsStream(const asio::any_io_executor& ex) : ctx(ssl::context::tls_client), ws(ex, ctx) {}
    ssl::context ctx;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
};

std::unexpected<std::string> failed(const beast::error_code& ec) { return std::unexpected(ec.message()); }

// A connection that could not be made, in the player's words: the channel
// keeps it as its start-up failure, which the page may show. The socket
// library's own words go to standard error.
std::unexpected<std::string> not_connected(const beast::error_code& ec, std::string_view host) {
    // The host is a view without a guaranteed terminator, hence the explicit length.
    std::fprintf(stderr, "[websocket] %.*s: %s\n", int(host.size()), host.data(), ec.message().c_str());
    // The resolver's own errors, such as an unknown host, carry this category.
    if (ec.category() == asio::error::get_netdb_category()) return std::unexpected(std::string("找不到服务器，请检查网络后重试。"));
    if (ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category())
        return std::unexpected(std::string("安全连接失败（服务器的证书无法验证），请检查网络和系统时间后重试。"));
    if (ec == asio::error::timed_out) return std::unexpected(std::string("连接超时，请检查网络后重试。"));
    // An abort is what a shut causes, not a network fault, so it keeps the library's text.
    if (ec == asio::error::operation_aborted) return failed(ec);
    return std::unexpected(std::string("连不上服务器，请检查网络后重试。"));
}

// What a read's error says of how the stream ended.
WebSocketReadEnd read_end(const beast::error_code& ec) {
    using Kind = WebSocketReadEnd::Kind;
    // The closing handshake was completed, as opposed to the cases below, where the stream ended
    // without one.
    if (ec == websocket::error::closed) return {Kind::Closed, ec.message()};
    if (ec == asio::error::eof || ec == beast::error::timeout || ec == ssl::error::stream_truncated ||
        ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        return {Kind::Dropped, ec.message()};
    // What remains counts as a failure, for example a message over the read limit.
    return {Kind::Failed, ec.message()};
}

// S supplies the member ws, and for TLS also ctx. The rest of the class is the same for both,
// apart from the TLS part of connect.
template <class S>
class StreamClient final : public WebSocketClient {
  public:
    StreamClient(const asio::any_io_executor& ex, WsEndpoint endpoint)
        : executor_(ex), stream_(ex), endpoint_(std::move(endpoint)) {
        // Beast calls this while a read is in progress, so without a pending read no control frame
        // is reported. It captures this and looks up control_ at each call, so a handler can be
        // set or replaced later.
        stream_.ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (!control_) return;
            const WebSocketControl which = kind == websocket::frame_type::ping   ? WebSocketControl::Ping
                                           : kind == websocket::frame_type::pong ? WebSocketControl::Pong
                                                                                 : WebSocketControl::Close;
            // The handler gets a view into Beast's payload and must copy what it wants to keep.
            control_(which, std::string_view(payload.data(), payload.size()));
        });
    }

    asio::any_io_executor executor() const override { return executor_; }

    asio::awaitable<Result<void>> connect() override {
        // A shut socket stays shut: connecting would open a new one.
        if (shut_) co_return failed(asio::error::operation_aborted);
        tcp::resolver resolver(executor());
        auto [rec, endpoints] = co_await resolver.async_resolve(endpoint_.host, endpoint_.port, kTuple);
        if (rec) co_return not_connected(rec, endpoint_.host);
        // Each wait can be interrupted by a shut. Before the dial the socket is not open yet, so
        // closing it had no effect and async_connect would open it after all.
        if (shut_) co_return failed(asio::error::operation_aborted);
        auto& tcp_stream = beast::get_lowest_layer(stream_.ws);
        // Tries the resolved addresses in turn until one accepts.
        auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, kTuple);
        if (cec) co_return not_connected(cec, endpoint_.host);
        if (shut_) co_return failed(asio::error::operation_aborted);
        // Small messages back to back (a turn's speech start and its first
        // audio, the event stream's requests): none may wait for the
        // acknowledgement of the one before (Nagle's hold-back).
        beast::error_code nodelay_ec;
        // The error is ignored, since a failure here costs only some delay.
        tcp_stream.socket().set_option(tcp::no_delay(true), nodelay_ec);
        if constexpr (std::is_same_v<S, TlsStream>) {
            beast::error_code ec;
            // The error is not examined: peer verification stays on, so with no root certificates
            // loaded the handshake fails.
            stream_.ctx.set_default_verify_paths(ec);
            stream_.ctx.set_verify_mode(ssl::verify_peer);
            auto& tls = stream_.ws.next_layer();
            // The TLS stream was created in the constructor and took over the context's mode of
            // that moment, so setting it on the context alone would not reach this stream.
            tls.set_verify_mode(ssl::verify_peer);
            // A valid certificate chain does not say whose it is; this also compares the
            // certificate with the host that was dialled.
            tls.set_verify_callback(ssl::host_name_verification(endpoint_.host));
            // Names only: an address is no server name.
            beast::error_code addr_ec;
            (void)asio::ip::make_address(endpoint_.host, addr_ec);
            if (addr_ec && !SSL_set_tlsext_host_name(tls.native_handle(), endpoint_.host.c_str()))
                co_return fail_text("TLS server name could not be set");
            auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
            if (hec) co_return not_connected(hec, endpoint_.host);
            if (shut_) co_return failed(asio::error::operation_aborted);
        }
        co_return Result<void>{};
    }

    // Needs a successful connect first. The options are set before the handshake, as the request
    // headers are sent with it.
    asio::awaitable<Result<WebSocketUpgrade, WebSocketUpgradeFailure>> upgrade(WebSocketOptions options) override {
        auto& ws = stream_.ws;
        ws.set_option(websocket::stream_base::decorator([headers = std::move(options.headers)](websocket::request_type& req) {
            // Setting replaces a field of the same name, so of two equal names in the list the
            // later one wins.
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        // Zero keeps Beast's default limit; passed on, it would mean no limit at all.
        if (options.read_message_max) ws.read_message_max(options.read_message_max);
        if (options.write_buffer_bytes) ws.write_buffer_bytes(options.write_buffer_bytes);
        // Sends a message as one frame instead of splitting it at the write buffer's size.
        ws.auto_fragment(false);
        websocket::response_type response;
        auto [ec] = co_await ws.async_handshake(response, endpoint_.host_header, endpoint_.target, kTuple);
        if (ec) {
            // The stream presets 500 in the response; only its own handshake
            // errors come after a reply was read.
            const bool answered = ec.category() == make_error_code(websocket::error::upgrade_declined).category();
            // A status of 0 tells the caller that no HTTP reply was read, so a refusal by the
            // server, say 401, can be told from a broken connection.
            co_return std::unexpected(WebSocketUpgradeFailure{ec.message(), answered ? response.result_int() : 0u});
        }
        WebSocketUpgrade upgraded;
        for (const auto& field : response) {
            // The header is collected once per occurrence and its value is not split, so a value
            // of "a, b" stays one entry.
            if (beast::iequals(field.name_string(), "Sec-WebSocket-Protocol")) upgraded.protocols.emplace_back(field.value());
        }
        co_return upgraded;
    }

    // Returns one whole message, however many frames it came in. Beast allows only one read at a
    // time on a stream.
    asio::awaitable<Result<WebSocketMessage, WebSocketReadEnd>> read() override {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await stream_.ws.async_read(buffer, kTuple);
        if (ec) co_return std::unexpected(read_end(ec));
        // got_text describes the message just received, so it is taken before another read can
        // begin.
        co_return WebSocketMessage{beast::buffers_to_string(buffer.data()), stream_.ws.got_text()};
    }

    // The text flag is a setting of the stream, not of the message, so writes must not overlap.
    // The data is a view and has to stay valid until the write has finished.
    asio::awaitable<Result<void>> write(std::string_view data, bool text) override {
        stream_.ws.text(text);
        auto [ec, n] = co_await stream_.ws.async_write(asio::buffer(data.data(), data.size()), kTuple);
        if (ec) co_return failed(ec);
        co_return Result<void>{};
    }

    asio::awaitable<Result<void>> ping(std::string_view payload) override {
        // A control frame carries at most 125 bytes; of a 200-byte payload the first 125 are sent
        // and the rest is cut.
        websocket::ping_data frame(payload.begin(), payload.begin() + std::min<std::size_t>(payload.size(), 125));
        auto [ec] = co_await stream_.ws.async_ping(frame, kTuple);
        if (ec) co_return failed(ec);
        co_return Result<void>{};
    }

    // The orderly end: sends a close frame without a code and waits for the peer's, unlike shut,
    // which waits for nothing.
    asio::awaitable<Result<void>> close() override {
        auto [ec] = co_await stream_.ws.async_close(websocket::close_reason{}, kTuple);
        if (ec) co_return failed(ec);
        co_return Result<void>{};
    }

    void on_control(std::function<void(WebSocketControl, std::string_view)> handler) override {
        control_ = std::move(handler);
    }

    std::optional<WebSocketCloseReason> close_reason() const override {
        const auto& reason = stream_.ws.reason();
        // The code stays at none as long as no close code has been received.
        if (reason.code == websocket::close_code::none) return std::nullopt;
        return WebSocketCloseReason{static_cast<std::uint16_t>(reason.code),
                                    std::string(reason.reason.data(), reason.reason.size())};
    }

    // Ends the connection at the TCP level, with no WebSocket or TLS farewell; pending operations
    // finish with an error. The flag is set first, and the socket errors are ignored because the
    // socket may never have been open. Calling it again is harmless.
    void shut() override {
        shut_ = true;
        beast::error_code ec;
        auto& socket = beast::get_lowest_layer(stream_.ws).socket();
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }

  private:
    asio::any_io_executor executor_;
    S stream_;
    WsEndpoint endpoint_;
    std::function<void(WebSocketControl, std::string_view)> control_;
    // A plain bool without a lock, so shut has to run where the coroutines run. It is never reset:
    // a new connection needs a new client.
    bool shut_ = false;
};

}  // namespace

// Only builds the object; no network traffic happens until connect is awaited.
std::shared_ptr<WebSocketClient> make_websocket_client(boost::asio::any_io_executor executor, WsEndpoint endpoint) {
    if (endpoint.tls) return std::make_shared<StreamClient<TlsStream>>(executor, std::move(endpoint));
    return std::make_shared<StreamClient<PlainStream>>(executor, std::move(endpoint));
}

}  // namespace tsr
