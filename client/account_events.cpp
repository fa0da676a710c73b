/*
 * Keeps a WebSocket to the account event service open, passes its events to the "main" page, and
 * connects again after a wait when the connection fails. spawn_account_events starts
 * run_account_events on its own strand; each round loads the tokens and lets connect_and_pump open
 * a socket and hand it to run_connection, while read_socket reads beside it. The stop flag and the
 * subscription reach these coroutines through watch channels. stop_account_events publishes the
 * stop and blocks until the coroutine has ended.
 */
#include "client/account_events.hpp"

#include <atomic>
#include <future>
#include <optional>
#include <random>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/auth/account_rules.hpp"
#include "client/diagnostics.hpp"
#include "client/websocket_client.hpp"
#include "client/ws_url.hpp"
#include "common/select.hpp"
#include "common/text.hpp"
#include "platform/secure_random.hpp"

namespace tsr {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr std::size_t kMaxIncomingMessage = 262'144;
inline constexpr auto kConnectLimit = 10s;
inline constexpr auto kSendLimit = 5s;
inline constexpr auto kTickInterval = 20s;
// Checked only on ticks, which send nothing themselves, so a silent connection is given up roughly
// 60 to 80 seconds after its last frame.
inline constexpr auto kSilenceLimit = 60s;

// Shared by the owner's state and the coroutine's completion handler, so it stays alive until the
// coroutine has ended even after the owner lets go of it.
class AccountEventsTask {
  public:
    explicit AccountEventsTask(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    WatchSender<bool> stop{false};
    asio::cancellation_signal abort;
    std::promise<void> ended;
    // Must stay declared after the promise: members are initialised in order, and the future is
    // taken from it.
    std::shared_future<void> ended_future = ended.get_future().share();
    // Atomic because the owner may read it from another thread while the strand sets it.
    std::atomic<bool> finished{false};
};

namespace {

// Ended stops the whole task; Lost and AuthRejected lead to another attempt, the latter after a
// look at the token.
enum class ConnectionEnd { Ended, Lost, AuthRejected };

void emit_connected(const AccountEventsInputs& in, bool connected) {
    if (in.emit) in.emit("main", "account:event", json{{"type", "account.connection"}, {"connected", connected}});
}

void forward_account_event(const AccountEventsInputs& in, std::string_view text) {
    if (auto event = account_event_to_forward(text); event && in.emit) in.emit("main", "account:event", *event);
}

using Socket = std::shared_ptr<WebSocketClient>;

// Closes the socket once `limit` has passed on the clock unless disarmed
// first, which fails whatever is under way on it.
class Watchdog {
  public:
    Watchdog(Socket socket, const WaitClock& clock, WaitClock::duration limit)
        : timer_(std::make_shared<asio::steady_timer>(socket->executor())), fired_(std::make_shared<bool>(false)) {
        // The limit is in the wait clock's time, while the asio timer runs in real time, hence the
        // conversion.
        timer_->expires_after(clock.real_duration(limit));
        // Captures the socket and the flag by shared pointer, not this, because the handler can
        // run after the Watchdog has been destroyed.
        timer_->async_wait([socket, fired = fired_](boost::system::error_code ec) {
            // The cancel in the destructor arrives here as an error, so a disarmed watchdog leaves
            // the socket open.
            if (ec) return;
            *fired = true;
            socket->shut();
        });
    }
    ~Watchdog() { timer_->cancel(); }
    bool fired() const { return *fired_; }

  private:
    std::shared_ptr<asio::steady_timer> timer_;
    std::shared_ptr<bool> fired_;
};

// Closes the socket when the connection's scope is left in any way, so the
// reader ends too.
struct CloseOnExit {
    Socket socket;
    ~CloseOnExit() { socket->shut(); }
};

// One watchdog spans both the TCP connect and the upgrade, so they share the ten seconds. Its flag
// is tested even after a success, because the timer may have shut the socket just as the step
// completed.
asio::awaitable<bool> open_socket(Socket s, std::string access, const WaitClock& clock) {
    Watchdog dog(s, clock, kConnectLimit);
    if (auto connected = co_await s->connect(); !connected || dog.fired()) co_return false;
    WebSocketOptions upgrade;
    upgrade.headers = {{"Authorization", bearer_header(access)}};
    upgrade.read_message_max = kMaxIncomingMessage;
    auto upgraded = co_await s->upgrade(std::move(upgrade));
    co_return upgraded && !dog.fired();
}

// The text is taken by value, so it lives in the coroutine frame for as long as the write is
// suspended.
asio::awaitable<bool> send_within(Socket s, std::string text, const WaitClock& clock) {
    Watchdog dog(s, clock, kSendLimit);
    auto written = co_await s->write(text, true);
    co_return written && !dog.fired();
}

// An empty end is the channel's starting value and means that the reader is still running.
struct ReadEnd {
    std::optional<ConnectionEnd> end;
};

// Reads until the socket fails or closes; every item refreshes the time of
// the last frame, qualifying messages go to the page.
asio::awaitable<void> read_socket(Socket s, std::shared_ptr<const AccountEventsInputs> inputs,
                                  std::shared_ptr<WaitClock::time_point> last_frame,
                                  std::shared_ptr<WatchSender<ReadEnd>> done) {
    const AccountEventsInputs& in = *inputs;
    for (;;) {
        auto read = co_await s->read();
        if (!read) {
            // A close message that arrived decides, even when the service
            // dropped the connection before the closing handshake ended.
            ConnectionEnd end = ConnectionEnd::Lost;
            const auto reason = s->close_reason();
            // Close code 4001 ends the task for good and 4000 leads to the token check; any other
            // code, or no close message, counts as a lost connection.
            if (reason && reason->code == 4001) end = ConnectionEnd::Ended;
            else if (reason && reason->code == 4000) end = ConnectionEnd::AuthRejected;
            done->publish(ReadEnd{end});
            co_return;
        }
        *last_frame = in.clock->now();
        // A binary message is still forwarded if its bytes are valid UTF-8.
        if (!read->text && !is_valid_utf8(read->data)) continue;
        forward_account_event(in, read->data);
    }
}

asio::awaitable<void> sleep_until_tick(asio::steady_timer& timer, const WaitClock& clock, WaitClock::time_point due) {
    const auto now = clock.now();
    co_await sleep_on(timer, clock, due > now ? due - now : WaitClock::duration::zero());
}

asio::awaitable<ConnectionEnd> run_connection(Socket s, std::shared_ptr<const AccountEventsInputs> inputs,
                                              WatchReceiver<bool>& stop, WatchReceiver<json>& subscription,
                                              std::minstd_rand& pick) {
    // Shutting the socket on every way out makes the detached reader's pending read fail. That
    // reader holds the socket, inputs and channel by shared pointer, so it may finish after this
    // frame is gone.
    CloseOnExit closer{s};
    const AccountEventsInputs& in = *inputs;
    auto ex = co_await asio::this_coro::executor;
    const WaitClock& clock = *in.clock;
    auto last_frame = std::make_shared<WaitClock::time_point>(clock.now());
    s->on_control([last_frame, clock = in.clock](WebSocketControl, std::string_view) {
        // Pings and pongs count as frames; the stream answers a ping itself
        // with a pong carrying the same payload.
        *last_frame = clock->now();
    });

    // The service gets the subscription before the page hears of the connection. Marking the value
    // as seen keeps the loop below from sending it a second time.
    if (!co_await send_within(s, talent_subscription_text(subscription.borrow_and_update()), clock))
        co_return ConnectionEnd::Lost;
    emit_connected(in, true);
    *last_frame = clock.now();

    auto read_done = std::make_shared<WatchSender<ReadEnd>>(ReadEnd{});
    // Subscribed before the reader starts, so an early end cannot be missed.
    WatchReceiver<ReadEnd> read_end = read_done->subscribe();
    // Runs on the same executor, the task's strand, so last_frame is shared without a lock.
    asio::co_spawn(ex, read_socket(s, inputs, last_frame, read_done), asio::detached);

    asio::steady_timer timer(ex);
    // The first tick is due at once and taken here.
    WaitClock::time_point next_tick = clock.now() + kTickInterval;
    for (;;) {
        // Which source is handled: the first to become ready, or one chosen
        // at random among those ready now, so none can starve the others.
        std::vector<std::size_t> ready;
        if (clock.now() >= next_tick) ready.push_back(0);
        if (subscription.has_changed()) ready.push_back(1);
        if (stop.has_changed()) ready.push_back(2);
        if (read_end.has_changed()) ready.push_back(3);
        std::size_t which;
        if (!ready.empty()) {
            which = ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(pick)];
        } else {
            // The order of these four must match the numbers pushed above and the cases below,
            // since the index of the winner is used as the case.
            auto r = co_await first_of(sleep_until_tick(timer, clock, next_tick), subscription.changed(), stop.changed(),
                                       read_end.changed());
            which = r.index();
        }
        switch (which) {
            case 0: {
                const auto now = clock.now();
                if (now - *last_frame > kSilenceLimit) co_return ConnectionEnd::Lost;
                // For a tick due at 20 s but handled at 65 s, next_tick becomes 40 s, then moves
                // on by (25 / 20 + 1) * 20 = 40 s to 80 s.
                next_tick += kTickInterval;
                // Ticks missed while busy are skipped, not made up.
                if (next_tick <= now) next_tick += ((now - next_tick) / kTickInterval + 1) * kTickInterval;
                break;
            }
            case 1: {
                // A gone sender leaves nothing to subscribe to.
                if (!subscription.has_newer()) co_return ConnectionEnd::Ended;
                // Several changes since the last send collapse into the newest one. The value is
                // marked as seen before the send, so a change published during it is picked up on
                // the next turn.
                json current = subscription.borrow_and_update();
                if (!co_await send_within(s, talent_subscription_text(current), clock)) co_return ConnectionEnd::Lost;
                break;
            }
            case 2: {
                // Bounds the closing handshake, so a service that does not answer cannot hold up
                // the stop for longer than the send limit.
                Watchdog dog(s, clock, kSendLimit);
                (void)co_await s->close();
                co_return ConnectionEnd::Ended;
            }
            default: {
                const ReadEnd end = read_end.borrow_and_update();
                if (end.end) co_return *end.end;
                break;
            }
        }
    }
}

// A connected socket, a failure (nullptr) or stopped.
asio::awaitable<std::variant<Socket, std::nullptr_t, std::monostate>> connect_with(WsEndpoint e, std::string access,
                                                                                   WatchReceiver<bool>& stop,
                                                                                   const WaitClock& clock) {
    auto s = make_websocket_client(co_await asio::this_coro::executor, std::move(e));
    // run_account_events has already marked the false value as seen, so a change here means stop,
    // and no connection is begun.
    if (stop.has_changed()) co_return std::monostate{};
    auto r = co_await first_of(open_socket(s, std::move(access), clock), stop.changed());
    if (r.index() == 1) {
        // The stop may have won halfway through connecting, so the socket is shut here.
        s->shut();
        co_return std::monostate{};
    }
    if (!std::get<0>(r)) co_return nullptr;
    co_return s;
}

// Failed means that the connection never opened, Lost that it opened and then broke. Only Lost
// sets the backoff count back to zero.
enum class Attempt { Stopped, Failed, Ended, Lost, AuthRejected };

// One connection attempt and, when it opened, its whole life.
asio::awaitable<Attempt> connect_and_pump(const std::string& url, std::string access,
                                          std::shared_ptr<const AccountEventsInputs> in,
                                          WatchReceiver<bool>& stop, WatchReceiver<json>& subscription,
                                          std::minstd_rand& pick) {
    auto e = parse_ws_url(url);
    // A bad URL or a token that cannot go into a header counts as a failed attempt, so it is tried
    // again after the wait with freshly loaded tokens.
    if (!e || !header_value_allowed(access)) {
        // Nothing to send; only a stop ends the attempt sooner than failing.
        co_return stop.has_changed() ? Attempt::Stopped : Attempt::Failed;
    }
    auto c = co_await connect_with(std::move(*e), std::move(access), stop, *in->clock);
    if (std::holds_alternative<std::monostate>(c)) co_return Attempt::Stopped;
    if (std::holds_alternative<std::nullptr_t>(c)) co_return Attempt::Failed;
    switch (co_await run_connection(std::get<0>(c), in, stop, subscription, pick)) {
        case ConnectionEnd::Ended: co_return Attempt::Ended;
        case ConnectionEnd::AuthRejected: co_return Attempt::AuthRejected;
        case ConnectionEnd::Lost: break;
    }
    co_return Attempt::Lost;
}

// Bytes 1, 2, 3, 4 give the seed 0x01020304. The first byte is widened before the shift, as 128 or
// more shifted by 24 would not fit an int. A failed read is ignored here because the numbers only
// choose between ready sources.
std::minstd_rand seeded_picker(const RandomSource& random) {
    std::array<std::uint8_t, 4> seed{};
    (void)random(seed);
    return std::minstd_rand(static_cast<std::uint32_t>(seed[0]) << 24 | seed[1] << 16 | seed[2] << 8 | seed[3]);
}

// Owns both receivers for the whole task and lends them by reference to each attempt, so what one
// attempt has marked as seen stays seen in the next.
asio::awaitable<void> run_account_events(std::shared_ptr<const AccountEventsInputs> inputs, WatchReceiver<bool> stop,
                                         WatchReceiver<json> subscription) {
    const AccountEventsInputs& in = *inputs;
    const std::string url = account_events_url(in.config.backend_ws_url);
    std::uint32_t attempt = 0;
    asio::steady_timer backoff(co_await asio::this_coro::executor);
    std::minstd_rand pick = seeded_picker(in.random);
    for (;;) {
        if (stop.borrow_and_update()) co_return;
        // Loaded again in each round, so a token renewed in the meantime is used; having none ends
        // the task.
        const LoadedTokens loaded = load_tokens(*in.store);
        if (!loaded.tokens) co_return;
        const std::string access = loaded.tokens->access;

        const Attempt outcome = co_await connect_and_pump(url, access, inputs, stop, subscription, pick);
        // Sent after every attempt, including one that never opened or was stopped.
        emit_connected(in, false);
        switch (outcome) {
            case Attempt::Stopped:
            case Attempt::Ended: co_return;
            case Attempt::Failed: break;
            case Attempt::Lost: attempt = 0; break;
            case Attempt::AuthRejected: {
                // The token is checked and renewed here, but the reconnection
                // still waits its turn: a service that keeps refusing must
                // not be hammered.
                const LoadedTokens now = load_tokens(*in.store);
                // The stored token already differs from the refused one, so it was renewed while
                // the connection ran and the next round can use it without another refresh.
                if (now.tokens && now.tokens->access != access) break;
                TokensResult renewed = co_await refresh_tokens(in.api, in.store);
                // Only a refresh that reports the account as signed out ends the task; after any
                // other failure the loop waits and tries again.
                if (!renewed && is_signed_out(renewed.error())) co_return;
                break;
            }
        }

        // Taken before attempt is raised, so the first wait, and the first one after a lost
        // connection, uses the base for 0.
        const auto base = account_backoff_base(attempt);
        std::array<std::uint8_t, 16> bytes{};
        // The exception leaves the coroutine and reaches the completion handler in
        // spawn_account_events, which logs it and marks the task as finished.
        if (auto ok = in.random(bytes); !ok) throw std::runtime_error("secure random failed: " + ok.error());
        const auto wait = base + account_backoff_jitter(base, bytes);
        ++attempt;
        // Waiting on the stop as well lets the task end in the middle of a backoff.
        auto r = co_await first_of(sleep_on(backoff, *in.clock, wait), stop.changed());
        if (r.index() == 1) co_return;
    }
}

}  // namespace

AccountEventsState initial_talent_subscription() {
    // Asks for no recruits and no cards and, unlike the values published later, has no "people"
    // key.
    return AccountEventsState{
        WatchSender<json>(json{{"type", "talent.subscribe"}, {"recruits", json::array()}, {"cards", false}}), nullptr};
}

// Replaces the whole subscription rather than adding to it. A live connection sends the new value
// at once; otherwise it stays in the channel and is the first message of the next connection.
void build_talent_subscription(AccountEventsState& state, std::vector<std::string> recruits, bool cards,
                               std::vector<std::string> people) {
    state.subscription.publish(json{{"type", "talent.subscribe"},
                                    {"recruits", std::move(recruits)},
                                    {"cards", cards},
                                    {"people", std::move(people)}});
}

// Text that is not valid UTF-8 gets replacement characters, where the default handler would throw.
std::string talent_subscription_text(const json& subscription) {
    // nlohmann's object keeps its keys sorted.
    return subscription.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Strips every trailing slash, so a base ending in two of them still gives a single slash before
// the path.
std::string account_events_url(std::string_view ws_base_url) {
    while (ws_base_url.ends_with('/')) ws_base_url.remove_suffix(1);
    return std::string(ws_base_url) + "/v1/account/events";
}

// The pointer stays set when the coroutine ends by itself, for example after a sign-out, so the
// finished flag has to be checked too.
bool account_events_running(const AccountEventsState& state) { return state.task && !state.task->finished.load(); }

// Returns false and changes nothing while a task is running; one that has ended by itself is
// simply replaced.
bool spawn_account_events(AccountEventsState& state, asio::any_io_executor executor, AccountEventsInputs inputs) {
    if (account_events_running(state)) return false;
    if (!inputs.random) inputs.random = platform::fill_secure_random;
    auto task = std::make_shared<AccountEventsTask>(asio::make_strand(std::move(executor)));
    auto stop = task->stop.subscribe();
    auto subscription = state.subscription.subscribe();
    auto in = std::make_shared<const AccountEventsInputs>(std::move(inputs));
    asio::co_spawn(task->strand, run_account_events(in, std::move(stop), std::move(subscription)),
                   asio::bind_cancellation_slot(
                       task->abort.slot(), asio::bind_executor(task->strand, [task, in](std::exception_ptr e) {
                           // Bound to the strand, so it cannot overlap with the abort that
                           // stop_account_events posts there.
                           if (e) {
                               try {
                                   std::rethrow_exception(e);
                               } catch (const std::exception& ex) {
                                   append_log_line(in->config.storage_id, "account_events_failed", ex.what());
                               } catch (...) {
                               }
                           }
                           // Set before the promise, so whoever wakes on the future already sees
                           // the task as finished.
                           task->finished = true;
                           task->ended.set_value();
                       })));
    state.task = std::move(task);
    return true;
}

// The final wait has no time limit, so another thread must be running the executor; called from
// its only thread, this would never return.
void stop_account_events(AccountEventsState& state, std::chrono::milliseconds grace) {
    // Taking the pointer out of the state makes a second call return at once.
    std::shared_ptr<AccountEventsTask> task = std::move(state.task);
    if (!task) return;
    task->stop.publish(true);
    if (task->ended_future.wait_for(grace) != std::future_status::ready) {
        // A cancellation signal must not be emitted while the coroutine is using its slot, so this
        // goes through the strand. The flag is tested there because the task may have ended in the
        // meantime.
        asio::post(task->strand, [task] {
            if (!task->finished) task->abort.emit(asio::cancellation_type::terminal);
        });
        task->ended_future.wait();
    }
}

}  // namespace tsr
