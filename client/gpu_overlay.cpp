/*
 * Runs the subtitle renderer as a child process and keeps the client's state in step with it.
 * OverlayController decides when to start a renderer and which settings, design and position it
 * gets; a RendererLink stands for one child. Commands go through a bounded queue to a writer
 * thread, while a reader thread turns the child's frames into replies, which wake the caller
 * waiting on that request id, or into events for the host callbacks. The first fault ends a link
 * for good: waiters are released, the child is killed and, outside a shutdown, clean-up must
 * finish before a new renderer may start.
 */
#include "client/gpu_overlay.hpp"

#include <algorithm>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "client/app_state.hpp"
#include "client/auth/credentials.hpp"
#include "client/settings/position.hpp"
#include "client/settings/store.hpp"
#include "common/panic.hpp"
#include "common/result.hpp"
#include "platform/fd_stream.hpp"

namespace tsr {

using namespace std::chrono_literals;

// State that outlives a single renderer, held by the controller and its links together. Each mutex
// guards the fields that follow it; host is filled in by the controller's constructor and is read
// without a lock afterwards.
struct RendererLink::Shared {
    OverlayHost host;
    // Number of links made so far. The newest link has this number as its serial, which is how an
    // old one learns that it was replaced.
    std::atomic<std::uint64_t> link_counter{0};
    mutable std::mutex design_mu;
    std::optional<SubtitleDesign> design;
    mutable std::mutex streamer_mu;
    bool streamer_verified = false;
    std::uint64_t streamer_generation = 0;
    // The controller that owns the links; cleared when it goes.
    std::mutex owner_mu;
    OverlayController* owner = nullptr;
};

namespace {

// Children die with the thread that forked them (parent-death signal), so
// every renderer is forked by one thread that lives as long as the process.
platform::SysResult<platform::Child> spawn_from_keeper(platform::SpawnOptions options) {
    using Job = std::function<void()>;
    // Never freed: the thread outlives statics. A forked copy of the process
    // has no keeper thread and makes its own.
    static std::mutex mu;
    static pid_t owner = 0;
    static BoundedChannel<Job>* jobs = nullptr;
    BoundedChannel<Job>* channel;
    {
        std::lock_guard lock(mu);
        if (!jobs || owner != ::getpid()) {
            jobs = new BoundedChannel<Job>(64);
            owner = ::getpid();
            std::thread([ch = jobs] {
                while (auto job = ch->recv()) (*job)();
            }).detach();
        }
        channel = jobs;
    }
    // std::function needs a copyable callable and a promise can only be moved, so the promise sits
    // behind a shared_ptr. That also keeps it alive until the keeper thread has set the value.
    auto done = std::make_shared<std::promise<platform::SysResult<platform::Child>>>();
    auto result = done->get_future();
    channel->send([done, options = std::move(options)] { done->set_value(platform::spawn(options)); });
    return result.get();
}

// An empty path means failure, with the reason in error.
std::filesystem::path default_renderer_program(std::string& error) {
    auto self = platform::current_executable_path();
    if (!self) {
        error = "无法确定客户端程序路径。";
        return {};
    }
    if (!self->has_parent_path() || self->parent_path().empty()) {
        error = std::string(kNoInstallFolder);
        return {};
    }
    return self->parent_path() / "tessarin-subtitle";
}

// Sends queued commands to the child until the link fails or goes away. It holds the link weakly
// and just for the moment of a check, so this thread does not keep a dropped link, and with it the
// child, alive.
void run_writer(std::weak_ptr<RendererLink> weak, ChannelReceiver<Request> queue, platform::UniqueFd input) {
    platform::FdWriter out(input.get());
    while (true) {
        {
            auto link = weak.lock();
            if (!link || link->failed()) break;
        }
        // The wait is limited so that a failed or dropped link is noticed within about 100 ms even
        // when nothing is queued.
        auto request = queue.recv_for(100ms);
        if (!request) {
            if (queue.closed()) break;
            continue;
        }
        if (auto written = write_subtitle_command(out, *request); !written) {
            if (auto link = weak.lock()) link->fail(std::string(kRendererWriteFailed));
            break;
        }
    }
    queue.reset();
}

// Three outcomes of a read are told apart: an error is a malformed message, an empty optional is
// the end of the output, and a value is an event. This thread handles the events itself, so
// nothing called from handle_event may wait here for a reply.
void run_reader(std::weak_ptr<RendererLink> weak, platform::UniqueFd output) {
    platform::FdReader in(output.get());
    while (true) {
        auto frame = read_subtitle_frame(in);
        auto link = weak.lock();
        if (!link) break;
        if (!frame) {
            link->fail(std::string(kRendererBadMessage));
            break;
        }
        if (!*frame) {
            link->fail(std::string(kRendererExited));
            break;
        }
        link->handle_event(std::move(**frame));
    }
}

}  // namespace

// ---- the link ---------------------------------------------------------------

RendererLink::RendererLink(std::shared_ptr<Shared> shared, std::uint64_t serial, ChannelSender<Request> queue,
                           platform::Child child)
    : shared_(std::move(shared)), serial_(serial), queue_(std::move(queue)), process_(std::move(child)) {}

// The child's own destructor kills and reaps a renderer still running.
RendererLink::~RendererLink() = default;

std::optional<OverlayBounds> RendererLink::last_bounds() const {
    std::lock_guard lock(bounds_mu_);
    return last_bounds_;
}

std::optional<HistoryOverlay> RendererLink::last_history() const {
    std::lock_guard lock(history_mu_);
    return last_history_;
}

pid_t RendererLink::process_id() const {
    std::lock_guard lock(process_mu_);
    return process_ && !process_->status() ? process_->pid() : 0;
}

// Example: the first link has serial 1 and the counter stands at 1; starting a second moves the
// counter to 2, and the first is no longer the newest.
bool RendererLink::is_newest() const { return shared_->link_counter.load() == serial_; }

// fail sets failed_ before it stores the text, so a caller can arrive between the two; the general
// text covers that gap.
std::string RendererLink::fault_message() const {
    std::lock_guard lock(fault_mu_);
    return fault_message_.value_or(std::string(kRendererUnavailable));
}

OverlayResult RendererLink::queue_command(Request request) {
    if (failed()) return std::unexpected(fault_message());
    // Does not wait for room: a full queue means the renderer has stopped keeping up, and the link
    // is failed.
    if (!queue_.try_send(std::move(request))) {
        fail(std::string(kRendererBacklog));
        return std::unexpected(fault_message());
    }
    return {};
}

// Sends a command and blocks until the reply, a fault or the timeout. handle_event fills the slot
// with the same id, and fail fills the slots still open. One missing answer ends the whole link.
OverlayResult RendererLink::send_request(Command command, std::chrono::milliseconds wait) {
    const std::uint64_t id = next_request_id_.fetch_add(1);
    std::future<OverlayResult> reply;
    {
        // The slot is registered before the failed() check in queue_command. A fault that comes
        // earlier is seen by that check, and one that comes later finds the slot in pending_, so
        // the wait does not miss it.
        std::lock_guard lock(pending_mu_);
        reply = pending_[id].get_future();
    }
    if (auto queued = queue_command(Request{id, std::move(command)}); !queued) {
        std::lock_guard lock(pending_mu_);
        pending_.erase(id);
        return queued;
    }
    if (reply.wait_for(wait) == std::future_status::ready) return reply.get();
    {
        std::lock_guard lock(pending_mu_);
        // A reply that arrives after this finds no slot and is dropped by handle_event.
        pending_.erase(id);
    }
    fail(std::string(kRendererTimeout));
    return std::unexpected(fault_message());
}

// Ends the link once; later calls return at the exchange, so the first message is the one kept. It
// may run on the reader, writer or watcher thread, or on a caller that holds the controller's mu_,
// so the clean-up that waits for the translation lock is passed on to another task.
void RendererLink::fail(std::string message) {
    if (failed_.exchange(true)) return;
    {
        std::lock_guard lock(fault_mu_);
        fault_message_ = message;
    }
    note_overlay_visible(false);
    std::map<std::uint64_t, std::promise<OverlayResult>> waiters;
    {
        std::lock_guard lock(pending_mu_);
        waiters.swap(pending_);
    }
    for (auto& [id, slot] : waiters) slot.set_value(std::unexpected(message));
    {
        // Through the pidfd only: the signal and the reaping cannot reach a reused pid.
        std::lock_guard lock(process_mu_);
        if (process_) {
            (void)process_->signal(SIGKILL);
            (void)process_->wait();
        }
    }
    // An end that shutdown asked for is no failure: nothing is logged and the translation session
    // is left alone.
    if (stopping()) {
        stop_handled_ = true;
        return;
    }
    const OverlayHost& host = shared_->host;
    if (host.log) host.log("gpu_renderer_stopped", message);
    // The shared pointer keeps the link alive until the task has set stop_handled_, without which
    // start_subtitle_renderer_locked refuses to replace this link.
    auto self = shared_from_this();
    if (host.spawn_blocking)
        host.spawn_blocking([self] { self->stop_translation_after_failure(); });
    else
        std::thread([self] { self->stop_translation_after_failure(); }).detach();
}

void RendererLink::stop_translation_after_failure() {
    const OverlayHost& host = shared_->host;
    std::optional<AsyncMutex::Guard> held;
    if (host.translation) held.emplace(lock_blocking(host.translation->lock));
    // Checked after the lock is held, since another link may have been started during the wait; an
    // old link must not stop a session that belongs to the new one.
    if (is_newest()) {
        if (host.translation) (void)stop_translation_session(host.translation->session);
        if (host.emit_error_event) host.emit_error_event("system", kOverlayFailedEvent);
        if (host.set_live_tools) host.set_live_tools(std::nullopt);
        if (host.abandon_setup) host.abandon_setup();
        if (host.show_main_window) host.show_main_window();
    }
    stop_handled_ = true;
}

void RendererLink::stop_translation_on_request() {
    const OverlayHost& host = shared_->host;
    if (failed() || !is_newest()) return;
    std::optional<AsyncMutex::Guard> held;
    if (host.translation) held.emplace(lock_blocking(host.translation->lock));
    // Checked again because the link may have failed or been replaced during the wait for the
    // lock.
    if (failed() || !is_newest()) return;
    if (host.translation) (void)stop_translation_session(host.translation->session);
    // The translation lock is released before the overlay is hidden, as that step waits for the
    // renderer's answer.
    held.reset();
    // The controller's destructor takes owner_mu too, so the controller cannot go away during this
    // call.
    std::lock_guard lock(shared_->owner_mu);
    if (shared_->owner) (void)shared_->owner->present_overlay(false);
}

void RendererLink::note_overlay_visible(bool visible) {
    if (overlay_visible_.exchange(visible) == visible) return;
    const OverlayHost& host = shared_->host;
    if (host.emit) host.emit("main", "overlay-visibility-changed", visible);
    if (!visible && host.post_window && host.hide_history_window) {
        std::weak_ptr<RendererLink> weak = weak_from_this();
        // The posted task runs later, so the state is read again there: an overlay shown again in
        // the meantime keeps its history window.
        host.post_window([weak, hide = host.hide_history_window] {
            auto link = weak.lock();
            if (link && link->is_newest() && !link->overlay_visible()) hide();
        });
    }
}

void RendererLink::handle_event(Event ev) {
    const OverlayHost& host = shared_->host;
    auto post_history_refresh = [&] {
        if (!host.post_window || !host.refresh_history_window) return;
        std::weak_ptr<RendererLink> weak = weak_from_this();
        host.post_window([weak, refresh = host.refresh_history_window] {
            auto link = weak.lock();
            if (link && !link->failed() && link->is_newest()) refresh();
        });
    };
    // Replies are handled before the failed and stopping checks, so a caller waiting during
    // shutdown still gets its answer.
    if (auto* reply = std::get_if<event::Reply>(&ev)) {
        std::lock_guard lock(pending_mu_);
        auto it = pending_.find(reply->id);
        if (it == pending_.end()) return;
        it->second.set_value(reply->result);
        pending_.erase(it);
        return;
    }
    if (auto* fault = std::get_if<event::Fault>(&ev)) {
        fail(fault->message);
        return;
    }
    if (failed() || stopping()) return;
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::State>) {
                note_overlay_visible(e.visible);
            } else if constexpr (std::is_same_v<E, event::SetupGeometry>) {
                if (host.note_setup_geometry) host.note_setup_geometry(e.geometry);
            } else if constexpr (std::is_same_v<E, event::LiveTools>) {
                if (host.set_live_tools) host.set_live_tools(e.design);
            } else if constexpr (std::is_same_v<E, event::LiveSaved>) {
                {
                    std::lock_guard lock(shared_->design_mu);
                    // Stored in the shared state so that the next renderer is given the saved
                    // design at start-up.
                    shared_->design = e.design;
                }
                if (host.replace_live_tools_design) host.replace_live_tools_design(e.design);
                if (host.emit) host.emit("main", "subtitle-live:saved", serialize_subtitle_design(e.design));
            } else if constexpr (std::is_same_v<E, event::LiveFrame>) {
                if (host.move_live_tools) host.move_live_tools(e.rect);
            } else if constexpr (std::is_same_v<E, event::CaptionPressed>) {
                if (host.caption_pressed) host.caption_pressed(e.x, e.y, e.scale);
            } else if constexpr (std::is_same_v<E, event::History>) {
                {
                    std::lock_guard lock(history_mu_);
                    last_history_ = e.overlay;
                }
                if (host.emit) host.emit("history", "history:changed", serialize_history_overlay(e.overlay));
                post_history_refresh();
            } else if constexpr (std::is_same_v<E, event::Bounds>) {
                bool changed;
                {
                    std::lock_guard lock(bounds_mu_);
                    changed = last_bounds_ != e.bounds;
                    last_bounds_ = e.bounds;
                }
                if (changed && host.wake_live_tools) host.wake_live_tools();
                post_history_refresh();
                if (host.refresh_setup_state) host.refresh_setup_state();
            } else if constexpr (std::is_same_v<E, event::PositionChanged>) {
                if (host.settings) {
                    if (auto saved = save_subtitle_position(*host.settings, e.position); !saved && host.log)
                        host.log("subtitle_position_save_failed", saved.error());
                }
            } else if constexpr (std::is_same_v<E, event::Action>) {
                // Must leave the reader thread: stopping ends in present_overlay(false), which
                // sends Show and waits for a reply that only this thread can deliver. Run here, it
                // would wait until the timeout and fail the link.
                auto self = shared_from_this();
                if (host.spawn_blocking)
                    host.spawn_blocking([self] { self->stop_translation_on_request(); });
                else
                    std::thread([self] { self->stop_translation_on_request(); }).detach();
            }
        },
        ev);
}

// ---- render settings ----------------------------------------------------------

RenderSettings render_settings_from(const Settings& settings, bool video_mode) {
    const Settings e = effective_settings_for_mode(settings, video_mode ? "video" : "");
    RenderSettings r;
    r.video_subtitles = video_mode;
    r.me_enabled = e.me_enabled;
    r.cable_enabled = e.cable_enabled;
    // Comes down to streamer_mode || (foreign_streamer && me_enabled). With foreign_streamer alone
    // the result is false; adding me_enabled makes it true; streamer_mode gives true whatever the
    // others are.
    r.streamer_mode = (e.foreign_streamer || e.streamer_mode) && (e.me_enabled || e.streamer_mode);
    r.streamer_dual_subtitle_enabled = e.streamer_dual_subtitle_enabled;
    r.communication_language = e.communication_language;
    r.overlay_lock_shortcut = e.overlay_lock_shortcut;
    r.teammate_pause_shortcut = e.teammate_pause_shortcut;
    r.overlay_width = e.overlay_width;
    r.overlay_height = e.overlay_height;
    r.overlay_scale = e.overlay_scale;
    r.overlay_opacity = e.overlay_opacity;
    if (e.overlay_fixed_height) r.overlay_fixed_height = kFixedCaptionHeight;
    r.overlay_cable_color = e.overlay_cable_color;
    r.overlay_me_color = e.overlay_me_color;
    return r;
}

// Filters by kind and copies across the fields the renderer takes. The nine kinds listed pass;
// another one gives nullopt and is not sent.
std::optional<SubtitleEvent> overlay_subtitle_event(const TranslationEvent& e) {
    static constexpr std::string_view kShown[] = {"ptt",           "error",           "status",
                                                  "subtitle",      "subtitle_clear",  "teammate_pause",
                                                  "subtitle_partial", "microphone_pause", "connection_restored"};
    if (std::ranges::find(kShown, std::string_view(e.kind)) == std::end(kShown)) return std::nullopt;
    SubtitleEvent s;
    s.kind = e.kind;
    s.state = e.state;
    s.source = e.source;
    s.en = e.en;
    s.display_en = e.display_en;
    s.zh = e.zh;
    s.message = e.message;
    s.running = e.running;
    s.turn_id = e.turn_id;
    s.client_turn_seq = e.client_turn_seq;
    s.speech = e.speech;
    return s;
}

// ---- the controller -------------------------------------------------------------

OverlayController::OverlayController(OverlayHost host, const Settings& loaded)
    : shared_(std::make_shared<RendererLink::Shared>()), settings_(render_settings_from(loaded, false)) {
    shared_->host = std::move(host);
    shared_->owner = this;
    // A constructor has no result to return, so the outcome is kept for init_overlay_controller to
    // report.
    initial_check_ = validate_render_settings(settings_);
}

OverlayController::~OverlayController() {
    std::lock_guard lock(shared_->owner_mu);
    shared_->owner = nullptr;
}

const OverlayHost& OverlayController::host() const { return shared_->host; }

// Copies the pointer under the lock, so callers can wait for a reply without holding link_mu_ and
// the link stays alive meanwhile.
std::shared_ptr<RendererLink> OverlayController::current_link() const {
    std::lock_guard lock(link_mu_);
    return link_;
}

// Only a fixed overlay height needs the streamer check. It must have passed for the present
// credential generation: passed at 3 with the generation now 4 means it has to be done again.
OverlayResult OverlayController::check_streamer_locked() const {
    if (!settings_.overlay_fixed_height) return {};
    bool verified;
    std::uint64_t generation;
    {
        std::lock_guard lock(shared_->streamer_mu);
        verified = shared_->streamer_verified;
        generation = shared_->streamer_generation;
    }
    const std::uint64_t now = shared_->host.credentials ? current_generation(*shared_->host.credentials) : 0;
    if (!verified || generation != now) return fail_text(kStreamerReverify);
    return {};
}

// Returns the running link or starts a new one. The caller must hold mu_, which keeps two callers
// from starting a renderer each and keeps settings_ steady.
tsr::Result<std::shared_ptr<RendererLink>> OverlayController::start_subtitle_renderer_locked() {
    if (auto ok = check_streamer_locked(); !ok) return std::unexpected(ok.error());
    {
        std::lock_guard lock(link_mu_);
        if (link_ && !link_->failed()) return link_;
        // A failed link may be replaced once its clean-up is done. Before that, the clean-up could
        // stop the session that the new renderer serves.
        if (link_ && !link_->stop_handled()) return fail_text(kRendererStopping);
    }
    const RenderSettings settings = settings_;
    if (auto ok = validate_render_settings(settings); !ok) return std::unexpected(ok.error());

    std::filesystem::path program = shared_->host.renderer_program;
    if (program.empty()) {
        std::string error;
        program = default_renderer_program(error);
        if (program.empty()) return std::unexpected(error);
    }
    static std::once_flag pipes_once;
    // A renderer that went away must show up as a failed write, not a signal.
    std::call_once(pipes_once, [] { std::signal(SIGPIPE, SIG_IGN); });

    platform::SpawnOptions options;
    options.argv = {program.string()};
    options.in = platform::Stdio::pipe();
    options.out = platform::Stdio::pipe();
    options.err = platform::Stdio::null();
    options.parent_death_signal = SIGKILL;
    auto child = spawn_from_keeper(std::move(options));
    if (!child) return fail_text(kRendererStartFailed);
    // The pipe ends are taken out before the child is moved into the link; they are then handed to
    // the writer and reader threads.
    platform::UniqueFd input = std::move(child->stdin_pipe());
    platform::UniqueFd output = std::move(child->stdout_pipe());
    if (!input) return fail_text("字幕输入管道不可用。");
    if (!output) return fail_text("字幕输出管道不可用。");

    auto [sender, receiver] = make_channel<Request>(kRendererQueueCapacity);
    const std::uint64_t serial = shared_->link_counter.fetch_add(1) + 1;
    auto link = std::make_shared<RendererLink>(shared_, serial, std::move(sender), std::move(*child));
    std::weak_ptr<RendererLink> weak = link;
    std::thread(run_writer, weak, std::move(receiver), std::move(input)).detach();
    std::thread(run_reader, weak, std::move(output)).detach();
    // Watches for the child's exit, so a renderer that dies is noticed even if its output stays
    // open. The strong reference is dropped before each sleep, or this thread would keep a link
    // alive that nobody else uses.
    std::thread([weak] {
        std::this_thread::sleep_for(100ms);
        while (true) {
            auto held = weak.lock();
            if (!held) return;
            bool ended = false;
            {
                std::lock_guard lock(held->process_mu_);
                if (held->process_) {
                    auto status = held->process_->try_wait();
                    ended = !status || status->has_value();
                }
            }
            if (ended) {
                held->fail(std::string(kRendererExited));
                return;
            }
            if (held->failed()) return;
            held.reset();
            std::this_thread::sleep_for(100ms);
        }
    }).detach();

    // The first command carries the protocol number and version and has its own time limit. The
    // threads above must be running by now, since they carry the command out and the reply back.
    auto init = link->send_request(
        command::Initialize{kSubtitleProtocolNumber, std::string(kSubtitleProtocolVersion), settings},
        shared_->host.initialize_wait);
    if (!init) {
        // Needed when the renderer refuses the command while still running; after a timeout the
        // link has failed already and this call returns at once.
        link->fail(init.error());
        return std::unexpected(init.error());
    }
    {
        std::lock_guard lock(link_mu_);
        // Published only once the renderer has accepted Initialize, so other callers do not send
        // to one that is not ready.
        link_ = link;
    }
    if (auto r = link->send_request(command::Design{current_subtitle_design()}, shared_->host.reply_wait); !r)
        return std::unexpected(r.error());
    if (shared_->host.settings) {
        if (auto position = load_subtitle_position(*shared_->host.settings)) {
            if (auto r = link->send_request(command::RestorePosition{*position}, shared_->host.reply_wait); !r)
                return std::unexpected(r.error());
        }
    }
    return link;
}

RenderSettings OverlayController::render_settings() const {
    std::lock_guard lock(mu_);
    return settings_;
}

// The current video mode is used for both sides, so the mode alone does not count as a change.
bool OverlayController::render_settings_unchanged(const Settings& settings) const {
    std::lock_guard lock(mu_);
    return render_settings_from(settings, settings_.video_subtitles) == settings_;
}

OverlayResult OverlayController::apply_render_settings(const Settings& settings) {
    std::lock_guard lock(mu_);
    RenderSettings next = render_settings_from(settings, settings_.video_subtitles);
    if (auto ok = validate_render_settings(next); !ok) return ok;
    if (auto link = current_link(); link && !link->failed()) {
        if (auto r = link->send_request(command::Settings{next}, shared_->host.reply_wait); !r) return r;
    }
    // Stored only after a running renderer has accepted them, so a refusal leaves the old settings
    // in force. With no live link they are just stored and go out with the next Initialize.
    settings_ = std::move(next);
    return {};
}

OverlayResult OverlayController::start_overlay_for_session(const Settings& settings, std::string_view scene) {
    RenderSettings next = render_settings_from(settings, scene == "video");
    if (auto ok = validate_render_settings(next); !ok) return ok;
    std::lock_guard lock(mu_);
    // Stored before the start, because the start checks and sends settings_. They are sent once
    // more at the end for a renderer that was already running and has not seen them.
    settings_ = std::move(next);
    auto link = start_subtitle_renderer_locked();
    if (!link) return std::unexpected(link.error());
    return (*link)->send_request(command::Settings{settings_}, shared_->host.reply_wait);
}

// A step that fails ends the call, so the main window is collapsed only after the overlay is
// really shown. Hiding finishes set-up first, then hides the overlay and the history window.
OverlayResult OverlayController::present_overlay(bool start) {
    const OverlayHost& host = shared_->host;
    if (start) {
        if (!host.settings) return fail_text(kOverlayNotInitialised);
        if (auto r = apply_render_settings(read_settings(*host.settings)); !r) return r;
        if (auto r = show_overlay(true); !r) return r;
        return host.collapse_main_window ? host.collapse_main_window(true) : OverlayResult{};
    }
    if (host.finish_setup) {
        if (auto r = host.finish_setup(false); !r) return r;
    }
    if (auto r = send_to_running_renderer(command::Show{false}); !r) return r;
    if (host.hide_history_window) host.hide_history_window();
    return host.collapse_main_window ? host.collapse_main_window(false) : OverlayResult{};
}

std::optional<SubtitleDesign> OverlayController::current_subtitle_design() const {
    std::lock_guard lock(shared_->design_mu);
    return shared_->design;
}

OverlayResult OverlayController::apply_subtitle_design(const std::optional<SubtitleDesign>& design) {
    if (design) {
        if (auto ok = validate_subtitle_design(*design); !ok) return ok;
    }
    std::lock_guard lock(mu_);
    if (auto link = current_link(); link && !link->failed()) {
        if (auto r = link->send_request(command::Design{design}, shared_->host.reply_wait); !r) return r;
    }
    std::lock_guard design_lock(shared_->design_mu);
    // The renderer comes first, so a design it refuses does not become the stored one.
    shared_->design = design;
    return {};
}

// Does not store the design, so a renderer started later gets the stored one instead.
OverlayResult OverlayController::preview_subtitle_design(const SubtitleDesign& design) {
    if (auto ok = validate_subtitle_design(design); !ok) return ok;
    return send_to_running_renderer(command::Design{design});
}

bool OverlayController::is_overlay_visible() const {
    auto link = current_link();
    return link && link->overlay_visible();
}

// Showing starts a renderer if none runs; hiding does not, and succeeds when there is none. mu_ is
// released before the reply is awaited.
OverlayResult OverlayController::show_overlay(bool visible) {
    if (visible) {
        std::lock_guard lock(mu_);
        if (auto link = start_subtitle_renderer_locked(); !link) return std::unexpected(link.error());
    }
    return send_to_running_renderer(command::Show{visible});
}

OverlayResult OverlayController::send_setup_mode(std::optional<SetupMode> mode) {
    std::shared_ptr<RendererLink> link;
    {
        std::lock_guard lock(mu_);
        auto started = start_subtitle_renderer_locked();
        if (!started) return std::unexpected(started.error());
        link = *started;
    }
    return link->send_request(command::Setup{mode}, shared_->host.reply_wait);
}

OverlayResult OverlayController::reset_subtitle_position() {
    std::lock_guard lock(mu_);
    // An existing renderer is asked to reset; without one the stored position is replaced directly
    // by nullopt.
    if (auto link = current_link())
        return link->send_request(command::ResetPosition{}, shared_->host.reply_wait);
    if (!shared_->host.settings) return {};
    return save_subtitle_position(*shared_->host.settings, std::nullopt);
}

// No renderer counts as success, because there is nothing to update.
OverlayResult OverlayController::send_to_running_renderer(Command command) {
    auto link = current_link();
    if (!link) return {};
    return link->send_request(std::move(command), shared_->host.reply_wait);
}

OverlayResult OverlayController::validate_fixed(const Settings& settings) {
    std::lock_guard lock(mu_);
    // The derived settings go along for a check and settings_ stays as it is. If a renderer has to
    // be started for this, it starts with the present settings_.
    RenderSettings derived = render_settings_from(settings, settings_.video_subtitles);
    auto link = start_subtitle_renderer_locked();
    if (!link) return std::unexpected(link.error());
    return (*link)->send_request(command::ValidateFixed{std::move(derived), current_subtitle_design()},
                                 shared_->host.reply_wait);
}

std::optional<OverlayBounds> OverlayController::overlay_bounds_snapshot() const {
    auto link = current_link();
    return link ? link->last_bounds() : std::nullopt;
}

std::optional<HistoryOverlay> OverlayController::history_overlay_snapshot() const {
    auto link = current_link();
    return link ? link->last_history() : std::nullopt;
}

void OverlayController::forward_translation_event(const TranslationEvent& event) {
    auto shown = overlay_subtitle_event(event);
    if (!shown) return;
    // Nobody waits for this request: it goes out with id 0 and has no slot in pending_. The queue
    // result can be dropped, as a full queue has already failed the link.
    auto link = current_link();
    if (!link) return;
    (void)link->queue_command(Request{0, command::Translation{std::move(*shown)}});
}

void OverlayController::forward_screenshot_space(bool blocked) {
    auto link = current_link();
    if (!link) return;
    SubtitleEvent space;
    // This kind is not in the list of overlay_subtitle_event, so the event is built here and
    // queued directly.
    space.kind = "screenshot_space";
    space.message = blocked ? "blocked" : "";
    (void)link->queue_command(Request{0, command::Translation{std::move(space)}});
}

boost::asio::awaitable<OverlayResult> OverlayController::verify_streamer_for_overlay(bool fixed_height) {
    if (!fixed_height) co_return OverlayResult{};
    const OverlayHost& host = shared_->host;
    if (!host.credentials) co_return fail_text(kLoginFirst);
    LoadedTokens loaded = load_tokens(*host.credentials);
    if (!loaded.tokens) co_return fail_text(kLoginFirst);
    if (!host.ensure_streamer_allowed) co_return fail_text(kOverlayNotInitialised);
    if (auto ok = co_await host.ensure_streamer_allowed(); !ok) co_return ok;
    // The login may change while the check is awaited. Comparing with the generation read along
    // with the tokens keeps a result for the old login from being credited to the new one.
    if (current_generation(*host.credentials) != loaded.generation) co_return fail_text(kLoginChanged);
    std::lock_guard lock(shared_->streamer_mu);
    shared_->streamer_verified = true;
    shared_->streamer_generation = loaded.generation;
    co_return OverlayResult{};
}

void OverlayController::shutdown() {
    (void)send_to_running_renderer(command::Show{false});
    std::shared_ptr<RendererLink> link;
    {
        std::lock_guard lock(link_mu_);
        // Taking link_ out makes later calls see no renderer while this one is ending.
        link = std::exchange(link_, nullptr);
    }
    if (!link) return;
    // Set before the Shutdown command is queued, so that fail treats the exit that follows as
    // intended and not as a crash.
    link->stopping_ = true;
    (void)link->queue_command(Request{0, command::Shutdown{}});
    const auto deadline = std::chrono::steady_clock::now() + shared_->host.shutdown_wait;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(link->process_mu_);
            if (!link->process_) return;
            auto status = link->process_->try_wait();
            if (!status || status->has_value()) return;
        }
        std::this_thread::sleep_for(20ms);
    }
    // The child has used up shutdown_wait; fail kills it, and with stopping_ set it does so
    // without an error event.
    link->fail(std::string(kRendererClosed));
}

// ---- the process's controller ----------------------------------------------------

namespace {
std::mutex g_controller_mu;
std::shared_ptr<OverlayController> g_controller;
}  // namespace

OverlayResult init_overlay_controller(OverlayHost host, const Settings& loaded) {
    std::lock_guard lock(g_controller_mu);
    // The first call wins: a later one leaves its host and settings unused and gets the first
    // controller's check result.
    if (!g_controller) g_controller = std::make_shared<OverlayController>(std::move(host), loaded);
    return g_controller->initial_check();
}

std::shared_ptr<OverlayController> overlay_controller() {
    std::lock_guard lock(g_controller_mu);
    return g_controller;
}

boost::asio::awaitable<tsr::Result<bool>> ControllerOverlayControl::render_settings_unchanged(
    const Settings& settings) {
    auto controller = overlay_controller();
    if (!controller) co_return fail_text(kOverlayNotInitialised);
    bool unchanged = false;
    // Goes through blocking_ because the call takes mu_, which another thread may hold while it
    // waits for a renderer reply. The local shared pointer keeps the controller alive across the
    // suspension.
    if (auto ran = co_await blocking_([&] { unchanged = controller->render_settings_unchanged(settings); }); !ran)
        co_return std::unexpected(ran.error());
    co_return unchanged;
}

boost::asio::awaitable<OverlayResult> ControllerOverlayControl::read_overlay_state(bool required) {
    auto controller = overlay_controller();
    if (!controller) co_return fail_text(kOverlayNotInitialised);
    co_return co_await controller->verify_streamer_for_overlay(required);
}

boost::asio::awaitable<OverlayResult> ControllerOverlayControl::validate_fixed(const Settings& settings) {
    auto controller = overlay_controller();
    if (!controller) co_return fail_text(kOverlayNotInitialised);
    OverlayResult result;
    // Two failures are kept apart: ran tells that the work could not be run, while result carries
    // the answer of the check itself.
    if (auto ran = co_await blocking_([&] { result = controller->validate_fixed(settings); }); !ran)
        co_return std::unexpected(ran.error());
    co_return result;
}

boost::asio::awaitable<OverlayResult> ControllerOverlayControl::apply_render_settings(const Settings& saved) {
    auto controller = overlay_controller();
    if (!controller) co_return fail_text(kOverlayNotInitialised);
    OverlayResult result;
    if (auto ran = co_await blocking_([&] { result = controller->apply_render_settings(saved); }); !ran)
        co_return std::unexpected(ran.error());
    co_return result;
}

void shutdown_overlay(const OverlayShutdownHost& host) {
    // The renderer gets its time to close before exit is called, which therefore comes last.
    if (auto controller = overlay_controller()) controller->shutdown();
    if (host.hide_main_window) host.hide_main_window();
    if (host.exit) host.exit(0);
}

}  // namespace tsr
