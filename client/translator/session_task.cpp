/*
 * Runs a translation session as a loop of passes. A pass loads its configuration, opens the
 * captures and the speech output, spawns a task for each channel it starts, waits for a first
 * connection and then watches the status until something ends it. The steps pass their results on
 * through PassPlan; an empty PassExit lets the next step run, and a SessionOutcome stops the pass.
 * A Restart outcome carries a new policy into another pass, while other outcomes end the session.
 * Whatever a pass opens is owned by PassParts, so an early return releases it too.
 */
#include "client/translator/session_task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <list>

#include "client/subtitle_filter/subtitle_filter.hpp"
#include "client/translator/start_checks.hpp"
#include "client/translator/translate_url.hpp"
#include "common/error_code.hpp"
#include "common/result.hpp"
#include "common/select.hpp"
#include "platform/secure_random.hpp"

namespace tsr {

namespace {

namespace asio = boost::asio;

// The pass's channel tasks: each runs on the pass's executor with a
// cancellation signal of its own. Dropping the set cancels what still runs.
class ChannelTaskSet {
  public:
    explicit ChannelTaskSet(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    ChannelTaskSet(const ChannelTaskSet&) = delete;
    ChannelTaskSet& operator=(const ChannelTaskSet&) = delete;
    ~ChannelTaskSet() { abort_all(); }

    // The signal is owned twice: by the list, so that abort_all can reach it, and by the
    // completion handler, so that its slot outlives the task even after the list has been cleared.
    // The count is raised before co_spawn, so a started task is already counted.
    void spawn(asio::awaitable<void> task) {
        auto signal = std::make_shared<asio::cancellation_signal>();
        signals_.push_back(signal);
        running_->publish_if([](int& n) {
            ++n;
            return true;
        });
        asio::co_spawn(executor_, std::move(task),
                       asio::bind_cancellation_slot(signal->slot(), [running = running_, signal](std::exception_ptr) {
                           // Runs whether the task returned or threw; the exception is dropped and
                           // only the count changes. The counter is captured by value because the
                           // destructor aborts without waiting, so the set may be gone by now.
                           running->publish_if([](int& n) {
                               --n;
                               return true;
                           });
                       }));
    }
    // Finished tasks stay in the list until abort_all, so this tells whether a task was spawned,
    // not whether one is still running.
    bool empty() const { return signals_.empty(); }

    // Runs on the pass's executor, as every member does.
    void abort_all() {
        // This only requests cancellation; the tasks unwind later, each lowering the count as it
        // completes.
        for (auto& s : signals_) s->emit(asio::cancellation_type::terminal);
        signals_.clear();
    }
    // Aborts every task and waits until all have unwound.
    asio::awaitable<void> abort_and_join() {
        // Subscribes before aborting, so that no drop of the count is missed. The count is read
        // before each wait, so a set with nothing running returns at once.
        auto rx = running_->subscribe();
        abort_all();
        while (rx.borrow_and_update() > 0) co_await rx.changed();
    }

  private:
    asio::any_io_executor executor_;
    std::list<std::shared_ptr<asio::cancellation_signal>> signals_;
    std::shared_ptr<WatchSender<int>> running_ = std::make_shared<WatchSender<int>>(0);
};

// What a pass opens, released in reverse order of the members: channel
// tasks first, then the replay, history and push-to-talk pollers, then the
// captures (teammates' first), then the speech output.
struct PassParts {
    explicit PassParts(asio::any_io_executor ex) : tasks(std::move(ex)) {}
    std::optional<SpeechOutput> speech;
    std::vector<platform::audio::StreamPtr> captures;
    KeyPollerHandle ptt, history, replay;
    ChannelTaskSet tasks;
};

// Error events of the capture and the speech output, to the session's target.
class TargetEvents final : public ErrorEventSink {
  public:
    explicit TargetEvents(TranslationEventTarget target) : target_(std::move(target)) {}
    void emit_error_event(std::string_view source, std::string_view message,
                          std::optional<std::uint64_t> client_turn_seq) override {
        tsr::emit_error_event(target_, source, message, client_turn_seq);
    }

  private:
    TranslationEventTarget target_;
};

// Runs job through the blocking runner and brings back its value. The outer Result says whether
// the runner carried out the job; when the job returns a Result itself, callers have to check both
// layers, as in !opened and then !*opened.
template <class F>
auto on_blocking(const Blocking& blocking, F job)
    -> asio::awaitable<tsr::Result<std::invoke_result_t<F>>> {
    using R = std::invoke_result_t<F>;
    std::optional<R> out;
    // The job and its result are captured by reference from this coroutine's frame, so blocking
    // must not complete before the job has finished.
    auto done = co_await blocking([&out, &job] { out.emplace(job()); });
    TSR_CO_CHECK(done);
    co_return std::move(*out);
}

// An unset hook is skipped, and a failure to run one is ignored, so hiding a window cannot change
// how a pass ends.
asio::awaitable<void> run_hook(const Blocking& blocking, const std::function<void()>& hook) {
    if (hook) (void)co_await blocking(hook);
}

// The policy stays at its default, since run_translation_session reads it only from a Restart
// outcome.
SessionOutcome failed(std::string message, std::string source) {
    return SessionOutcome{PassEnd::Failed, {}, std::move(message), std::move(source)};
}

// Stores value unless readiness is already 2, the final state set when the session ends. If
// another thread stores 2 after the load, the exchange fails and reloads current as 2, which ends
// the loop without overwriting it.
void store_readiness(std::atomic<int>& readiness, int value) {
    int current = readiness.load();
    while (current != 2 && !readiness.compare_exchange_weak(current, value)) {
    }
}

// Any protocol text other than kAudioProtocolV3 is taken as V2.
Policy policy_of(const UplinkPolicy& p) {
    return Policy{p.revision, p.protocol == kAudioProtocolV3 ? AudioUplinkProtocol::V3 : AudioUplinkProtocol::V2};
}

enum class FirstConnection { Stopped, Connected, TimedOut };

// Returns as soon as one channel is connected, the session is to stop or the limit has passed.
// Each turn of the loop reads the current state before waiting, so a connection made before the
// call is noticed too.
asio::awaitable<FirstConnection> wait_first_connection(WatchReceiver<bool> stop, EndSessionQueue& end,
                                                       const ChannelStates& states,
                                                       std::chrono::milliseconds limit) {
    // Created outside the loop, so the limit covers the whole wait and does not start over with
    // each channel change.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto channels = states.subscribe();
    while (true) {
        // Tested before the channels, so a stop wins over a connection that arrives at the same
        // moment.
        if (stop.borrow_and_update() || end.queue().ready() || end.queue().closed()) co_return FirstConnection::Stopped;
        for (const auto& entry : channels.borrow_and_update())
            if (entry.second) co_return FirstConnection::Connected;
        // The order of the arguments fixes the indices tested below: 0 is the stop signal and 3
        // the timer. After 1 or 2 the loop goes round and reads the new state at the top.
        auto r = co_await first_of(stop.changed(), end.queue().wait_ready(), channels.changed(),
                                   timer.async_wait(asio::use_awaitable));
        if (r.index() == 3) co_return FirstConnection::TimedOut;
        if (r.index() == 0 && !std::get<0>(r)) co_return FirstConnection::Stopped;  // no sender left
    }
}

// The state of one pass. The end queue, startup errors and speech spans are created anew here, so
// an end request or error from the previous pass cannot affect the one after a restart; what is in
// shared lives on across passes.
struct PassState {
    std::shared_ptr<SessionWorld> world;
    SessionShared shared;
    SessionInputs in;
    Policy policy;
    std::shared_ptr<EndSessionQueue> end = std::make_shared<EndSessionQueue>();
    std::shared_ptr<StartupErrors> startup_errors = std::make_shared<StartupErrors>();
    std::shared_ptr<SpeechSpanMap> speech_spans = std::make_shared<SpeechSpanMap>();
};

// Fills in what both kinds of channel have in common. The microphone step then adds its readings,
// player and turns to the result.
ChannelInputs channel_inputs(const PassState& p, std::string source, std::string url, const Tokens& tokens,
                             const RenewTokens& renew, std::shared_ptr<const SubtitleFilter> filter,
                             std::shared_ptr<CapturePump> pump, std::shared_ptr<PttCommitTracker> tracker = nullptr) {
    const SessionWorld& w = *p.world;
    ChannelInputs c;
    c.source = std::move(source);
    c.url = std::move(url);
    c.subprotocol = std::string(audio_uplink_protocol_text(p.policy.protocol));
    c.tokens = tokens;
    c.renew = renew;
    c.stop = p.shared.stop;
    c.channel_states = p.shared.channel_states;
    c.startup_errors = p.startup_errors;
    c.events = ChannelEventContext{w.target, p.speech_spans, nullptr, p.end, std::move(filter)};
    c.log = w.log;
    c.trace = w.trace;
    // Without an item source, items is null, and the discard function below reports 0 discarded.
    auto items = w.item_source ? w.item_source(pump, tracker) : nullptr;
    c.items = items;
    c.discard_queued_capture = [items]() -> std::uint64_t { return items ? items->discard_queued_capture() : 0; };
    c.durations = w.durations.channels;
    c.connect.handshake_limit = w.durations.channels.handshake_limit;
    return c;
}

// A step that ends the pass says how; an empty one lets the next step run.
using PassExit = std::optional<SessionOutcome>;

// What the pass's steps hand on to those after them.
struct PassPlan {
    explicit PassPlan(const PassState& p)
        : s(p.in.settings),
          mic_source(microphone_source(s)),
          primary(s.cable_enabled ? std::string("cable") : mic_source),
          tokens(p.in.tokens),
          renew(p.world->new_renewal ? p.world->new_renewal() : RenewTokens{}) {}
    // Refers into PassState, which run_session_pass keeps alive for the whole pass. It has to stay
    // ahead of mic_source and primary, which are initialized from it in declaration order.
    const Settings& s;
    const std::string mic_source;
    // The source named in errors that belong to no single channel: the teammates' channel when it
    // is enabled, otherwise the microphone.
    const std::string primary;
    Tokens tokens;
    // Made once per pass and handed to the channels and the status watch alike.
    const RenewTokens renew;
    ClientAudioConfig config;
    std::shared_ptr<const SubtitleFilter> filter;
    SessionClock clock;
    TranslateUrlInputs urls;
    std::shared_ptr<TargetEvents> events;
    std::shared_ptr<CaptureLoss> loss;
    std::shared_ptr<OutputPlayer> player;
    // Set once the push-to-talk poller runs; start_key_pollers passes it to the checks that decide
    // on the history and replay keys.
    bool ptt_running = false;
};

// The voice-detection configuration, with one renewal of a refused token.
asio::awaitable<PassExit> load_audio_config(PassState& p, PassPlan& r) {
    SessionWorld& w = *p.world;
    auto reply = co_await w.fetch_audio_config(r.tokens.access);
    // Only an expired token leads to a renewal, and only once: if the second fetch fails as well,
    // the check below ends the pass.
    if (!reply && has_code(reply.error(), ErrorCode::AuthExpired) && r.renew) {
        auto renewed = co_await r.renew(r.tokens);
        if (!renewed) co_return failed(renewed.error(), r.primary);
        // Kept in the plan, so the streamer check, the channels and the status watch start with
        // the renewed tokens.
        r.tokens = std::move(*renewed);
        reply = co_await w.fetch_audio_config(r.tokens.access);
    }
    if (!reply) co_return failed(reply.error(), r.primary);
    auto config = read_client_audio_config_text(*reply);
    if (!config) co_return failed(config.error(), r.primary);
    if (auto bad = validate_client_audio_config(*config)) co_return failed(*bad, r.primary);
    r.config = *config;
    co_return std::nullopt;
}

// Leaves r.filter null when neither the profanity filter nor a custom word is in use.
PassExit build_pass_filter(PassPlan& r) {
    const Settings& s = r.s;
    const bool custom_words = s.custom_blocked_words_enabled && !s.custom_blocked_words.empty();
    // The length is checked only while custom words are enabled; an overlong stored list does not
    // block a session that ignores it.
    if (s.custom_blocked_words_enabled && s.custom_blocked_words.size() > kMaxBlockedWords)
        return failed("屏蔽词库最多保存 100 条", r.primary);
    if (s.subtitle_profanity_filter_enabled || custom_words) {
        // The two parts are independent. With the profanity filter off and two custom words, the
        // language stays empty and only those two words are passed on.
        std::optional<std::string_view> language;
        if (s.subtitle_profanity_filter_enabled) language = s.communication_language;
        auto built = build_subtitle_filter(language, custom_words ? s.custom_blocked_words : std::vector<std::string>{});
        if (!built) return failed("屏蔽词库无法加载，请减少词条后重试。", r.primary);
        r.filter = std::make_shared<const SubtitleFilter>(std::move(*built));
    }
    return std::nullopt;
}

// The run's id, clock and scene, which every channel's address carries.
asio::awaitable<PassExit> name_the_run(PassState& p, PassPlan& r) {
    SessionWorld& w = *p.world;
    auto run_id = platform::random_uuid_hex();
    if (!run_id) co_return failed(run_id.error(), r.primary);
    // Taken once per pass and copied into each capture pump and the push-to-talk poller, so their
    // times can be compared.
    r.clock = take_session_clock();
    auto scene = validate_scene(p.in.scene_id, r.s.communication_language);
    if (!scene) co_return failed(scene.error(), r.primary);
    co_await run_hook(w.blocking, w.hide_history_window);
    r.urls = TranslateUrlInputs{*scene, *run_id, p.in.video_glossary};
    r.events = std::make_shared<TargetEvents>(w.target);
    // One object shared by both captures; pass_body arms it after the start steps.
    r.loss = std::make_shared<CaptureLoss>(r.events, p.end);
    co_return std::nullopt;
}

asio::awaitable<PassExit> start_teammates_channel(PassState& p, PassParts& parts, PassPlan& r) {
    SessionWorld& w = *p.world;
    const Settings& s = r.s;
    // Stays null when the sound comes from an application. The way of opening, the error prefix
    // and the loss accounting below all depend on it.
    const AudioDevice* device = nullptr;
    if (!p.in.game_audio_source) {
        auto at = find_audio_device_by_name(p.in.input_devices, s.cable_device_name);
        if (!at) co_return failed("CABLE_CAPTURE_FAILED: 找不到队友声音设备", "cable");
        // Points into the inputs held by PassState, so it remains valid across the awaits below.
        device = &p.in.input_devices[*at];
        if (device->audio_role == std::optional<std::string>("receive")) {
            auto checked = co_await on_blocking(w.blocking, [&] {
                return w.validate_receive_endpoint(*device, s.headphone_device_name);
            });
            if (!checked) co_return failed("CABLE_CAPTURE_FAILED: " + checked.error(), "cable");
            if (!*checked) co_return failed("CABLE_CAPTURE_FAILED: " + checked->error(), "cable");
        }
    }
    auto queue = std::make_shared<CaptureQueue>(60);
    p.shared.teammate_sink->attach(queue, true);
    // Created before the capture, so a failure here leaves no stream to close.
    auto segmenter = w.create_segmenter(r.config);
    if (!segmenter) co_return failed(segmenter.error(), "cable");
    tsr::Result<tsr::Result<platform::audio::StreamPtr>> opened;
    if (device) {
        // A teammates' stream that fails (its device or the sound server
        // gone) says so once: the channel itself stays connected and
        // would otherwise look as if it were translating.
        CaptureInputOptions o{device->endpoint_id, queue, true, p.shared.teammate_sink, "cable",
                              CaptureEventContext{r.events, "cable", "CABLE_CAPTURE_FAILED", "队友声音"},
                              w.config.storage_id, nullptr, r.loss};
        opened = co_await on_blocking(w.blocking, [&] { return w.open_capture(o); });
    } else {
        LoopbackFeed feed{queue, true, p.shared.teammate_sink, std::nullopt};
        opened = co_await on_blocking(w.blocking, [&] { return w.open_game_audio(*p.in.game_audio_source, feed); });
    }
    const std::string prefix = device ? "CABLE_CAPTURE_FAILED: " : "GAME_AUDIO_CAPTURE_FAILED: ";
    if (!opened) co_return failed(prefix + opened.error(), "cable");
    if (!*opened) co_return failed(prefix + opened->error(), "cable");
    // The application's capture ends the session itself when it fails; it
    // only counts as a capture that still delivers.
    if (!device) r.loss->opened();
    // Handed over at once, so that a failure to build the address below still releases the stream.
    parts.captures.push_back(std::move(**opened));
    auto url = build_cable_url(w.config, s, r.urls);
    if (!url) co_return failed("STARTUP_CONNECT_FAILED: " + url.error(), "cable");
    auto pump = std::make_shared<CapturePump>(queue, r.clock, std::move(*segmenter), false);
    // Spawned last, after every step that can fail, so this function leaves no running task behind
    // when it reports a failure.
    parts.tasks.spawn(w.run_channel(channel_inputs(p, "cable", std::move(*url), r.tokens, r.renew, r.filter, pump)));
    co_return std::nullopt;
}

// A microphone that cannot be used is reported; the teammates' channel goes on.
PassExit drop_microphone(PassState& p, PassParts& parts, const PassPlan& r, const std::string& error) {
    remove_microphone_channel(*p.shared.channel_states);
    emit_error_event(p.world->target, r.mic_source, "MIC_CAPTURE_FAILED: " + error);
    // The error has already been emitted, so with no other channel to carry on the pass ends with
    // a default outcome rather than with failed(), which would report it again.
    if (parts.tasks.empty()) return SessionOutcome{};
    return std::nullopt;
}

// The translated speech's output; only one that plays into the game is
// needed for the pass to go on.
asio::awaitable<PassExit> open_pass_speech(PassState& p, PassParts& parts, PassPlan& r) {
    SessionWorld& w = *p.world;
    const Settings& s = r.s;
    SpeechOutputSettings o{s.tts_output_to_game, s.headphone_device_name};
    auto speech = co_await on_blocking(w.blocking, [&] { return w.open_speech_output(o, r.events, p.end); });
    std::optional<std::string> error;
    if (!speech) error = speech.error();
    else if (!*speech) error = speech->error();
    // Speech meant for the game ends the pass when it cannot be opened. Otherwise the error is
    // only reported and r.player stays null, which also keeps the replay key from being started.
    if (error && s.tts_output_to_game) co_return failed("TTS_OUTPUT_FAILED: " + *error, r.mic_source);
    if (error) emit_error_event(w.target, r.mic_source, "TTS_OUTPUT_FAILED: " + *error);
    else {
        r.player = (*speech)->player;
        parts.speech = std::move(**speech);
    }
    co_return std::nullopt;
}

// The sink, queue, tracker and stats must be the ones the microphone step uses for its capture and
// channel, because the poller works on that same stream. On failure the pass ends, unlike for the
// history and replay keys.
PassExit start_ptt_poller(PassState& p, PassParts& parts, PassPlan& r, std::shared_ptr<CaptureSink> sink,
                          std::shared_ptr<CaptureQueue> queue, std::shared_ptr<PttCommitTracker> tracker,
                          std::shared_ptr<CaptureStats> stats) {
    SessionWorld& w = *p.world;
    PttPollerInputs in;
    in.keyboard = w.keyboard;
    in.log = w.log;
    in.tick = w.durations.key_poll_tick;
    in.key_capture = w.key_capture;
    in.keys = ptt_keys(r.s);
    in.sink = std::move(sink);
    in.queue = std::move(queue);
    in.evict_oldest = false;
    in.tracker = std::move(tracker);
    in.stats = std::move(stats);
    in.target = w.target;
    in.clock = r.clock;
    in.rms_threshold = w.config.me_local_rms_threshold;
    auto poller = spawn_ptt_poller(std::move(in));
    if (!poller) return failed("PTT_HOTKEY_FAILED: " + poller.error(), r.mic_source);
    parts.ptt = std::move(*poller);
    r.ptt_running = true;
    return std::nullopt;
}

asio::awaitable<PassExit> start_microphone_channel(PassState& p, PassParts& parts, PassPlan& r) {
    SessionWorld& w = *p.world;
    const Settings& s = r.s;
    auto mic = check_microphone_selection(p.in.input_devices, s);
    if (!mic) co_return drop_microphone(p, parts, r, mic.error());
    // Chooses between two ways of working. Dual subtitles cut the speech with a segmenter and need
    // no key, while the other mode uses a gated pump, the push-to-talk poller and its turn
    // tracker.
    const bool dual = s.streamer_dual_subtitle_enabled;
    auto queue = std::make_shared<CaptureQueue>(200);
    std::shared_ptr<CapturePump> pump;
    if (dual) {
        auto segmenter = w.create_segmenter(r.config);
        if (!segmenter) co_return failed(segmenter.error(), r.mic_source);
        pump = std::make_shared<CapturePump>(queue, r.clock, std::move(*segmenter), true, p.speech_spans);
    } else {
        pump = std::make_shared<CapturePump>(queue, r.clock);
        // The cast comes before the multiplication, so the product is formed in 64 bits: a
        // me_min_voiced_ms of 250 gives 8000.
        pump->configure_me_gate(std::chrono::milliseconds(300), std::uint64_t(r.config.me_min_voiced_ms) * 32,
                                w.config.me_local_rms_threshold);
    }
    auto tracker = std::make_shared<PttCommitTracker>();
    if (!s.foreign_streamer && !s.streamer_mode && s.tts_enabled)
        if (auto end = co_await open_pass_speech(p, parts, r)) co_return end;
    // Without a sink from outside, one is made for this pass alone.
    auto sink = p.shared.microphone_sink ? p.shared.microphone_sink : std::make_shared<CaptureSink>(false);
    sink->attach(queue, dual);
    auto stats = std::make_shared<CaptureStats>();
    // The stats go to the capture here and to the push-to-talk poller below, so both use the same
    // object.
    CaptureInputOptions o{mic->endpoint_id, queue, dual, sink, "me",
                          CaptureEventContext{r.events, r.mic_source}, w.config.storage_id, stats, r.loss};
    auto opened = co_await on_blocking(w.blocking, [&] { return w.open_capture(o); });
    std::optional<std::string> error;
    if (!opened) error = opened.error();
    else if (!*opened) error = opened->error();
    if (error) co_return drop_microphone(p, parts, r, *error);
    parts.captures.push_back(std::move(**opened));
    // Started only once the microphone is open, so a dropped microphone leaves no key being
    // watched.
    if (!dual)
        if (auto end = start_ptt_poller(p, parts, r, sink, queue, tracker, stats)) co_return end;
    auto url = build_me_url(w.config, s, r.urls);
    if (!url) co_return failed("STARTUP_CONNECT_FAILED: " + url.error(), r.mic_source);
    auto readings = w.create_readings(s.communication_language, r.mic_source);
    if (!readings) co_return failed(readings.error(), r.mic_source);
    ChannelInputs c = channel_inputs(p, r.mic_source, std::move(*url), r.tokens, r.renew, r.filter, pump,
                                     dual ? nullptr : tracker);
    c.events.readings = *readings;
    // Null when speech is switched off or its output could not be opened.
    c.player = r.player;
    if (!dual) c.turns = tracker;
    parts.tasks.spawn(w.run_channel(std::move(c)));
    co_return std::nullopt;
}

// The history and replay keys; one that cannot be watched is reported and
// the pass goes on without it.
void start_key_pollers(PassState& p, PassParts& parts, const PassPlan& r) {
    SessionWorld& w = *p.world;
    const Settings& s = r.s;
    if (auto history = history_key_enabled(s, r.ptt_running); history.start) {
        HistoryPollerInputs in;
        in.keyboard = w.keyboard;
        in.log = w.log;
        in.tick = w.durations.key_poll_tick;
        in.key_capture = w.key_capture;
        in.key = history.key;
        in.readiness = p.shared.readiness;
        in.target = w.target;
        if (w.toggle_history_window)
            in.toggle = [toggle = w.toggle_history_window, settings = s, readiness = p.shared.readiness] {
                return toggle(settings, readiness);
            };
        in.panel_ready = w.history_panel_ready;
        auto poller = spawn_history_key_poller(std::move(in));
        if (poller) parts.history = std::move(*poller);
        else emit_error_event(w.target, "system", "HISTORY_HOTKEY_FAILED: " + poller.error());
    }
    // Replaying needs a player, so the key is not watched when the pass has no speech output.
    if (auto replay = tts_replay_key_enabled(s, r.ptt_running); r.player && replay.start) {
        ReplayPollerInputs in;
        in.keyboard = w.keyboard;
        in.log = w.log;
        in.tick = w.durations.key_poll_tick;
        in.key_capture = w.key_capture;
        in.key = replay.key;
        in.player = r.player;
        auto poller = spawn_tts_replay_poller(std::move(in));
        if (poller) parts.replay = std::move(*poller);
        else emit_error_event(w.target, r.mic_source, "TTS_REPLAY_HOTKEY_FAILED: " + poller.error());
    }
}

// The overlay is shown once a channel has connected; a pass that no channel
// joins in time ends with what the channels ran into.
asio::awaitable<PassExit> show_when_connected(PassState& p, const PassPlan& r) {
    SessionWorld& w = *p.world;
    switch (co_await wait_first_connection(p.shared.stop, *p.end, *p.shared.channel_states,
                                           w.durations.first_connection_limit)) {
        case FirstConnection::Stopped: co_return SessionOutcome{};
        case FirstConnection::TimedOut:
            // Startup errors are held back until the limit has passed, so a pass in which some
            // channel does connect does not report them here.
            for (const auto& [source, message] : collect_startup_errors(*p.startup_errors))
                emit_error_event(w.target, source, message);
            co_return SessionOutcome{};
        case FirstConnection::Connected: break;
    }
    // Both hooks are optional and run in this order; a failure in either ends the pass although a
    // channel is already connected.
    if (w.begin_translation) {
        auto begun = co_await on_blocking(w.blocking, [&] { return w.begin_translation(); });
        if (!begun) co_return failed("OVERLAY_WINDOW_FAILED: " + begun.error(), "system");
        if (!*begun) co_return failed("OVERLAY_WINDOW_FAILED: " + begun->error(), "system");
    }
    if (w.present_overlay) {
        auto shown = co_await on_blocking(w.blocking, [&] { return w.present_overlay(r.s); });
        if (!shown) co_return failed("OVERLAY_WINDOW_FAILED: " + shown.error(), "system");
        if (!*shown) co_return failed("OVERLAY_WINDOW_FAILED: " + shown->error(), "system");
    }
    co_return std::nullopt;
}

// Watches the session until it ends, or until a new uplink policy restarts the pass.
asio::awaitable<SessionOutcome> watch_until_end(PassState& p, const PassPlan& r) {
    SessionWorld& w = *p.world;
    StatusWatchInputs watch;
    watch.target = w.target;
    watch.stop = p.shared.stop;
    watch.channel_states = p.shared.channel_states;
    watch.end_session = p.end;
    watch.running_since = p.shared.running_since;
    watch.readiness = p.shared.readiness;
    watch.tokens = r.tokens;
    watch.fetch_policy = w.fetch_policy;
    watch.renew = r.renew;
    // A reply that cannot be parsed yields no policy instead of an error. The protocol travels as
    // text here and is turned back by policy_of when a restart follows.
    watch.read_policy = [](std::string_view reply) -> std::optional<UplinkPolicy> {
        auto read = parse_audio_uplink_policy_text(reply);
        if (!read) return std::nullopt;
        return UplinkPolicy{read->revision, std::string(audio_uplink_protocol_text(read->protocol))};
    };
    watch.policy = UplinkPolicy{p.policy.revision, std::string(audio_uplink_protocol_text(p.policy.protocol))};
    watch.durations = w.durations.channels;
    auto next = co_await w.watch_status(std::move(watch));
    // No new policy means that the session itself is over.
    if (!next) co_return SessionOutcome{};
    co_return SessionOutcome{PassEnd::Restart, policy_of(*next), {}, {}};
}

// The order matters. The configuration comes first because it may renew the tokens that the
// streamer check then uses, and the filter and addresses must exist before a channel is started.
asio::awaitable<SessionOutcome> pass_body(PassState& p, PassParts& parts) {
    SessionWorld& w = *p.world;
    PassPlan r(p);
    const Settings& s = r.s;
    if (auto end = co_await load_audio_config(p, r)) co_return std::move(*end);
    if (auto allowed = co_await w.ensure_streamer(r.tokens.access, s.streamer_dual_subtitle_enabled); !allowed)
        co_return failed(allowed.error(), r.primary);
    if (auto end = build_pass_filter(r)) co_return std::move(*end);
    if (auto end = co_await name_the_run(p, r)) co_return std::move(*end);
    if (s.cable_enabled)
        if (auto end = co_await start_teammates_channel(p, parts, r)) co_return std::move(*end);
    const bool mic_enabled = s.me_enabled || s.streamer_mode;
    if (mic_enabled)
        if (auto end = co_await start_microphone_channel(p, parts, r)) co_return std::move(*end);
    // Checked only without a microphone; when one is enabled, its own step decides what happens if
    // it cannot be used.
    if (!mic_enabled && parts.tasks.empty()) co_return failed("NO_TRANSLATION_CHANNEL", "system");
    // Armed only now, when this pass will open no further captures.
    r.loss->arm();
    // Comes after the microphone step, which sets the ptt_running and player values that the key
    // checks read.
    start_key_pollers(p, parts, r);
    if (auto end = co_await show_when_connected(p, r)) co_return std::move(*end);
    co_return co_await watch_until_end(p, r);
}

}  // namespace

// False means not connected yet. The microphone is entered as "me" even when its events carry
// "me_anchor", and with no channel enabled the map is empty.
ChannelMap initial_channel_map(const Settings& s) {
    ChannelMap map;
    if (s.cable_enabled) map["cable"] = false;
    if (s.me_enabled || s.streamer_mode) map["me"] = false;
    return map;
}

std::string microphone_source(const Settings& s) {
    return s.streamer_mode || s.foreign_streamer ? "me_anchor" : "me";
}

SessionClock take_session_clock() {
    SessionClock c;
    // The two clocks are read back to back, because any delay between the readings would shift
    // every time derived from the pair.
    c.instant = std::chrono::steady_clock::now();
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A system clock set before 1970 gives 0 instead of a negative time.
    c.unix_ms = ms > 0 ? ms : 0;
    return c;
}

asio::awaitable<SessionOutcome> run_session_pass(std::shared_ptr<SessionWorld> world, SessionShared shared,
                                                 SessionInputs inputs, Policy policy) {
    PassState p{world, std::move(shared), std::move(inputs), policy};
    // Declared after p, so it is destroyed first: the tasks, pollers and captures are released
    // while the state they were built from still exists.
    PassParts parts(co_await asio::this_coro::executor);
    SessionOutcome outcome = co_await pass_body(p, parts);
    store_readiness(*p.shared.readiness, 0);
    co_await run_hook(world->blocking, world->hide_overlay);
    co_await run_hook(world->blocking, world->hide_history_window);
    // Waits for the channels to unwind before returning; otherwise, after a restart, an old
    // channel could still change the shared channel states that the next pass has just reset. When
    // the pass is cancelled by an exception this is skipped, and the destructor only aborts.
    co_await parts.tasks.abort_and_join();
    co_return outcome;
}

asio::awaitable<void> run_translation_session(std::shared_ptr<SessionWorld> world, SessionShared shared,
                                              SessionInputs inputs) {
    emit_status_event(world->target, true, "connecting", "正在连接翻译服务…");
    std::optional<SessionOutcome> error;
    Policy policy = shared.initial_policy;
    bool cancelled = false;
    try {
        while (true) {
            // Checked before each pass, so a stop that arrives during a restart does not open the
            // devices again.
            if (shared.stop.borrow_and_update()) break;
            // Back to not connected; a true left over from the last pass would make
            // wait_first_connection succeed at once.
            replace_channel_states(*shared.channel_states, initial_channel_map(inputs.settings));
            {
                // The inner block releases the mutex before the co_await further down.
                std::lock_guard lock(shared.running_since->mu);
                shared.running_since->at.reset();
            }
            if (world->trace)
                world->trace("audio_uplink_policy", "revision=" + std::to_string(policy.revision) +
                                                        " protocol=" +
                                                        std::string(audio_uplink_protocol_text(policy.protocol)));
            // The shared state and inputs are passed as copies, because a restart needs them
            // again.
            SessionOutcome outcome = co_await run_session_pass(world, shared, inputs, policy);
            if (outcome.end == PassEnd::Restart) {
                policy = outcome.policy;
                continue;
            }
            // Kept until the loop is left, so it is emitted once, before the closing status.
            if (outcome.end == PassEnd::Failed) error = std::move(outcome);
            break;
        }
    } catch (const boost::system::system_error&) {
        // Cancelled after the stop wait ran out: the pass's parts have been
        // released on the way out; what is left must not wait any more.
        cancelled = true;
    }
    if (error) emit_error_event(world->target, error->source, error->message);
    shared.session_alive->store(false);
    // From here on readiness is final, since store_readiness does not replace a 2.
    shared.readiness->store(2);
    if (cancelled) {
        // A cancelled coroutine should not await again, so the hooks run on a thread of their own.
        // It holds world by value, because this coroutine may have finished before they do.
        std::thread([world] {
            if (world->hide_overlay) world->hide_overlay();
            if (world->hide_history_window) world->hide_history_window();
        }).detach();
    } else {
        co_await run_hook(world->blocking, world->hide_overlay);
        co_await run_hook(world->blocking, world->hide_history_window);
    }
    // Tells a requested stop from a session that ended by itself, which decides both the status
    // text and whether the main window is shown.
    const bool stopped = shared.stop.borrow_and_update();
    emit_status_event(world->target, false, stopped ? "stopped" : "idle", "翻译已停止");
    // A session that ended by itself took the caption with it: the main
    // window, put out of the way for the caption, says why.
    if (!stopped && world->show_main_window) world->show_main_window();
}

}  // namespace tsr
