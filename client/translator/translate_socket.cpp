/*
 * Opens one connection in stages and then runs it as two detached coroutines around a shared Core.
 * connect_translation_socket checks the address and the token, and open_socket connects, upgrades
 * and confirms the subprotocol under a timer; the loops start only after that. From then on
 * read_loop feeds the inbox, while send_with_deadline hands write_loop a job and waits on that
 * job's own result cell. Shutting the Core closes both the transport and the job queue, which is
 * how the two loops come to an end.
 */
#include "client/translator/translate_socket.hpp"

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/websocket_client.hpp"
#include "client/ws_url.hpp"
#include "common/async_queue.hpp"
#include "common/result.hpp"
#include "common/select.hpp"
#include "common/wait_clock.hpp"

namespace tsr {

namespace asio = boost::asio;

namespace {

// A refused upgrade in the player's words, chosen by the reply's HTTP status
// (0: no reply was read); the socket library's own words go to standard error.
std::string upgrade_refused(const WebSocketUpgradeFailure& failure) {
    std::fprintf(stderr, "[translate] upgrade failed (HTTP %u): %s\n", failure.status, failure.description.c_str());
    // Tested first because 0 is also below 500 and would otherwise get the text for a service that
    // turned the connection down. A 503 gets the "unavailable" text and a 404 the last one;
    // open_socket handles 401 before calling here.
    if (failure.status == 0) return "连接翻译服务时网络中断，请检查网络后重新开始翻译。";
    if (failure.status >= 500) return "翻译服务暂时不可用，请稍后重新开始翻译。";
    return "翻译服务拒绝了连接，请稍后重试；如果一直失败，请在「帮助与反馈」里检查更新。";
}

// State shared by the loops, the control callback, the handshake guard and the OwnedSocket; shared
// ownership keeps it alive until the last holder lets go. The two flags have no lock of their own.
struct Core {
    explicit Core(std::shared_ptr<WebSocketClient> s) : socket(std::move(s)) {}
    std::shared_ptr<WebSocketClient> socket;
    std::string protocol;
    std::function<SessionInstant()> now;
    AsyncQueue<WsIncoming> inbox;
    AsyncQueue<ws::Pong> pongs;
    struct Job {
        WsOutgoing message;
        // Empty until the writer publishes the outcome. It is shared because the waiting caller
        // may have timed out and gone by then.
        std::shared_ptr<WatchSender<std::optional<SendResult>>> done;
    };
    AsyncQueue<Job> jobs;
    bool shut_down = false;
    // Both the control callback and the end of read_loop can report the close; this flag keeps the
    // inbox to a single Closed item.
    bool close_delivered = false;

    // The peer's close frame decides as soon as it is read: the closing
    // handshake after it waits on the peer and may outlast a ping's limit.
    void deliver_close() {
        if (close_delivered) return;
        close_delivered = true;
        ws::Closed closed;
        // Without a close reason the frame stays empty, and the Closed item is still queued.
        if (auto reason = socket->close_reason()) closed.frame = CloseFrame{reason->code, std::move(reason->reason)};
        inbox.push(std::move(closed));
    }

    // Repeated calls do nothing. The flag is set before the transport is shut, so read_loop can
    // tell the read failure this causes from a real one.
    void shut() {
        if (shut_down) return;
        shut_down = true;
        socket->shut();
        jobs.close();
    }
};

asio::awaitable<void> read_loop(std::shared_ptr<Core> core) {
    for (;;) {
        auto read = co_await core->socket->read();
        if (!read) {
            // A close message that arrived decides, even when the peer
            // dropped the connection before the closing handshake ended.
            const WebSocketReadEnd& end = read.error();
            if (end.kind == WebSocketReadEnd::Kind::Closed || core->close_delivered || core->socket->close_reason()) {
                core->deliver_close();
            } else if (end.kind == WebSocketReadEnd::Kind::Failed && !core->shut_down) {
                // After our own shut() a failed read is the expected result, so nothing is queued
                // for it; the closed inbox alone tells the consumer.
                core->inbox.push(ws::ReadFailed{end.description});
            }
            break;
        }
        if (read->text) core->inbox.push(ws::Text{std::move(read->data)});
        else core->inbox.push(ws::Binary{std::move(read->data)});
    }
    // Closed after the last push of the loop. The job queue is not touched here: write_loop goes
    // on until shut() closes it.
    core->inbox.close();
    core->pongs.close();
}

// The boolean is the only difference between a text and a binary write. A Close ignores the
// message's data.
asio::awaitable<Result<void>> send_one(WebSocketClient& socket, const WsOutgoing& message) {
    switch (message.kind) {
        case WsOutgoing::Kind::Text: co_return co_await socket.write(message.data, true);
        case WsOutgoing::Kind::Binary: co_return co_await socket.write(message.data, false);
        case WsOutgoing::Kind::Ping: co_return co_await socket.ping(message.data);
        case WsOutgoing::Kind::Close: co_return co_await socket.close();
    }
    co_return Result<void>{};
}

asio::awaitable<void> write_loop(std::shared_ptr<Core> core) {
    // The first write error is kept for good: each later job is answered with the same text
    // without touching the socket, so its caller need not wait out the limit.
    std::optional<std::string> failed;
    for (;;) {
        auto job = co_await core->jobs.pop();
        if (!job) break;
        if (failed) {
            job->done->publish(SendResult{SendStatus::Failed, *failed});
            continue;
        }
        if (auto sent = co_await send_one(*core->socket, job->message); !sent) {
            failed = sent.error();
            job->done->publish(SendResult{SendStatus::Failed, *failed});
        } else {
            job->done->publish(SendResult{SendStatus::Sent, {}});
        }
    }
}

class OwnedSocket final : public TranslateSocket {
  public:
    explicit OwnedSocket(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    // The post runs shut() on the socket's executor, whichever thread drops the last reference.
    // The handler holds its own copy of the core because this object is gone by the time it runs.
    ~OwnedSocket() override {
        // The coroutines hold the core; closing the transport ends them.
        asio::post(core_->socket->executor(), [core = core_] { core->shut(); });
    }
    const std::string& protocol() const override { return core_->protocol; }
    AsyncQueue<WsIncoming>& messages() override { return core_->inbox; }
    AsyncQueue<ws::Pong>& pongs() override { return core_->pongs; }
    // A limit of zero or less returns before anything is queued, so that message is never sent. A
    // time-out further down is different: the job already belongs to the writer and may still go
    // out.
    asio::awaitable<SendResult> send_with_deadline(WsOutgoing message, SessionDuration limit) override {
        if (limit <= SessionDuration::zero()) co_return SendResult{SendStatus::TimedOut, {}};
        auto done = std::make_shared<WatchSender<std::optional<SendResult>>>(std::nullopt);
        // Subscribing has to come before the push, which moves the sender into the job.
        auto rx = done->subscribe();
        core_->jobs.push({std::move(message), std::move(done)});
        if (core_->jobs.closed()) co_return SendResult{SendStatus::Failed, "connection closed"};
        // Index 1 means the sleep finished first.
        auto r = co_await first_of(rx.changed(), sleep_for(limit));
        if (r.index() == 1) co_return SendResult{SendStatus::TimedOut, {}};
        // A wait that ended with the cell still empty brought no result from the writer, so it is
        // reported as a failure.
        if (auto v = rx.borrow_and_update()) co_return *v;
        co_return SendResult{SendStatus::Failed, "connection closed"};
    }
    void shut() override { core_->shut(); }

  private:
    std::shared_ptr<Core> core_;
};

// Closes the transport when the handshake's time is up, or when the
// attempt is left unfinished in any way.
struct HandshakeGuard {
    // Declared before the timer because members are initialized in this order and the timer's
    // initializer reads the executor through core.
    std::shared_ptr<Core> core;
    std::shared_ptr<asio::steady_timer> timer;
    // Shared with the timer's handler, which may run after the guard is destroyed. open_socket
    // reads it to tell a time-out from other failures.
    std::shared_ptr<bool> fired = std::make_shared<bool>(false);
    // Stays false on every early return and when the coroutine is destroyed while waiting; the
    // destructor then shuts the core.
    bool done = false;
    HandshakeGuard(std::shared_ptr<Core> c, SessionDuration limit)
        : core(std::move(c)), timer(std::make_shared<asio::steady_timer>(core->socket->executor())) {
        timer->expires_after(limit);
        timer->async_wait([core = core, fired = fired](boost::system::error_code ec) {
            // A cancelled wait arrives here with an error code and must not count as a time-out.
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

asio::awaitable<tsr::Result<std::shared_ptr<TranslateSocket>>> open_socket(
    WsEndpoint e, std::string access, std::string subprotocol, TranslateConnectOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto core = std::make_shared<Core>(make_websocket_client(ex, std::move(e)));
    core->now = options.now;
    HandshakeGuard guard(core, options.handshake_limit);
    // When the timer has fired, it has also shut the transport, so the error at hand is only a
    // consequence; the time-out text replaces it.
    auto failed = [&](const std::string& error) -> std::string {
        if (*guard.fired) return std::string(kHandshakeTimedOut);
        return error;
    };

    // A connect that succeeded while the timer fired counts as failed too. The empty string passed
    // in that case is never shown, because failed() then returns the time-out text.
    if (auto connected = co_await core->socket->connect(); !connected || *guard.fired)
        co_return std::unexpected(failed(connected ? std::string() : connected.error()));
    // The callback holds the core weakly: the core owns the socket, so a strong reference stored
    // in the socket would keep both alive forever. It calls now(), which is why that is set
    // earlier.
    core->socket->on_control([weak = std::weak_ptr(core)](WebSocketControl kind, std::string_view payload) {
        auto c = weak.lock();
        if (!c) return;
        if (kind == WebSocketControl::Pong) c->pongs.push(ws::Pong{std::string(payload), c->now()});
        if (kind == WebSocketControl::Close) c->deliver_close();
    });
    WebSocketOptions upgrade;
    upgrade.headers = {{"Authorization", "Bearer " + access}, {"Sec-WebSocket-Protocol", subprotocol}};
    upgrade.read_message_max = kMaxServiceMessage;
    upgrade.write_buffer_bytes = kSocketBufferBytes;
    auto upgraded = co_await core->socket->upgrade(std::move(upgrade));
    // Checked before the upgrade's own error, which after a time-out would be misreported as a
    // refusal or a network failure.
    if (*guard.fired) co_return std::unexpected(std::string(kHandshakeTimedOut));
    if (!upgraded) {
        if (upgraded.error().status == 401) co_return std::unexpected(std::string("AUTH_EXPIRED"));
        co_return std::unexpected(upgrade_refused(upgraded.error()));
    }
    const std::vector<std::string>& answered = upgraded->protocols;
    if (!protocol_confirmed(answered, subprotocol)) co_return std::unexpected(std::string(kProtocolNotConfirmed));
    // front() relies on protocol_confirmed having accepted exactly one value.
    core->protocol = answered.front();
    // Must be set before the guard goes out of scope, or its destructor would shut the connection
    // just opened.
    guard.done = true;
    asio::co_spawn(ex, read_loop(core), asio::detached);
    asio::co_spawn(ex, write_loop(core), asio::detached);
    co_return std::make_shared<OwnedSocket>(core);
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// The service must answer with exactly one known protocol that was also offered. With
// "tessarin.audio.v3, tessarin.audio.v2" offered and v2 answered, the first piece differs, the
// second matches once its leading blank is trimmed, and the result is true. The comparison is
// case-sensitive.
bool protocol_confirmed(const std::vector<std::string>& answered, std::string_view offered) {
    if (answered.size() != 1) return false;
    const std::string& value = answered.front();
    for (unsigned char c : value)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
    if (value.size() != 17 || (value != kAudioProtocolV2 && value != kAudioProtocolV3)) return false;
    while (!offered.empty()) {
        const std::size_t comma = offered.find(',');
        // Without a comma, substr takes the whole rest, so the last piece is compared before the
        // loop breaks.
        if (trim_blanks(offered.substr(0, comma)) == value) return true;
        if (comma == std::string_view::npos) break;
        offered.remove_prefix(comma + 1);
    }
    return false;
}

asio::awaitable<SendResult> send_all_within(TranslateSocket& socket, std::vector<WsOutgoing> messages,
                                            SessionDuration limit) {
    // The messages share this one deadline: with a limit of 5 s and a first send of 2 s, the
    // second gets at most 3 s. An empty list returns Sent.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto& m : messages) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= SessionDuration::zero()) co_return SendResult{SendStatus::TimedOut, {}};
        SendResult r = co_await socket.send_with_deadline(std::move(m), left);
        if (r.status != SendStatus::Sent) co_return r;
    }
    co_return SendResult{};
}

// Both checks run before any connection is made, so a malformed address or token fails without
// network traffic.
asio::awaitable<tsr::Result<std::shared_ptr<TranslateSocket>>> connect_translation_socket(
    std::string url, std::string access_token, std::string subprotocol, TranslateConnectOptions options) {
    auto e = parse_ws_url(url);
    if (!e) {
        // Not the address itself: it may carry the session's parameters.
        std::fprintf(stderr, "[translate] the service's address is not a ws:// or wss:// URL\n");
        co_return std::unexpected(std::string("WS 地址无效：翻译服务地址无效，请稍后重试。"));
    }
    // The description never carries the token itself.
    if (!header_value_allowed(access_token))
        co_return std::unexpected(std::string("Authorization header 无效：令牌含有不允许的控制字符"));
    co_return co_await open_socket(std::move(*e), std::move(access_token), std::move(subprotocol), std::move(options));
}

}  // namespace tsr
