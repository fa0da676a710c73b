#include "client/translator/translate_socket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "client/ws_url.hpp"
#include "common/async_queue.hpp"
#include "common/select.hpp"
#include "common/wait_clock.hpp"

namespace tsr {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct PlainStream {
    explicit PlainStream(const asio::any_io_executor& ex) : ws(ex) {}
    websocket::stream<beast::tcp_stream> ws;
};
struct TlsStream {
    explicit TlsStream(const asio::any_io_executor& ex) : ctx(ssl::context::tls_client), ws(ex, ctx) {}
    ssl::context ctx;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
};

template <class S>
struct Core {
    explicit Core(const asio::any_io_executor& ex) : stream(ex) {}
    S stream;
    std::string protocol;
    std::function<SessionInstant()> now;
    AsyncQueue<WsIncoming> inbox;
    AsyncQueue<ws::Pong> pongs;
    struct Job {
        WsOutgoing message;
        std::shared_ptr<WatchSender<std::optional<SendResult>>> done;
    };
    AsyncQueue<Job> jobs;
    bool shut_down = false;
    bool close_delivered = false;

    // The peer's close frame decides as soon as it is read: the closing
    // handshake after it waits on the peer and may outlast a ping's limit.
    void deliver_close() {
        if (close_delivered) return;
        close_delivered = true;
        const auto& reason = stream.ws.reason();
        ws::Closed closed;
        if (reason.code != websocket::close_code::none)
            closed.frame = CloseFrame{static_cast<std::uint16_t>(reason.code),
                                      std::string(reason.reason.data(), reason.reason.size())};
        inbox.push(std::move(closed));
    }

    void shut() {
        if (shut_down) return;
        shut_down = true;
        beast::error_code ec;
        beast::get_lowest_layer(stream.ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(stream.ws).socket().close(ec);
        jobs.close();
    }
};

template <class S>
asio::awaitable<void> read_loop(std::shared_ptr<Core<S>> core) {
    for (;;) {
        beast::flat_buffer buffer;
        auto read = co_await core->stream.ws.async_read(buffer, kTuple);
        const beast::error_code ec = std::get<0>(read);
        if (ec) {
            // A close message that arrived decides, even when the peer
            // dropped the connection before the closing handshake ended.
            if (ec == websocket::error::closed || core->close_delivered ||
                core->stream.ws.reason().code != websocket::close_code::none) {
                core->deliver_close();
            } else if (ec != asio::error::eof && ec != beast::error::timeout && ec != ssl::error::stream_truncated &&
                       ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor &&
                       !core->shut_down) {
                core->inbox.push(ws::ReadFailed{ec.message()});
            }
            break;
        }
        std::string data = beast::buffers_to_string(buffer.data());
        if (core->stream.ws.got_text()) core->inbox.push(ws::Text{std::move(data)});
        else core->inbox.push(ws::Binary{std::move(data)});
    }
    core->inbox.close();
    core->pongs.close();
}

template <class S>
asio::awaitable<void> write_loop(std::shared_ptr<Core<S>> core) {
    std::optional<std::string> failed;
    for (;;) {
        auto job = co_await core->jobs.pop();
        if (!job) break;
        if (failed) {
            job->done->publish(SendResult{SendStatus::Failed, *failed});
            continue;
        }
        auto& ws = core->stream.ws;
        beast::error_code ec;
        switch (job->message.kind) {
            case WsOutgoing::Kind::Text:
            case WsOutgoing::Kind::Binary: {
                ws.text(job->message.kind == WsOutgoing::Kind::Text);
                auto written = co_await ws.async_write(asio::buffer(job->message.data), kTuple);
                ec = std::get<0>(written);
                break;
            }
            case WsOutgoing::Kind::Ping: {
                const std::string& d = job->message.data;
                websocket::ping_data payload(d.begin(), d.begin() + std::min<std::size_t>(d.size(), 125));
                auto pinged = co_await ws.async_ping(payload, kTuple);
                ec = std::get<0>(pinged);
                break;
            }
            case WsOutgoing::Kind::Close: {
                auto closed = co_await ws.async_close(websocket::close_reason{}, kTuple);
                ec = std::get<0>(closed);
                break;
            }
        }
        if (ec) {
            failed = ec.message();
            job->done->publish(SendResult{SendStatus::Failed, *failed});
        } else {
            job->done->publish(SendResult{SendStatus::Sent, {}});
        }
    }
}

template <class S>
class OwnedSocket final : public TranslateSocket {
  public:
    explicit OwnedSocket(std::shared_ptr<Core<S>> core) : core_(std::move(core)) {}
    ~OwnedSocket() override {
        // The coroutines hold the core; closing the transport ends them.
        asio::post(core_->stream.ws.get_executor(), [core = core_] { core->shut(); });
    }
    const std::string& protocol() const override { return core_->protocol; }
    AsyncQueue<WsIncoming>& messages() override { return core_->inbox; }
    AsyncQueue<ws::Pong>& pongs() override { return core_->pongs; }
    asio::awaitable<SendResult> send_with_deadline(WsOutgoing message, SessionDuration limit) override {
        if (limit <= SessionDuration::zero()) co_return SendResult{SendStatus::TimedOut, {}};
        auto done = std::make_shared<WatchSender<std::optional<SendResult>>>(std::nullopt);
        auto rx = done->subscribe();
        core_->jobs.push({std::move(message), std::move(done)});
        if (core_->jobs.closed()) co_return SendResult{SendStatus::Failed, "connection closed"};
        auto r = co_await first_of(rx.changed(), sleep_for(limit));
        if (r.index() == 1) co_return SendResult{SendStatus::TimedOut, {}};
        if (auto v = rx.borrow_and_update()) co_return *v;
        co_return SendResult{SendStatus::Failed, "connection closed"};
    }
    void shut() override { core_->shut(); }

  private:
    std::shared_ptr<Core<S>> core_;
};

// Closes the transport when the handshake's time is up, or when the
// attempt is left unfinished in any way.
template <class S>
struct HandshakeGuard {
    std::shared_ptr<Core<S>> core;
    std::shared_ptr<asio::steady_timer> timer;
    std::shared_ptr<bool> fired = std::make_shared<bool>(false);
    bool done = false;
    HandshakeGuard(std::shared_ptr<Core<S>> c, SessionDuration limit)
        : core(std::move(c)), timer(std::make_shared<asio::steady_timer>(core->stream.ws.get_executor())) {
        timer->expires_after(limit);
        timer->async_wait([core = core, fired = fired](beast::error_code ec) {
            if (ec) return;
            *fired = true;
            core->shut();
        });
    }
    ~HandshakeGuard() {
        timer->cancel();
        if (!done) core->shut();
    }
};

template <class S>
asio::awaitable<std::expected<std::shared_ptr<TranslateSocket>, std::string>> open_with(
    WsEndpoint e, std::string access, std::string subprotocol, TranslateConnectOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto core = std::make_shared<Core<S>>(ex);
    core->now = options.now;
    HandshakeGuard<S> guard(core, options.handshake_limit);
    auto failed = [&](const beast::error_code& ec) -> std::string {
        if (*guard.fired) return std::string(kHandshakeTimedOut);
        return ec.message();
    };

    tcp::resolver resolver(ex);
    auto resolved = co_await resolver.async_resolve(e.host, e.port, kTuple);
    const beast::error_code rec = std::get<0>(resolved);
    if (rec || *guard.fired) co_return std::unexpected(failed(rec));
    auto connected = co_await beast::get_lowest_layer(core->stream.ws).async_connect(std::get<1>(resolved), kTuple);
    const beast::error_code cec = std::get<0>(connected);
    if (cec || *guard.fired) co_return std::unexpected(failed(cec));
    if constexpr (std::is_same_v<S, TlsStream>) {
        beast::error_code ec;
        core->stream.ctx.set_default_verify_paths(ec);
        auto& tls = core->stream.ws.next_layer();
        tls.set_verify_mode(ssl::verify_peer);
        tls.set_verify_callback(ssl::host_name_verification(e.host));
        beast::error_code addr_ec;
        (void)asio::ip::make_address(e.host, addr_ec);
        if (addr_ec && !SSL_set_tlsext_host_name(tls.native_handle(), e.host.c_str()))
            co_return std::unexpected(std::string("TLS server name could not be set"));
        auto shaken = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
        const beast::error_code hec = std::get<0>(shaken);
        if (hec || *guard.fired) co_return std::unexpected(failed(hec));
    }
    auto& ws = core->stream.ws;
    ws.set_option(websocket::stream_base::decorator([access, subprotocol](websocket::request_type& req) {
        req.set(http::field::authorization, "Bearer " + access);
        req.set(http::field::sec_websocket_protocol, subprotocol);
    }));
    ws.read_message_max(kMaxServiceMessage);
    ws.write_buffer_bytes(kSocketBufferBytes);
    ws.auto_fragment(false);
    ws.control_callback([weak = std::weak_ptr(core)](websocket::frame_type kind, beast::string_view payload) {
        auto c = weak.lock();
        if (!c) return;
        if (kind == websocket::frame_type::pong) c->pongs.push(ws::Pong{std::string(payload), c->now()});
        if (kind == websocket::frame_type::close) c->deliver_close();
    });
    websocket::response_type response;
    auto upgraded = co_await ws.async_handshake(response, e.host_header, e.target, kTuple);
    const beast::error_code wec = std::get<0>(upgraded);
    if (*guard.fired) co_return std::unexpected(std::string(kHandshakeTimedOut));
    if (wec) {
        if (response.result_int() == 401) co_return std::unexpected(std::string("AUTH_EXPIRED"));
        co_return std::unexpected(wec.message());
    }
    std::vector<std::string> answered;
    for (const auto& field : response) {
        if (beast::iequals(field.name_string(), "Sec-WebSocket-Protocol")) answered.emplace_back(field.value());
    }
    if (!protocol_confirmed(answered, subprotocol)) co_return std::unexpected(std::string(kProtocolNotConfirmed));
    core->protocol = answered.front();
    guard.done = true;
    asio::co_spawn(ex, read_loop(core), asio::detached);
    asio::co_spawn(ex, write_loop(core), asio::detached);
    co_return std::make_shared<OwnedSocket<S>>(core);
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool protocol_confirmed(const std::vector<std::string>& answered, std::string_view offered) {
    if (answered.size() != 1) return false;
    const std::string& value = answered.front();
    for (unsigned char c : value)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
    if (value.size() != 17 || (value != kAudioProtocolV2 && value != kAudioProtocolV3)) return false;
    while (!offered.empty()) {
        const std::size_t comma = offered.find(',');
        if (trim_blanks(offered.substr(0, comma)) == value) return true;
        if (comma == std::string_view::npos) break;
        offered.remove_prefix(comma + 1);
    }
    return false;
}

asio::awaitable<SendResult> send_all_within(TranslateSocket& socket, std::vector<WsOutgoing> messages,
                                            SessionDuration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto& m : messages) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= SessionDuration::zero()) co_return SendResult{SendStatus::TimedOut, {}};
        SendResult r = co_await socket.send_with_deadline(std::move(m), left);
        if (r.status != SendStatus::Sent) co_return r;
    }
    co_return SendResult{};
}

asio::awaitable<std::expected<std::shared_ptr<TranslateSocket>, std::string>> connect_translation_socket(
    std::string url, std::string access_token, std::string subprotocol, TranslateConnectOptions options) {
    auto e = parse_ws_url(url);
    if (!e) co_return std::unexpected("WS 地址无效：" + std::string("not a ws:// or wss:// URL"));
    // The description never carries the token itself.
    if (!header_value_allowed(access_token))
        co_return std::unexpected(std::string("Authorization header 无效：令牌含有不允许的控制字符"));
    if (e->tls) co_return co_await open_with<TlsStream>(std::move(*e), std::move(access_token), std::move(subprotocol),
                                                         std::move(options));
    co_return co_await open_with<PlainStream>(std::move(*e), std::move(access_token), std::move(subprotocol),
                                               std::move(options));
}

}  // namespace tsr
