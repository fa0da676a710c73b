/*
 * Runs one caption setup at a time, from covering the monitors with mask windows to putting the
 * caption back or handing the edits to the main page. A caller takes the session slot with
 * reserve, then begin_reserved opens the windows, puts the renderer in setup mode and marks the
 * session begun; until then finish, state and the edits act as if there were no setup. The main
 * window is hidden once each mask has reported, by mask_ready or by begin_reserved, whichever
 * comes last. mu_ guards session_ and is released before windows or the controller are called, so
 * the methods copy out what they need first. finish and abandon move the session out of the slot
 * and work on what they took.
 */
#include "client/subtitle_setup.hpp"

#include <algorithm>
#include <thread>

#include "client/app_context.hpp"
#include "common/result.hpp"

namespace tsr {

namespace {
const std::string kMain = "main";
}  // namespace

SubtitleSetup::SubtitleSetup(Deps deps) : d_(std::move(deps)) {}

std::shared_ptr<OverlayController> SubtitleSetup::controller() {
    return d_.controller ? d_.controller() : nullptr;
}

// Without a spawn hook the job gets a detached thread that nothing joins, so a job must hold the
// setup weakly and cope with its going away.
void SubtitleSetup::run(std::function<void()> job) {
    if (d_.spawn) d_.spawn(std::move(job));
    else std::thread(std::move(job)).detach();
}

bool SubtitleSetup::reserve() {
    std::lock_guard lock(mu_);
    if (session_) return false;
    session_.emplace();
    // A new number for each reservation lets the Esc watcher of an ended setup see that the slot
    // now belongs to another one.
    session_->serial = ++serial_;
    return true;
}

// False as well while a begin is under way, so a watcher may start only after begun is set.
bool SubtitleSetup::is_current(std::uint64_t serial) {
    std::lock_guard lock(mu_);
    return session_ && session_->begun && session_->serial == serial;
}

void SubtitleSetup::release_reservation() {
    std::lock_guard lock(mu_);
    // A begun session is left alone, so a late release cannot end a running setup.
    if (session_ && !session_->begun) session_.reset();
}

bool SubtitleSetup::is_active() {
    std::lock_guard lock(mu_);
    return session_ && session_->begun;
}

// The caller holds mu_. The mutex is not recursive, so locking here would deadlock. Without a
// session the list is empty.
std::vector<std::string> SubtitleSetup::labels_locked() const {
    std::vector<std::string> out;
    if (session_)
        for (const auto& w : session_->windows) out.push_back(w.label);
    return out;
}

// Needs a successful reserve first: open_windows and the end of this method use session_ without
// checking it. While begun is false nothing but this method or release_reservation empties the
// slot.
WindowResult SubtitleSetup::begin_reserved(std::string_view language, bool running, const Settings& settings) {
    auto c = controller();
    if (!c) {
        release_reservation();
        return fail_text(kOverlayNotInitialised);
    }
    // The match is exact: "EN" and "en-US" both give "zh".
    const std::string lang = language == "en" ? "en" : "zh";
    if (auto r = c->apply_render_settings(settings); !r) {
        release_reservation();
        return r;
    }
    const std::optional<SubtitleDesign> design = c->current_subtitle_design();
    // Sizing needs a design to start from and no running translation; with either condition unmet
    // the user can only move the caption.
    const bool resizable = !running && design.has_value();

    WindowResult opened = open_windows(lang);
    if (opened) opened = c->send_setup_mode(SetupMode{resizable});
    // Undoes a partial begin, whichever step failed. If the second of two windows could not be
    // created, the first is already recorded in the session and is destroyed here.
    if (!opened) {
        (void)c->send_to_running_renderer(command::Setup{std::nullopt});
        std::vector<std::string> labels;
        {
            std::lock_guard lock(mu_);
            // The labels are read before the reset, which drops the window list with the session.
            labels = labels_locked();
            session_.reset();
        }
        for (const auto& l : labels) (void)d_.windows->destroy(l);
        // A running translation still needs its overlay, so it is hidden only when there is none.
        if (!running) (void)c->show_overlay(false);
        return opened;
    }

    const std::optional<OverlayPosition> position = d_.load_position ? d_.load_position() : std::nullopt;
    bool all_ready;
    std::uint64_t serial;
    {
        std::lock_guard lock(mu_);
        Session& s = *session_;
        s.original_design = design;
        s.original_position = position;
        // The working size starts from the design; note_geometry later replaces it with what the
        // renderer reports.
        if (design) s.geometry = SetupGeometry{design->width, design->scale};
        s.resizable = resizable;
        s.running = running;
        s.begun = true;
        serial = s.serial;
        // Read under the same lock that sets begun. A mask reporting earlier is counted here, and
        // one reporting later finds begun set and reveals by itself, so the last report is neither
        // lost nor handled twice.
        all_ready = std::ranges::all_of(s.windows, [](const SetupWindow& w) { return w.ready; });
    }
    start_escape_watcher(serial);
    // Before begun was set state() had nothing to give, so this is the first state the pages are
    // sent.
    emit_state();
    // Pages that reported their masks while the begin was under way.
    if (all_ready) return reveal();
    return {};
}

WindowResult SubtitleSetup::open_windows(std::string_view language) {
    // The number goes into the window labels. Masks of an ended setup live on for the close delay,
    // and a new begin in that time must not reuse their labels: the first setup has
    // subtitle-setup-0-0, the next subtitle-setup-1-0.
    const std::uint64_t sequence = sequence_.fetch_add(1);
    auto monitors = TSR_TRY(d_.windows->monitors());
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const platform::PixelRect area = monitors[i].bounds;
        const std::string label = "subtitle-setup-" + std::to_string(sequence) + "-" + std::to_string(i);
        platform::WindowConfig config = subtitle_setup_window_config(label, language);
        if (auto r = d_.windows->create(config); !r) return r;
        {
            std::lock_guard lock(mu_);
            // Recorded straight after the create, before the steps that can still fail, so that
            // begin_reserved finds the window and destroys it.
            session_->windows.push_back(SetupWindow{label, area.left, area.top, static_cast<std::uint32_t>(area.width()),
                                                    static_cast<std::uint32_t>(area.height()), false});
        }
        if (auto r = d_.windows->move(label, {area.left, area.top}); !r) return r;
        if (auto r = d_.windows->resize(label, {area.width(), area.height()}); !r) return r;
        if (auto r = d_.windows->show(label); !r) return r;
    }
    std::vector<std::string> labels;
    {
        std::lock_guard lock(mu_);
        labels = labels_locked();
    }
    // Reached with no labels when the monitor list is empty, since the loop above then creates
    // nothing.
    if (labels.empty()) return fail_text(kNoSetupMonitor);
    for (const auto& l : labels) {
        TSR_TRY(d_.windows->visible(l));
    }
    return {};
}

// Unknown labels and repeated reports succeed without effect, so the reveal happens once per
// setup.
WindowResult SubtitleSetup::mask_ready(std::string_view window) {
    {
        std::lock_guard lock(mu_);
        if (!session_) return {};
        auto it = std::ranges::find_if(session_->windows,
                                       [&](const SetupWindow& w) { return w.label == window && !w.ready; });
        if (it == session_->windows.end()) return {};
        it->ready = true;
        // The report is kept; begin_reserved looks at the ready flags when it completes.
        if (!session_->begun) return {};
        if (!std::ranges::all_of(session_->windows, [](const SetupWindow& w) { return w.ready; })) return {};
    }
    return reveal();
}

// Hides the main window first and then has the renderer reveal the caption. If either fails the
// setup is cancelled, which also brings the main window back, and the caller gets the error of the
// failed step.
WindowResult SubtitleSetup::reveal() {
    // "main" is hidden without the session lock: the hide waits for the
    // window thread, whose page commands take that lock.
    WindowResult r = d_.windows->exists(kMain) ? d_.windows->hide(kMain) : fail_text(kMainWindowNotReady);
    if (r) {
        auto c = controller();
        r = c ? c->send_to_running_renderer(command::RevealSetup{}) : fail_text(kOverlayNotInitialised);
    }
    if (!r) {
        (void)finish(false);
        return r;
    }
    return {};
}

// Builds the JSON the setup pages draw from, or nothing unless a setup has begun. The bounds are
// fetched before the lock, so the controller is not called with mu_ held; from there the lock
// stays to the end because toolbar points into the session's windows.
std::optional<ordered_json> SubtitleSetup::state() {
    auto c = controller();
    const std::optional<OverlayBounds> bounds = c ? c->overlay_bounds_snapshot() : std::nullopt;
    std::lock_guard lock(mu_);
    if (!session_ || !session_->begun) return std::nullopt;
    const Session& s = *session_;
    const SetupWindow* toolbar = nullptr;
    if (bounds) {
        // The middle of the caption's top edge decides the monitor. A caption at x 2300, 600 wide,
        // gives 2600, which falls in a mask spanning 1920 to 3839. The 64-bit sums cannot overflow
        // near the ends of the 32-bit range.
        const std::int64_t px = std::int64_t(bounds->x) + bounds->width / 2, py = bounds->y;
        for (const auto& w : s.windows) {
            if (px >= w.x && px < std::int64_t(w.x) + w.width && py >= w.y && py < std::int64_t(w.y) + w.height) {
                toolbar = &w;
                break;
            }
        }
    }
    // A caption outside all masks, or one without bounds yet, leaves the toolbar on the first
    // window.
    if (!toolbar && !s.windows.empty()) toolbar = &s.windows.front();
    ordered_json out;
    out["resizable"] = s.resizable;
    out["running"] = s.running;
    out["width"] = s.geometry ? ordered_json(s.geometry->width) : ordered_json(nullptr);
    out["scale"] = s.geometry ? ordered_json(s.geometry->scale) : ordered_json(nullptr);
    out["toolbar"] = toolbar ? toolbar->label : std::string();
    if (bounds && toolbar) {
        ordered_json caption;
        // Relative to the toolbar's window: x 2300 on a mask starting at 1920 becomes left 380.
        caption["left"] = std::int64_t(bounds->x) - toolbar->x;
        caption["top"] = std::int64_t(bounds->y) - toolbar->y;
        caption["width"] = bounds->width;
        caption["height"] = bounds->height;
        caption["scale"] = bounds->scale;
        out["caption"] = std::move(caption);
    } else {
        out["caption"] = nullptr;
    }
    const auto& design = s.edited_design ? s.edited_design : s.original_design;
    out["design"] = design ? serialize_subtitle_design(*design) : ordered_json(nullptr);
    return out;
}

// state() takes mu_ itself, so it runs before the lock below, and the events go out after that
// lock is released.
void SubtitleSetup::emit_state() {
    auto st = state();
    if (!st) return;
    std::vector<std::string> labels;
    {
        std::lock_guard lock(mu_);
        labels = labels_locked();
    }
    for (const auto& l : labels) (void)d_.windows->emit(l, "subtitle-setup:state", *st);
}

// The renderer is shown the page's design at the session's current size, while the session keeps
// the page's design unchanged. A page asking for width 500 in a 640 wide setup is drawn at 640,
// yet state() still reports 500.
WindowResult SubtitleSetup::preview_design(const SubtitleDesign& design) {
    SubtitleDesign shown = design;
    {
        std::lock_guard lock(mu_);
        if (!session_ || !session_->begun || !session_->resizable || !session_->geometry)
            return fail_text(kStopBeforeDesign);
        shown.width = session_->geometry->width;
        shown.scale = session_->geometry->scale;
    }
    auto c = controller();
    if (!c) return fail_text(kOverlayNotInitialised);
    if (auto r = c->preview_subtitle_design(shown); !r) return r;
    {
        std::lock_guard lock(mu_);
        // Reached only when the controller took the design, so a refused one leaves the earlier
        // edit in place. The session is checked again because it may have ended while the lock was
        // free.
        if (session_ && session_->begun) session_->edited_design = design;
    }
    emit_state();
    return {};
}

// Only sends the request, with the width as it stands. The session's scale changes when the
// renderer's report arrives through note_geometry.
WindowResult SubtitleSetup::set_scale(std::uint32_t scale) {
    std::uint32_t width;
    {
        std::lock_guard lock(mu_);
        if (!session_ || !session_->begun || !session_->resizable || !session_->geometry)
            return fail_text(kSetupNotResizable);
        width = session_->geometry->width;
    }
    auto c = controller();
    if (!c) return fail_text(kOverlayNotInitialised);
    return c->send_to_running_renderer(command::SetupGeometry{SetupGeometry{width, scale}});
}

// Sends the Setup command again with the same mode. Without a begun setup it succeeds quietly, as
// reset_position does.
WindowResult SubtitleSetup::raise_caption() {
    bool resizable;
    {
        std::lock_guard lock(mu_);
        if (!session_ || !session_->begun) return {};
        resizable = session_->resizable;
    }
    auto c = controller();
    return c ? c->send_to_running_renderer(command::Setup{SetupMode{resizable}}) : WindowResult{};
}

WindowResult SubtitleSetup::reset_position() {
    if (!is_active()) return {};
    auto c = controller();
    return c ? c->reset_subtitle_position() : WindowResult{};
}

// Tells the pages first, then destroys their windows after the delay on a separate thread, so the
// caller does not wait. The job carries its own copies of the delay, clock and labels and does not
// keep the setup alive.
void SubtitleSetup::close_windows(std::vector<std::string> labels) {
    for (const auto& l : labels) (void)d_.windows->emit(l, "subtitle-setup:closing", nullptr);
    std::weak_ptr<SubtitleSetup> weak = weak_from_this();
    OverlayWindows* windows = d_.windows;
    run([labels = std::move(labels), delay = d_.close_delay, clock = d_.clock, windows, weak] {
        clock->sleep_for(delay);
        // The windows belong to the shell, which outlives the setup; the
        // weak pointer only tells whether the process still runs it.
        if (!weak.lock()) return;
        for (const auto& l : labels)
            if (windows->exists(l)) (void)windows->destroy(l);
    });
}

// Ends the setup by a save or a cancel. Later steps run even if an earlier one fails, so the masks
// close and the main window is restored in any case.
WindowResult SubtitleSetup::finish(bool save) {
    std::optional<Session> taken;
    {
        std::lock_guard lock(mu_);
        if (!session_ || !session_->begun) return {};
        // Taking the session under the lock lets one caller win when Esc, a page and a renderer
        // failure end the setup together; the others find the slot empty. It also frees the slot
        // for the next reserve at once.
        taken = std::exchange(session_, std::nullopt);
    }
    const Session& s = *taken;
    std::vector<std::string> labels;
    for (const auto& w : s.windows) labels.push_back(w.label);
    close_windows(std::move(labels));

    auto c = controller();
    WindowResult first;
    // Keeps the first failure and drops later ones.
    auto note = [&first](WindowResult r) {
        if (!r && first) first = std::move(r);
    };
    if (c) {
        // A save that changed only the size: the renderer draws it already,
        // and the kept design takes it too, so that a later cancel or the
        // next start does not bring the old size back.
        if (save && s.resizable && !s.edited_design && s.geometry) c->keep_design_geometry(*s.geometry);
        // Sends the kept design back on a cancel, and on a save with an edited design, which the
        // main page receives below. A save without an edit skips it.
        if (!(save && !s.edited_design)) {
            auto undone = c->send_to_running_renderer(command::Design{c->current_subtitle_design()});
            const bool ok = undone.has_value();
            note(std::move(undone));
            // The position goes back only on a cancel, and only after the renderer took the
            // design. With no saved position the caption returns to its default place through
            // reset_subtitle_position.
            if (!save && ok) {
                if (s.original_position)
                    note(c->send_to_running_renderer(command::RestorePosition{*s.original_position}));
                else
                    note(c->reset_subtitle_position());
            }
        }
        note(c->send_to_running_renderer(command::Setup{std::nullopt}));
        if (!s.running) note(c->show_overlay(false));
    }
    // A save is an object even when it hands nothing over (a setup that
    // could only move the caption, whose place is saved already): null
    // would tell the main page the setup was cancelled.
    ordered_json result = nullptr;
    if (save) {
        result = ordered_json::object();
        result["geometry"] = s.resizable && s.geometry
                                 ? ordered_json{{"width", s.geometry->width}, {"scale", s.geometry->scale}}
                                 : ordered_json(nullptr);
        result["design"] =
            s.resizable && s.edited_design ? serialize_subtitle_design(*s.edited_design) : ordered_json(nullptr);
    }
    (void)d_.windows->emit(kMain, "subtitle-setup:finished", std::move(result));
    if (d_.restore_main_window) {
        if (auto r = d_.restore_main_window(); !r) return r;
    }
    return first;
}

// Ends the setup without sending the renderer anything or restoring the main window, unlike
// finish. The masks still close, and the main page gets the same null as for a cancel.
void SubtitleSetup::abandon() {
    std::optional<Session> taken;
    {
        std::lock_guard lock(mu_);
        if (!session_ || !session_->begun) return;
        taken = std::exchange(session_, std::nullopt);
    }
    std::vector<std::string> labels;
    for (const auto& w : taken->windows) labels.push_back(w.label);
    close_windows(std::move(labels));
    (void)d_.windows->emit(kMain, "subtitle-setup:finished", nullptr);
}

void SubtitleSetup::note_geometry(const SetupGeometry& geometry) {
    // A size the renderer would refuse is not kept: it would come back to it
    // in the next preview, scale step or saved design.
    if (!setup_geometry_in_range(geometry)) return;
    {
        std::lock_guard lock(mu_);
        if (!session_ || !session_->begun) return;
        // From here preview_design, set_scale and a save all use this size.
        session_->geometry = geometry;
    }
    emit_state();
}

void SubtitleSetup::refresh_state() { emit_state(); }

void SubtitleSetup::start_escape_watcher(std::uint64_t serial) {
    std::weak_ptr<SubtitleSetup> weak = weak_from_this();
    OverlayWindows* windows = d_.windows;
    run([weak, windows, serial, poll = d_.escape_poll, clock = d_.clock] {
        // The first reading is the baseline: a key already held when the setup begins has to be
        // released before a press counts.
        bool was_down = windows->escape_down();
        while (true) {
            clock->sleep_for(poll);
            auto self = weak.lock();
            // The strong pointer is taken after each sleep and dropped at the end of the round, so
            // the watcher does not keep the setup alive while it waits. The serial ends it once
            // its own setup is over.
            if (!self || !self->is_current(serial)) return;
            const bool down = windows->escape_down();
            if (down && !was_down) {
                // The cancel is posted to the windows rather than run on this thread, and looks
                // the setup up again because it may be gone by then.
                windows->post([weak] {
                    if (auto s = weak.lock()) (void)s->finish(false);
                });
                return;
            }
            was_down = down;
        }
    });
}

}  // namespace tsr
