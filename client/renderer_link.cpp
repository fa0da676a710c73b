/*
 * Runs the subtitle renderer as a child process and links the client to it through two pipes.
 * launch starts the child and three detached threads: one writes queued commands, one reads frames
 * into handle_event, and one waits for the child's end. send_request blocks until handle_event
 * fulfils the promise stored under its id. Trouble on these paths goes to fail, which acts once
 * per link, kills the child, answers the waiters and, unless a stop is under way, has the
 * translation session stopped. A serial compared with a shared counter tells an older link from
 * the newest.
 */
#include "client/renderer_link.hpp"

#include <csignal>
#include <thread>

#include "client/app_state.hpp"
#include "client/overlay_controller.hpp"
#include "common/panic.hpp"
#include "common/result.hpp"
#include "platform/fd_stream.hpp"
#include "platform/process_table.hpp"

namespace tsr {

using namespace std::chrono_literals;

namespace {

// Children die with the thread that forked them (parent-death signal), so
// every renderer is forked by one thread that lives as long as the process.
platform::SysResult<platform::Child> spawn_from_keeper(platform::SpawnOptions options) {
    using Job = std::function<void()>;
    // Never freed: the thread outlives statics. A forked copy of the process
    // has no keeper thread and makes its own.
    static std::mutex mu;
    // The process that started the present keeper. After a fork the copied pointer is set but no
    // thread serves it, and the differing pid gives that away.
    static pid_t owner = 0;
    static BoundedChannel<Job>* jobs = nullptr;
    BoundedChannel<Job>* channel;
    {
        // Check and creation share one lock so that two first callers cannot start two keepers.
        std::lock_guard lock(mu);
        if (!jobs || owner != platform::current_process_id()) {
            jobs = new BoundedChannel<Job>(64);
            owner = platform::current_process_id();
            std::thread([ch = jobs] {
                while (auto job = ch->recv()) (*job)();
            }).detach();
        }
        channel = jobs;
    }
    // A std::function must be copyable and a promise is not, so the job holds the promise through
    // a shared pointer.
    auto done = std::make_shared<std::promise<platform::SysResult<platform::Child>>>();
    auto result = done->get_future();
    channel->send([done, options = std::move(options)] { done->set_value(platform::spawn(options)); });
    return result.get();
}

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

void run_writer(std::weak_ptr<RendererLink> weak, ChannelReceiver<Request> queue, platform::UniqueFd input) {
    platform::FdWriter out(input.get());
    while (true) {
        {
            // The strong reference ends with this block. Holding it through the wait below would
            // keep an abandoned link, and its child process, alive.
            auto link = weak.lock();
            if (!link || link->failed()) break;
        }
        // The timeout makes the loop return to the check above when no commands come, so a failed
        // or destroyed link is noticed after about 100 ms.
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

void run_reader(std::weak_ptr<RendererLink> weak, platform::UniqueFd output) {
    platform::FdReader in(output.get());
    while (true) {
        auto frame = read_subtitle_frame(in);
        // Locked after the blocking read, so a silent renderer does not keep the link alive. A
        // frame that arrives after the link is gone is dropped.
        auto link = weak.lock();
        if (!link) break;
        // Two levels: an error is a frame that could not be read, a result without an event is the
        // end of the stream.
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

// The renderer's end as it happens: its pidfd turns readable. An end that
// nothing else noticed first fails the link.
void watch_renderer_end(std::weak_ptr<RendererLink> weak, platform::UniqueFd pidfd) {
    (void)platform::process_fd_ended(pidfd.get(), -1);
    auto link = weak.lock();
    if (!link) return;
    // This comes first so that a thread woken by note_process_ended already finds the link failed.
    // If another path failed it before, the call does nothing.
    link->fail(std::string(kRendererExited));
    link->note_process_ended();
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

// A later launch raises the counter: with serials 1 and 2 handed out it stands at 2, and link 1 is
// stale from then on.
bool RendererLink::is_newest() const { return shared_->link_counter.load() == serial_; }

std::string RendererLink::fault_message() const {
    std::lock_guard lock(fault_mu_);
    return fault_message_.value_or(std::string(kRendererUnavailable));
}

OverlayResult RendererLink::queue_command(Request request) {
    if (failed()) return std::unexpected(fault_message());
    // A full queue means the renderer has stopped keeping up. Instead of blocking or dropping the
    // command, the link is failed, which ends the renderer.
    if (!queue_.try_send(std::move(request))) {
        fail(std::string(kRendererBacklog));
        return std::unexpected(fault_message());
    }
    return {};
}

OverlayResult RendererLink::send_request(Command command, std::chrono::milliseconds wait) {
    const std::uint64_t id = next_request_id_.fetch_add(1);
    std::future<OverlayResult> reply;
    {
        // The slot goes in before the command is queued, or a quick reply would find no id and be
        // dropped. It also comes before queue_command tests failed(): a failure either sweeps this
        // slot up or is seen by that test, so the request does not sit out its whole wait.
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
        pending_.erase(id);
    }
    fail(std::string(kRendererTimeout));
    // The text is that of the first failure, which may be another than this timeout.
    return std::unexpected(fault_message());
}

void RendererLink::fail(std::string message) {
    // The exchange lets one caller through, so several threads noticing the same end cause one
    // stop and one log entry.
    if (failed_.exchange(true)) return;
    {
        std::lock_guard lock(fault_mu_);
        fault_message_ = message;
    }
    note_overlay_visible(false);
    std::map<std::uint64_t, std::promise<OverlayResult>> waiters;
    {
        std::lock_guard lock(pending_mu_);
        // Swapped out so the promises are fulfilled without pending_mu_ held; a woken waiter may
        // need it for its next request.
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
    // During an intended stop the session is not touched here; the flag still has to be set, as no
    // follow-up job will set it.
    if (stopping()) {
        stop_handled_ = true;
        return;
    }
    const OverlayHost& host = shared_->host;
    if (host.log) host.log("gpu_renderer_stopped", message);
    // The job can outlast the other owners, so it carries a strong reference. It runs elsewhere
    // because it waits for the translation lock, and fail may be called on the reader or writer
    // thread.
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
    // Tested under the lock, since a new renderer may have been launched during the wait; a stale
    // link must not stop that one's session.
    if (is_newest()) {
        // The error before the stop: the page hears why the session ends
        // while it still runs, then the session's own last status.
        if (host.emit_error_event) host.emit_error_event("system", kOverlayFailedEvent);
        if (host.translation) (void)stop_translation_session(host.translation->session);
        if (host.set_live_tools) host.set_live_tools(std::nullopt);
        if (host.abandon_setup) host.abandon_setup();
        if (host.show_main_window) host.show_main_window();
    }
    stop_handled_ = true;
}

void RendererLink::stop_translation_on_request() {
    const OverlayHost& host = shared_->host;
    // A quick test before waiting for the lock; it is repeated once the lock is held, because the
    // link may fail or be replaced meanwhile.
    if (failed() || !is_newest()) return;
    std::optional<AsyncMutex::Guard> held;
    if (host.translation) held.emplace(lock_blocking(host.translation->lock));
    if (failed() || !is_newest()) return;
    if (host.translation) (void)stop_translation_session(host.translation->session);
    // Released before owner_mu is taken, so this function does not hold both locks at once.
    held.reset();
    std::lock_guard lock(shared_->owner_mu);
    if (shared_->owner) (void)shared_->owner->present_overlay(false);
}

void RendererLink::note_overlay_visible(bool visible) {
    if (overlay_visible_.exchange(visible) == visible) return;
    const OverlayHost& host = shared_->host;
    if (host.emit) host.emit("main", "overlay-visibility-changed", visible);
    if (!visible && host.post_window && host.hide_history_window) {
        std::weak_ptr<RendererLink> weak = weak_from_this();
        host.post_window([weak, hide = host.hide_history_window] {
            // Tested again on delivery, as the overlay may have come back or a newer link taken
            // over since the post; the history window must then stay.
            auto link = weak.lock();
            if (link && link->is_newest() && !link->overlay_visible()) hide();
        });
    }
}

void RendererLink::note_process_ended() {
    {
        // Set under the mutex so a waiter between testing the flag and going to sleep cannot miss
        // the change.
        std::lock_guard lock(ended_mu_);
        ended_ = true;
    }
    ended_cv_.notify_all();
}

bool RendererLink::wait_process_ended(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(ended_mu_);
    // Returns the flag, not the reason for waking: true at once if the end came earlier, false if
    // the deadline passes first.
    return ended_cv_.wait_until(lock, deadline, [this] { return ended_; });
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
    // Replies and faults are handled before the test for stopping below, so a request sent during
    // a stop can still be answered.
    if (auto* reply = std::get_if<event::Reply>(&ev)) {
        std::lock_guard lock(pending_mu_);
        auto it = pending_.find(reply->id);
        // An id that timed out or was swept up by fail has no slot, and its late reply is dropped.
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
                // A design we keep is sent back to every later renderer, which
                // refuses one out of range: keep only what we would send.
                if (auto valid = validate_subtitle_design(e.design); !valid) {
                    // The refused design changes nothing: the earlier one stays in shared_ and the
                    // page gets no saved event.
                    if (host.log) host.log("subtitle_live_saved_refused", valid.error());
                    return;
                }
                {
                    std::lock_guard lock(shared_->design_mu);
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
                    // Compared before it is overwritten. The first report differs from the empty
                    // value and so counts as a change; the history and setup refreshes run for
                    // unchanged bounds too.
                    changed = last_bounds_ != e.bounds;
                    last_bounds_ = e.bounds;
                }
                if (changed && host.wake_live_tools) host.wake_live_tools();
                post_history_refresh();
                if (host.refresh_setup_state) host.refresh_setup_state();
            } else if constexpr (std::is_same_v<E, event::PositionChanged>) {
                if (host.settings) {
                    if (auto saved = save_subtitle_position(*host.settings, e.position); !saved && host.log)
                        host.log("subtitle_position_save_failed", saved.error().text);
                }
            } else if constexpr (std::is_same_v<E, event::Action>) {
                // Handed off so the reader thread keeps taking frames while the stop waits for the
                // translation lock.
                auto self = shared_from_this();
                if (host.spawn_blocking)
                    host.spawn_blocking([self] { self->stop_translation_on_request(); });
                else
                    std::thread([self] { self->stop_translation_on_request(); }).detach();
            }
        },
        ev);
}

tsr::Result<std::shared_ptr<RendererLink>> RendererLink::launch(const std::shared_ptr<Shared>& shared) {
    std::filesystem::path program = shared->host.renderer_program;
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
    // The kernel sends this even if the client ends without running destructors, when nothing here
    // could kill the child.
    options.parent_death_signal = SIGKILL;
    auto child = spawn_from_keeper(std::move(options));
    if (!child) return fail_text(kRendererStartFailed);
    platform::UniqueFd input = std::move(child->stdin_pipe());
    platform::UniqueFd output = std::move(child->stdout_pipe());
    if (!input) return fail_text("字幕输入管道不可用。");
    if (!output) return fail_text("字幕输出管道不可用。");

    // A pidfd of its own: the watch outlives the child's handle, which
    // closes the child's pidfd when the link goes.
    auto pidfd = platform::open_process(child->pid());
    if (!pidfd) return fail_text(kRendererStartFailed);

    auto [sender, receiver] = make_channel<Request>(kRendererQueueCapacity);
    // fetch_add gives the old count: from 0 the serial is 1 and the counter 1, so the new link is
    // the newest. It comes after the spawn, so a failed launch does not make the running link
    // stale.
    const std::uint64_t serial = shared->link_counter.fetch_add(1) + 1;
    auto link = std::make_shared<RendererLink>(shared, serial, std::move(sender), std::move(*child));
    // Weak, so that dropping the last outside reference destroys the link and with it the child,
    // although the threads are still running.
    std::weak_ptr<RendererLink> weak = link;
    std::thread(run_writer, weak, std::move(receiver), std::move(input)).detach();
    std::thread(run_reader, weak, std::move(output)).detach();
    std::thread(watch_renderer_end, weak, std::move(*pidfd)).detach();
    return link;
}

}  // namespace tsr
