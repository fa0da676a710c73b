/*
 * Keeps one translation channel connected to the service. run_channel_connection drives
 * ChannelTask::run, which loops through waiting out any backoff, connecting, running the
 * connection and deciding how to reconnect. While connected, run_connected reads service messages
 * and a separately spawned run_uplink sends pings and captured items through ItemSender. The two
 * sides share the socket, a readiness queue, a waiting counter and the retry deadline cell, and
 * the uplink reports its end through a queue. Readiness must arrive before items are taken, and a
 * change on the stop receiver ends the channel at nearly every wait.
 */
#include "client/translator/channel_connection.hpp"

#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/auth/refresh.hpp"
#include "client/translator/opus_uplink.hpp"
#include "common/error_code.hpp"
#include "common/overloaded.hpp"
#include "common/result.hpp"
#include "common/select.hpp"
#include "common/text.hpp"
#include "common/wait_clock.hpp"

namespace tsr {

namespace asio = boost::asio;

namespace {

// Upper bound on the speech bytes handed to the player from one frame. It is even, so cutting to
// it keeps whole 16-bit samples: 720,000 of them.
constexpr std::size_t kMaxSpeechBytes = 1'440'000;
constexpr std::string_view kWaitingStatus = "正在等待其他地区的同向翻译结束…";

SessionInstant now() { return std::chrono::steady_clock::now(); }

// Fills the slot of a wait that is switched off in a first_of race. A year is long enough for it
// to lose against the timed wake-up in run_uplink.
asio::awaitable<void> never() { co_await sleep_for(std::chrono::hours(24 * 365)); }

// The wait `make` gives when `on`, otherwise one that never ends.
template <class F>
asio::awaitable<void> either(bool on, F make) {
    // `make` is called only when `on` holds, so a lambda that dereferences something optional,
    // such as in.items in run_uplink, is not run when that pointer is null.
    if (on) return make();
    return never();
}

// Drops the result so the wait fits as a plain void branch in first_of. A caller that needs to
// know what changed has to inspect the receiver afterwards.
template <class T>
asio::awaitable<void> changed(WatchReceiver<T>& rx) {
    (void)co_await rx.changed();
}

// Eight bytes, most significant first: 1 becomes seven zero bytes and 0x01, and 258 ends in 0x01
// 0x02. run_uplink uses a new counter value for each ping, so a pong can be matched to the ping it
// answers.
std::string ping_payload(std::uint64_t n) {
    std::string p(8, '\0');
    for (int i = 7; i >= 0; --i, n >>= 8) p[i] = static_cast<char>(n & 0xFF);
    return p;
}

// Reads from the highest byte down, so the bytes 02 01 followed by six zeros give 258. There is no
// bounds check: at least eight bytes must exist from `at`, which speech_frame ensures with its
// length test.
std::int64_t read_le64(std::string_view b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return static_cast<std::int64_t>(v);
}

// Tells run what follows a finished connection: Continue goes on to the reconnect decision,
// Stopped returns quietly, and Fatal ends the whole session before returning.
enum class ConnectionResult { Continue, Stopped, Fatal };

// State that outlives a single connection. `retry`, `ready_once` and the tokens inside `in` carry
// over from one attempt to the next, while everything else is rebuilt per attempt. `in` is a
// reference, so its owner must outlive the task.
struct ChannelTask {
    ChannelInputs& in;
    std::string key;
    ChannelRetryState retry;
    // Set at the first Ready event and not cleared afterwards. From then on failed connects are
    // reported as events, and stale input is discarded on reconnects that did not follow an idle
    // one.
    bool ready_once = false;

    const TranslationEventTarget& target() const { return in.events.target; }
    void error(std::string_view message) { emit_error_event(target(), in.source, message); }
    void end_session() {
        if (in.events.end_session) in.events.end_session->end_session_queue();
    }
    // A change signal with no newer value behind it also counts as a stop. Otherwise the current
    // value is returned and marked as seen, so repeated calls keep answering true after a stop,
    // while later changed(in.stop) waits react only to something new.
    bool stop_now() {
        if (in.stop.has_changed() && !in.stop.has_newer()) return true;
        return in.stop.borrow_and_update();
    }
    // Without a discard callback nothing is dropped and the count is 0. The log line appears only
    // when something was actually removed.
    std::uint64_t discard(std::string_view when) {
        if (!in.discard_queued_capture) return 0;
        const std::uint64_t n = in.discard_queued_capture();
        if (n > 0)
            std::fprintf(stderr, "[%s] dropped %llu %s\n", in.source.c_str(), static_cast<unsigned long long>(n),
                         std::string(when).c_str());
        return n;
    }

    asio::awaitable<tsr::Result<std::shared_ptr<TranslateSocket>>> connect_with_renewal() {
        auto first = co_await connect_translation_socket(in.url, in.tokens.access, in.subprotocol, in.connect);
        // Only a signed-out error with a renew callback at hand leads to a second try. Every other
        // result, success included, goes straight back to run.
        if (first || !is_signed_out(first.error()) || !in.renew) co_return first;
        auto renewed = co_await in.renew(in.tokens);
        // The new tokens replace the stored ones before the second connect, so later attempts of
        // this channel start with them too. There is just one renewal per call; a second refusal
        // is returned to run.
        in.tokens = TSR_CO_TRY(renewed);
        co_return co_await connect_translation_socket(in.url, in.tokens.access, in.subprotocol, in.connect);
    }

    // Checks one binary frame and passes its speech to the player. False means the frame was
    // malformed and end.disconnect_reason is set; the caller then closes the connection, which
    // leads to a reconnect.
    bool speech_frame(const std::string& data, AttemptEnd& end) {
        // A frame is two 8-byte numbers followed by 16-bit samples, so 18 bytes is the smallest
        // that carries sound: 16 of header and one sample. An odd length would split a sample.
        if (data.size() < 18 || data.size() % 2 != 0) {
            end.disconnect_reason = "invalid audio frame length";
            return false;
        }
        const std::int64_t seq = read_le64(data, 0);
        const std::int64_t index = read_le64(data, 8);
        // Sequence numbers start at 1 and an index of -1 is refused. Since seq is positive here,
        // its conversion to unsigned below keeps its value.
        if (seq < 1 || index == -1) {
            end.disconnect_reason = "invalid audio frame identity";
            return false;
        }
        reset_backoff_unless_requested(retry.backoff);
        if (in.player) {
            std::string_view speech = std::string_view(data).substr(16);
            speech = speech.substr(0, speech.size() & ~std::size_t{1});
            // Over the limit, the oldest part goes and the newest is kept: a payload of 1,440,004
            // bytes loses its first 4 bytes, which is two samples.
            if (speech.size() > kMaxSpeechBytes) speech = speech.substr(speech.size() - kMaxSpeechBytes);
            send_player_command(*in.player, player::AudioChunk{decode_speech_samples(speech),
                                                               static_cast<std::uint64_t>(seq),
                                                               static_cast<std::uint64_t>(index)});
        }
        return true;
    }

    // Runs one open socket until stop, an uplink outcome or a message ends it, then tears it down
    // in a fixed order. What went wrong is left in `end` for the reconnect decision; the return
    // value says only whether to go on.
    asio::awaitable<ConnectionResult> run_connected(std::shared_ptr<TranslateSocket> socket, bool idle_reconnect,
                                                    AttemptEnd& end) {
        auto ex = co_await asio::this_coro::executor;
        if (in.trace) in.trace("audio_uplink_protocol", socket->protocol());
        auto readiness = std::make_shared<AsyncQueue<Unit>>();
        // The "cable" source always drops what queued up before the connection. Other sources keep
        // it on the first connection and after an idle reconnect, so speech captured while
        // connecting still reaches the service.
        const bool discards = in.source == "cable" || (ready_once && !idle_reconnect);
        if (discards) discard("stale audio/control chunks after connect");
        {
            // A socket that opened cancels any startup error an earlier failed attempt recorded
            // for this source.
            std::lock_guard lock(in.startup_errors->mu);
            in.startup_errors->by_source.erase(in.source);
        }
        WatchSender<std::uint64_t> waiting(0);
        // Starts from the deadline already in `retry` and is updated on each rate limit, so
        // ItemSender::held sees a new hold without touching ChannelTask.
        auto retry_cell = std::make_shared<RetryDeadlineCell>(retry.backoff.deadline);
        std::uint64_t waiting_count = 0;
        auto partials = std::make_unique<SubtitlePartialTracker>(in.events);
        bool waiting_shown = false, close_gracefully = false, stopped = false, fatal = false, given = false;
        bool peer_closed = false;

        auto uplink_done = std::make_shared<AsyncQueue<UplinkOutcome>>();
        auto cancel = std::make_shared<asio::cancellation_signal>();
        // The lambda captures nothing and takes its data as parameters, because parameters are
        // kept in the coroutine frame while captures would die with the temporary lambda. The
        // completion handler holds `cancel`, which keeps the signal alive as long as the uplink
        // may still use its slot.
        asio::co_spawn(
            ex,
            [](UplinkInputs u, std::shared_ptr<AsyncQueue<UplinkOutcome>> done) -> asio::awaitable<void> {
                done->push(co_await run_uplink(std::move(u)));
            }(UplinkInputs{in.source, socket, readiness, waiting.subscribe(), retry_cell, in.items, in.turns,
                           in.player, in.events.target, in.trace, in.durations},
              uplink_done),
            asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));

        const ServiceChannel service{in.source, partials.get(), in.player, in.turns, in.trace};
        auto& messages = socket->messages();
        for (;;) {
            // stop_now marked the earlier value as seen before connecting, so any change here is
            // new and is taken as a stop without reading the value. It is tested first, ahead of
            // pending uplink outcomes and messages.
            if (in.stop.has_changed()) {
                close_gracefully = stopped = true;
                break;
            }
            // Tested before the messages, so steady incoming traffic cannot hide that the uplink
            // has ended. A ready queue that yields nothing is treated as a ping timeout.
            if (uplink_done->ready()) {
                const UplinkOutcome o = uplink_done->try_pop().value_or(UplinkOutcome{UplinkEnd::PingTimeout, {}});
                // Failed voice detection and a lost audio source are fatal, as a reconnect would
                // not bring either back. The other outcomes leave `fatal` unset, so run goes on to
                // reconnect. After a failed send or a missed pong no close frame is attempted.
                switch (o.end) {
                    case UplinkEnd::VoiceDetectionFailed:
                        error(with_code(ErrorCode::CableCaptureFailed, "语音检测失败，请重新开始翻译。"));
                        close_gracefully = fatal = true;
                        break;
                    case UplinkEnd::SourceDisconnected:
                        error(with_code(ErrorCode::GameAudioCaptureFailed, "所选音频来源已断开，请重新选择后开始翻译。"));
                        close_gracefully = fatal = true;
                        break;
                    case UplinkEnd::SendFailed: error(with_code(ErrorCode::SendFailed, o.text)); break;
                    case UplinkEnd::PingTimeout: end.disconnect_reason = "websocket ping timeout"; break;
                    case UplinkEnd::ReadinessTimeout:
                        end.disconnect_reason = "translation readiness timeout";
                        close_gracefully = true;
                        break;
                }
                break;
            }
            if (messages.ready()) {
                auto m = messages.try_pop();
                // A ready queue with nothing to pop means the stream is over, as opposed to a
                // Closed message, which carries the peer's close frame.
                if (!m) {
                    end.disconnect_reason = "websocket stream ended";
                    break;
                }
                bool leave = false;
                if (auto* text = std::get_if<ws::Text>(&*m)) {
                    const ServiceEventOutcome o = dispatch_server_text(service, text->data);
                    switch (o.kind) {
                        case ServiceEventKind::Ready:
                            // Only the first Ready counts. A repeat would otherwise discard live
                            // audio and announce the connection again.
                            if (!given) {
                                given = true;
                                // Whatever queued while the service held the
                                // channel is as stale as what came before it;
                                // gone before the uplink may take any of it.
                                if (discards) discard("stale audio/control chunks after connect");
                                readiness->push(Unit{});
                                set_channel_connected(*in.channel_states, key, true);
                                emit_connection_restored(target(), in.source);
                                ready_once = true;
                                // Reset here and not when the socket opens, so a service that
                                // accepts connections but does not become ready is not counted as
                                // a success.
                                retry.attempt_count = 0;
                            }
                            break;
                        case ServiceEventKind::Waiting:
                            // Each Waiting event before readiness publishes a new count, and
                            // run_uplink answers by restarting its readiness limit. The status
                            // text is shown once per connection, however many such events arrive.
                            if (!given) {
                                waiting.publish(++waiting_count);
                                if (!waiting_shown) {
                                    waiting_shown = true;
                                    emit_status_event(target(), true, "connecting", kWaitingStatus);
                                }
                            }
                            break;
                        case ServiceEventKind::Nothing: break;
                        case ServiceEventKind::TurnActivity: reset_backoff_unless_requested(retry.backoff); break;
                        case ServiceEventKind::IdleTimeout: end.idle_timeout_seen = true; break;
                        // The connection stays open. The deadline goes both into `retry`, where
                        // the reconnect loop waits for it, and into the cell, where the uplink
                        // starts dropping audio until it passes.
                        case ServiceEventKind::RateLimited:
                            end.rate_limited = true;
                            arm_backoff(retry.backoff, now(), in.durations.service_second * static_cast<std::int64_t>(o.delay_secs),
                                        in.durations);
                            retry_cell->publish(retry.backoff.deadline);
                            break;
                        case ServiceEventKind::Terminal:
                            close_gracefully = fatal = leave = true;
                            break;
                        // Leaves without being fatal, so the result is Continue and run connects
                        // again.
                        case ServiceEventKind::Reroute: close_gracefully = leave = true; break;
                    }
                } else if (auto* binary = std::get_if<ws::Binary>(&*m)) {
                    if (!speech_frame(binary->data, end)) close_gracefully = leave = true;
                } else if (auto* closed = std::get_if<ws::Closed>(&*m)) {
                    end.close = closed->frame;
                    peer_closed = leave = true;
                } else if (auto* failed = std::get_if<ws::ReadFailed>(&*m)) {
                    end.disconnect_reason = failed->description;
                    leave = true;
                }
                if (leave) break;
                continue;
            }
            // Which branch won does not matter: every wake-up goes back to the top, where the
            // order of the checks decides what is handled first.
            co_await first_of(changed(in.stop), uplink_done->wait_ready(), messages.wait_ready());
        }

        // The uplink is told to stop first because it sends on the same socket that is about to
        // carry the close frame and be shut.
        cancel->emit(asio::cancellation_type::terminal);
        partials.reset();  // a live partial's retraction goes out now
        set_channel_connected(*in.channel_states, key, false);
        if (close_gracefully) (void)co_await socket->send_with_deadline(WsOutgoing::close(), in.durations.close_limit);
        if (peer_closed) {
            // The peer's close has decided; its closing handshake may finish
            // for a while, so the service sees the answer rather than a reset.
            const SessionInstant until = now() + in.durations.close_limit;
            // Messages that still arrive are thrown away. The wait ends when the queue closes,
            // when the close limit is reached or when a stop arrives.
            while (!messages.closed() && now() < until) {
                while (messages.try_pop()) {
                }
                auto r = co_await first_of(changed(in.stop), messages.wait_ready(), sleep_until(until));
                if (r.index() == 0) {
                    stopped = true;
                    break;
                }
            }
        }
        socket->shut();
        readiness->close();
        // Stopped wins over Fatal, so run does not end the session for a channel that was already
        // told to stop.
        if (stopped) co_return ConnectionResult::Stopped;
        if (fatal) co_return ConnectionResult::Fatal;
        co_return ConnectionResult::Continue;
    }

    // The channel's outer loop: one pass is one connection attempt. It returns on stop, on a fatal
    // connection, on a revoked login or on a replaced session; any other failure leads to another
    // pass.
    asio::awaitable<void> run() {
        for (;;) {
            if (stop_now()) co_return;
            // Read and cleared together, so the flag affects just the attempt that follows it.
            const bool idle_reconnect = std::exchange(retry.idle_reconnect_pending, false);
            // A rate limit can outlast the connection that received it, so its remaining time is
            // waited out before connecting again.
            if (retry.backoff.deadline && *retry.backoff.deadline > now()) {
                auto r = co_await first_of(changed(in.stop), sleep_until(*retry.backoff.deadline));
                if (r.index() == 0) co_return;
            }
            retry.backoff.requested.reset();
            AttemptEnd end;

            if (stop_now()) co_return;
            // Racing against stop lets the channel quit during a slow connect or token renewal.
            auto c = co_await first_of(changed(in.stop), connect_with_renewal());
            if (c.index() == 0) co_return;
            auto connected = std::get<1>(std::move(c));
            if (!connected) {
                if (is_signed_out(connected.error())) {
                    error("SESSION_REVOKED");
                    end_session();
                    co_return;
                }
                // What queued up during the failed attempt is dropped, so it is not sent as old
                // speech once a later attempt succeeds.
                discard("queued audio/control chunks after failed connect");
                {
                    std::lock_guard lock(in.startup_errors->mu);
                    in.startup_errors->by_source[in.source] = connected.error();
                }
                // Before the first readiness the failure is only recorded for
                // collect_startup_errors. Later ones are reported as events straight away.
                if (ready_once) error("CONNECT_FAILED");
            } else {
                const auto result = co_await run_connected(std::move(*connected), idle_reconnect, end);
                if (result == ConnectionResult::Stopped) co_return;
                if (result == ConnectionResult::Fatal) {
                    end_session();
                    co_return;
                }
            }

            const ReconnectPrelude pre = reconnect_prelude(in.source, end, retry);
            for (const auto& e : pre.errors) error(e);
            if (pre.session_replaced) {
                end_session();
                co_return;
            }
            if (pre.renew_token) {
                // Calling stop_now here marks a pending stop as seen, yet the check after the
                // renewal still catches it, because stop_now returns the current value and not
                // merely the news of a change.
                publish_channel_status(target(), stop_now(), *in.channel_states, "登录状态续期中…");
                // The initial error sends a channel without a renew callback down the failure path
                // below, where it keeps its old tokens.
                tsr::Result<Tokens> renewed = std::unexpected(std::string("no renewal"));
                // Not raced against stop, unlike the connect, so a stop takes effect once the
                // renewal has finished.
                if (in.renew) renewed = co_await in.renew(in.tokens);
                if (stop_now()) co_return;
                if (!renewed && is_signed_out(renewed.error())) {
                    error("SESSION_REVOKED");
                    end_session();
                    co_return;
                }
                // A renewal that failed for any reason other than being signed out is not final:
                // the old tokens stay and the loop goes on.
                if (!renewed) {
                    publish_channel_status(target(), false, *in.channel_states, "网络波动，正在重试登录状态续期…");
                } else {
                    in.tokens = std::move(*renewed);
                    retry.attempt_count = 0;
                    publish_channel_status(target(), false, *in.channel_states, "登录状态已续期，正在重新连接…");
                }
            }
            // Also reached after a renewal, with attempt_count back at 0 if it succeeded. A zero
            // delay starts the next attempt at once.
            const ReconnectDelay next = reconnect_delay(in.source, end, retry, now(), in.durations);
            for (const auto& e : next.errors) error(e);
            if (in.log)
                for (const auto& line : next.log) in.log(line.tag, line.message);
            if (next.delay > SessionDuration::zero()) {
                auto r = co_await first_of(changed(in.stop), sleep_for(next.delay));
                if (r.index() == 0) co_return;
            }
        }
    }
};


constexpr std::string_view kSendFailedText = "音频发送失败，请重新开始翻译";

// Two numbers overflow a sum only when they have the same sign, so the sign of b picks the end to
// clamp to: INT64_MAX plus 1 stays INT64_MAX.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// A plain substring match. It depends on the message being written without a space after the
// colon, so a change in JSON formatting would make sent commits look like turns without audio.
bool is_commit_text(const UplinkMessage& m) {
    return m.kind == UplinkMessage::Kind::Text && m.data.find(R"("type":"client.ptt_commit")") != std::string::npos;
}

// The item side of the uplink: raw frames, or Opus segments.
struct ItemSender {
    UplinkInputs& in;
    OpusUplink opus;
    // Set while the rest of a held turn is being thrown away. It can outlast the hold itself, so
    // the service does not receive the tail of a turn whose start was dropped.
    bool discarding = false;
    std::int64_t audio_write_max_ms = 0;
    SessionInstant last_timing_log = now();

    ItemSender(UplinkInputs& inputs, bool uses_opus) : in(inputs), opus(uses_opus) {
        if (in.items) in.items->set_uses_opus_segments(uses_opus);
    }

    bool uses_opus() const { return opus.uses_opus_segments(); }
    // True while a rate-limit deadline lies in the future. No cell, no deadline or a passed one
    // all mean that audio may flow.
    bool held() const {
        const auto deadline = in.retry_deadline ? in.retry_deadline->current() : std::nullopt;
        return deadline && *deadline > now();
    }
    void trace(std::string_view tag, std::string_view text) const {
        if (in.trace) in.trace(tag, text);
    }
    void finish_turn(std::uint64_t seq) const {
        if (!in.tracker) return;
        in.tracker->finish_turn(seq);
        in.tracker->raise_latest_finished(seq);
    }
    // "no_audio" for the tracker's current turn, or always without a tracker.
    void no_audio_event(std::uint64_t seq) const {
        if (!in.tracker || seq == in.tracker->generation()) emit_ptt_event(in.target, "no_audio");
    }

    // Writes messages an item's bookkeeping produced; `text` on failure.
    asio::awaitable<std::optional<UplinkOutcome>> write(const OpusUplink::Messages& messages, std::string_view text) {
        if (messages.empty()) co_return std::nullopt;
        const SendResult r = co_await send_all_within(*in.socket, outgoing(messages), in.durations.send_limit);
        if (r.status != SendStatus::Sent) co_return UplinkOutcome{UplinkEnd::SendFailed, std::string(text)};
        co_return std::nullopt;
    }

    static std::vector<WsOutgoing> outgoing(const OpusUplink::Messages& messages) {
        std::vector<WsOutgoing> out;
        out.reserve(messages.size());
        for (const auto& m : messages)
            out.push_back(m.kind == UplinkMessage::Kind::Text ? WsOutgoing::text(m.data) : WsOutgoing::binary(m.data));
        return out;
    }

    // Whether the item goes on (possibly replaced by a clear); `drop_segment`
    // asks the caller to abort the Opus segment of a held turn.
    bool admit(UplinkItem& item, bool& drop_segment) {
        // Two ways to honour a hold. A continuous stream gives up the whole turn under way,
        // because no key release marks its end; otherwise audio is dropped item by item while the
        // other items still pass.
        const bool teammate_like = in.name == "cable" || (in.items && in.items->continuous_microphone());
        const bool is_audio = std::holds_alternative<uplink::Audio>(item);
        if (teammate_like) {
            if (std::holds_alternative<uplink::Clear>(item)) {
                discarding = false;
                return true;
            }
            // The first held audio item becomes a Clear, and what follows is dropped up to the
            // commit. Audio, Audio, Commit during a hold sends one Clear and nothing else; the
            // next Audio goes out if the hold is over by then.
            if (held() && !discarding && is_audio) {
                discarding = true;
                in.items->count_dropped_audio();
                item = uplink::Clear{};
                return true;
            }
            if (discarding) {
                // The commit that closes a dropped turn is swallowed with it, since its audio was
                // not sent in full. Discarding ends here, so the next turn starts fresh.
                if (std::holds_alternative<uplink::Commit>(item) || std::holds_alternative<uplink::PttCommit>(item)) {
                    discarding = false;
                    return false;
                }
                if (is_audio) in.items->count_dropped_audio();
                return !is_audio && !std::holds_alternative<uplink::TurnTiming>(item);
            }
            return true;
        }
        if (is_audio && held()) {
            in.items->count_dropped_audio();
            // An Opus segment missing some of its audio cannot go on, so the caller aborts it. Raw
            // frames need no such step.
            drop_segment = uses_opus();
            return false;
        }
        return true;
    }

    // Entry point for each item taken from the queue. admit may drop it or swap it for a Clear, so
    // it has to run before any test of the item's type.
    asio::awaitable<std::optional<UplinkOutcome>> handle(UplinkItem item) {
        bool drop_segment = false;
        if (!admit(item, drop_segment)) {
            if (!drop_segment) co_return std::nullopt;
            auto cleared = opus.abort_segment();
            opus.discard_turn_audio();
            co_return co_await write(cleared, kSendFailedText);
        }
        if (std::holds_alternative<uplink::VoiceDetectionFailed>(item))
            co_return UplinkOutcome{UplinkEnd::VoiceDetectionFailed, {}};
        if (std::holds_alternative<uplink::CaptureFailed>(item))
            co_return UplinkOutcome{UplinkEnd::SourceDisconnected, {}};
        // The announcements do not consume the item; it still goes through send below.
        if (auto* started = std::get_if<uplink::SpeechStarted>(&item)) {
            if (in.tracker) in.tracker->raise_latest_spoken(started->client_turn_seq);
            if (in.player) send_player_command(*in.player, player::NewSeq{started->client_turn_seq});
            emit_ptt_event(in.target, "down", started->client_turn_seq);
        }
        if (auto* none = std::get_if<uplink::NoAudio>(&item)) {
            // OpusUplink may have state or messages for the turn that now comes to nothing, so it
            // handles the item before the turn is marked finished.
            if (uses_opus()) {
                auto step = opus.handle(item, in.tracker.get(), captured_or_now(), now());
                if (!step) co_return UplinkOutcome{UplinkEnd::SendFailed, "音频状态异常，请重新开始翻译"};
                if (auto end = co_await write(*step, kSendFailedText)) co_return end;
            }
            trace("ptt_no_audio", "local_rms_gate=true commit_sent=false");
            if (in.tracker) {
                finish_turn(none->client_turn_seq);
                no_audio_event(none->client_turn_seq);
            } else {
                emit_ptt_event(in.target, "no_audio");
            }
            co_return std::nullopt;
        }
        co_return co_await send(std::move(item));
    }

    SessionInstant captured_or_now() const {
        const auto at = in.items ? in.items->last_captured_at() : std::nullopt;
        return at.value_or(now());
    }

    // The Opus packets waiting past their deadline.
    asio::awaitable<std::optional<UplinkOutcome>> flush() {
        auto messages = opus.flush_pending_frames();
        if (messages.empty()) co_return std::nullopt;
        const SendResult r = co_await send_all_within(*in.socket, outgoing(messages), in.durations.send_limit);
        if (r.status == SendStatus::TimedOut) co_return UplinkOutcome{UplinkEnd::SendFailed, "音频发送超时"};
        if (r.status == SendStatus::Failed) co_return UplinkOutcome{UplinkEnd::SendFailed, r.error};
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<UplinkOutcome>> send(UplinkItem item) {
        const auto* commit = std::get_if<uplink::PttCommit>(&item);
        const std::optional<std::uint64_t> seq = commit ? std::optional(commit->client_turn_seq) : std::nullopt;
        // The "up" event is skipped once a newer turn has begun, so a late commit cannot show the
        // newer turn as released.
        if (seq && in.tracker && in.tracker->latest_spoken_generation() == *seq) emit_ptt_event(in.target, "up", seq);
        // Taken before the Opus step, so write_ms covers encoding as well as the socket write.
        const SessionInstant start = now();
        const std::optional<std::int64_t> commit_queue =
            seq && in.tracker ? in.tracker->commit_queue_ms(*seq, start) : std::nullopt;
        auto step = opus.handle(item, in.tracker.get(), captured_or_now(), start);
        if (!step) {
            trace("audio_uplink_error", step.error());
            co_return UplinkOutcome{UplinkEnd::SendFailed, "音频处理失败，请重新开始翻译"};
        }
        // The commit has to be the last message of the step to count. When OpusUplink produces
        // none for a commit, the turn had no audio to send, and the Sent branch reports that.
        const bool commit_sent = seq && !step->empty() && is_commit_text(step->back());
        const SendResult r = co_await send_all_within(*in.socket, outgoing(*step), in.durations.send_limit);
        const std::int64_t write_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count();
        const bool is_audio = std::holds_alternative<uplink::Audio>(item);
        if (is_audio) audio_write_max_ms = std::max(audio_write_max_ms, write_ms);
        timing_log(seq, commit_queue, write_ms, is_audio, r.status);
        switch (r.status) {
            case SendStatus::Sent:
                if (seq) {
                    if (commit_sent) {
                        trace("ptt_commit_sent", "ok");
                    } else if (uses_opus()) {
                        no_audio_event(*seq);
                        if (in.tracker) in.tracker->finish_turn(*seq);
                    }
                    if (in.tracker) in.tracker->raise_latest_finished(*seq);
                }
                co_return std::nullopt;
            case SendStatus::TimedOut:
                // A commit that times out finishes its turn and reports an error either way. With
                // Opus it also ends the uplink, while raw frames go on. A timeout on any other
                // item ends the uplink.
                if (seq) {
                    finish_turn(*seq);
                    trace("ptt_commit_timeout", "timeout_seconds=5");
                    emit_error_event(in.target, in.name, "PTT_COMMIT_TIMEOUT");
                    if (uses_opus()) co_return UplinkOutcome{UplinkEnd::SendFailed, "音频提交超时，请重新开始翻译"};
                    // The frame goes out late; the raw protocol carries on.
                    co_return std::nullopt;
                }
                co_return UplinkOutcome{UplinkEnd::SendFailed, "send timeout"};
            case SendStatus::Failed:
                if (seq) finish_turn(*seq);
                co_return UplinkOutcome{UplinkEnd::SendFailed, r.error};
        }
        co_return std::nullopt;
    }

    void timing_log(std::optional<std::uint64_t> seq, std::optional<std::int64_t> commit_queue, std::int64_t write_ms,
                    bool is_audio, SendStatus status) {
        const auto [queue_ms, pending_ms] = in.items ? in.items->queue_waits() : std::pair<std::uint64_t, std::uint64_t>{};
        const std::uint64_t largest =
            std::max({queue_ms, pending_ms, static_cast<std::uint64_t>(std::max<std::int64_t>(audio_write_max_ms, 0))});
        // Logs each failed audio write and each commit. Otherwise it needs a wait of 250 ms or
        // more and five seconds since the last line: a 300 ms write two seconds after a log stays
        // silent, but its maximum is kept for the next one.
        if (!((is_audio && status != SendStatus::Sent) || seq ||
              (largest >= 250 && now() - last_timing_log >= std::chrono::seconds(5))))
            return;
        const char* text = status == SendStatus::Sent ? "flushed" : status == SendStatus::TimedOut ? "timeout" : "failed";
        // For a commit that queued for 40 ms and took 12 ms to write, this is 52. Without a queue
        // time it stays empty.
        const std::optional<std::int64_t> release_to_end =
            commit_queue ? std::optional(saturating_add(*commit_queue, write_ms)) : std::nullopt;
        trace("ws_send_timing",
              "pipeline=" + in.name + " client_turn_seq=" +
                  optional_number_text(seq ? std::optional<std::int64_t>(static_cast<std::int64_t>(*seq)) : std::nullopt) +
                  " audio_queue_max_ms=" + std::to_string(queue_ms) + " replay_queue_max_ms=" +
                  std::to_string(pending_ms) + " audio_write_max_ms=" + std::to_string(audio_write_max_ms) +
                  " commit_queue_ms=" + optional_number_text(commit_queue) + " write_ms=" + std::to_string(write_ms) +
                  " release_to_write_end_ms=" + optional_number_text(release_to_end) + " status=" + text);
        // The maxima cover the span since the last logged line, so they are cleared only when a
        // line is written.
        audio_write_max_ms = 0;
        if (in.items) in.items->reset_queue_waits();
        last_timing_log = now();
    }
};

}  // namespace

// Copies the errors under the lock. If no source recorded one, a general "system" entry is
// returned, so the result has at least one entry.
std::vector<std::pair<std::string, std::string>> collect_startup_errors(StartupErrors& errors) {
    std::lock_guard lock(errors.mu);
    if (errors.by_source.empty()) return {{"system", "STARTUP_CONNECT_FAILED"}};
    return {errors.by_source.begin(), errors.by_source.end()};
}

// Little-endian 16-bit samples, assembled byte by byte so the host's byte order does not matter:
// 01 FF gives 0xFF01, which is -255. A trailing odd byte is ignored.
std::vector<std::int16_t> decode_speech_samples(std::string_view bytes) {
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                           (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return out;
}

// Every source other than "cable" shares the key "me" in the channel states.
std::string channel_key(std::string_view source) { return source == "cable" ? "cable" : "me"; }

// Runs until something ends the connection, and returns the reason. Each pass does at most one
// piece of work and starts over, so readiness, pongs and pings are looked at again before the next
// item is sent.
asio::awaitable<UplinkOutcome> run_uplink(UplinkInputs in) {
    const SessionDurations& d = in.durations;
    auto& pongs = in.socket->pongs();
    struct Pending {
        std::string payload;
        SessionInstant deadline;
    };
    std::uint64_t counter = 0;
    std::optional<Pending> pending;
    // The first ping is due at once, and pings run even before readiness, so a dead connection
    // shows up while the service is still making the channel wait.
    SessionInstant next_ping = now();
    bool ready = false;
    SessionInstant ready_deadline = now() + d.readiness_limit;
    ItemSender uplink(in, in.socket->protocol() == kAudioProtocolV3);
    for (;;) {
        const SessionInstant t = now();
        if (!ready) {
            if (in.readiness->ready()) {
                // A ready queue without a value has been closed, so readiness can no longer come.
                if (!in.readiness->try_pop()) co_return UplinkOutcome{UplinkEnd::ReadinessTimeout, {}};
                ready = true;
                continue;
            }
            if (in.waiting.has_changed()) {
                if (!in.waiting.has_newer()) co_return UplinkOutcome{UplinkEnd::ReadinessTimeout, {}};
                in.waiting.borrow_and_update();
                // Each waiting notice grants a full new limit, so a channel can stay queued for as
                // long as the service keeps reporting.
                ready_deadline = t + d.readiness_limit;
                continue;
            }
            if (t >= ready_deadline) co_return UplinkOutcome{UplinkEnd::ReadinessTimeout, {}};
        }
        if (pending && pongs.ready()) {
            auto pong = pongs.try_pop();
            if (!pong) co_return UplinkOutcome{UplinkEnd::PingTimeout, {}};
            // A pong for another payload is dropped, and the current ping stays pending with its
            // deadline unchanged.
            if (pong->payload == pending->payload) {
                // Compares the arrival time, not the time of reading. A pong that came in time
                // still counts if a long send kept this loop busy past the deadline, which is why
                // pongs are read before the expiry check below.
                if (pong->at > pending->deadline) co_return UplinkOutcome{UplinkEnd::PingTimeout, {}};
                pending.reset();
                next_ping = now() + d.ping_interval;
            }
            continue;
        }
        if (pending && t >= pending->deadline) co_return UplinkOutcome{UplinkEnd::PingTimeout, {}};
        if (!pending && t >= next_ping) {
            std::string payload = ping_payload(++counter);
            const SendResult r = co_await in.socket->send_with_deadline(WsOutgoing::ping(payload), d.send_limit);
            if (r.status == SendStatus::TimedOut) co_return UplinkOutcome{UplinkEnd::SendFailed, "ping send timeout"};
            if (r.status == SendStatus::Failed) co_return UplinkOutcome{UplinkEnd::SendFailed, r.error};
            pending = Pending{std::move(payload), now() + d.pong_limit};
            continue;
        }
        // Overdue Opus packets go out before new items are taken, which keeps the audio in order.
        const std::optional<SessionInstant> flush_at = ready ? uplink.opus.flush_deadline() : std::nullopt;
        if (flush_at && t >= *flush_at) {
            if (auto end = co_await uplink.flush()) co_return *end;
            continue;
        }
        if (ready && in.items && in.items->item_ready()) {
            auto item = in.items->take_item();
            if (!item) continue;
            std::optional<UplinkOutcome> end = co_await uplink.handle(std::move(*item));
            if (end) co_return *end;
            continue;
        }
        // Sleeps until the nearest deadline that applies: the pong or next ping, the readiness
        // limit, or the Opus flush. A deadline left out here would be noticed only when something
        // else woke the loop.
        SessionInstant wake = pending ? pending->deadline : next_ping;
        if (!ready) wake = std::min(wake, ready_deadline);
        if (flush_at) wake = std::min(wake, *flush_at);
        // g++ 12 mishandles coroutine temporaries made by ?: inside co_await.
        co_await first_of(sleep_until(wake), either(!ready, [&] { return in.readiness->wait_ready(); }),
                          either(!ready, [&] { return changed(in.waiting); }),
                          either(pending.has_value(), [&] { return pongs.wait_ready(); }),
                          either(ready && in.items, [&] { return in.items->wait_item(); }));
    }
}

asio::awaitable<void> run_channel_connection(ChannelInputs in) {
    // The task refers to `in`, which lives in this coroutine's frame until run has finished. That
    // is why the call is awaited here and not returned.
    ChannelTask task{in, channel_key(in.source), {}, false};
    co_await task.run();
}

}  // namespace tsr
