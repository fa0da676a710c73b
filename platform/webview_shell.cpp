/*
 * Carries the traffic between the pages in the shell's windows and the program, and keeps one
 * record per open window. A page's text enters at handle_page_message, is parsed into a PageCall
 * and goes to the on_call handler; the answer travels back through a Reply, which posts it to the
 * window thread and drops it if the page has changed since. run_builtin answers the `plugin:`
 * commands for windows, events and app details, and its window changes go through apply to the
 * native hooks. Events take the same posted route, but reach only windows whose page listens for
 * that name. windows_ holds the records, and posting works until end_posting is called.
 */
#include "common/result.hpp"
#include "platform/webview_shell.hpp"

#include <algorithm>
#include <cmath>

#include "platform/secure_random.hpp"
#include "common/text.hpp"

namespace tsr::platform {

// ---- Reply ------------------------------------------------------------------

struct Reply::State {
    // Guards done, since copies of one Reply can answer from different threads.
    std::mutex mu;
    bool done = false;
    Sink sink;
    // Runs when the last copy of the Reply is gone, so no lock is needed. A call that was dropped
    // without an answer still gets an error, and the page is not left waiting for it.
    ~State() {
        if (!done && sink) sink(std::unexpected(std::string("the command ended without a reply")));
    }
};

// Copies of a Reply share this one State, so an answer through one copy counts for the others too.
Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

// The first answer wins: a second send finds done set and returns without effect. A Reply without
// state ignores the call.
void Reply::send(CallResult result) const {
    if (!state_) return;
    Sink sink;
    {
        std::lock_guard lock(state_->mu);
        if (state_->done) return;
        // Set before the sink runs, so neither a concurrent send nor the destructor of State can
        // answer a second time.
        state_->done = true;
        sink = state_->sink;
    }
    // Called after the lock is released, so a sink that asks answered() on the same Reply does not
    // deadlock.
    if (sink) sink(std::move(result));
}

bool Reply::answered() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->done;
}

// ---- messages ---------------------------------------------------------------

std::string_view window_event_name(WindowEventKind kind) {
    // window_event puts "shell:window-" in front of these names, so Moved reaches the page as
    // "shell:window-moved". Changing a text here breaks the pages that listen for it.
    switch (kind) {
        case WindowEventKind::CloseRequested: return "close-requested";
        case WindowEventKind::Shown: return "shown";
        case WindowEventKind::Hidden: return "hidden";
        case WindowEventKind::Moved: return "moved";
        case WindowEventKind::Resized: return "resized";
        case WindowEventKind::Focused: return "focused";
        case WindowEventKind::Unfocused: return "unfocused";
        case WindowEventKind::Destroyed: return "destroyed";
    }
    return "unknown";
}

// The page matches the answer to its call by id. Success gives {"id":7,"ok":...} and failure
// {"id":7,"err":"..."}; exactly one of the two keys is present.
std::string reply_message(std::uint64_t id, const CallResult& result) {
    ordered_json m;
    m["id"] = id;
    if (result)
        m["ok"] = *result;
    else
        m["err"] = result.error();
    // With `replace`, invalid UTF-8 in a result or error text becomes the replacement character;
    // the default handler would throw and the call would stay unanswered.
    return m.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Goes through the ordered overload so that both kinds of payload get the same envelope.
std::string event_message(std::string_view event, const json& payload) {
    return event_message(event, ordered_json(payload));
}

// ordered_json keeps keys in insertion order, so the payload's own key order survives into the
// text sent to the page.
std::string event_message(std::string_view event, const ordered_json& payload) {
    ordered_json m;
    m["event"] = std::string(event);
    m["payload"] = payload;
    return m.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Accepts ASCII letters, digits and - / : _ in a name that is not empty. "shell:window-moved"
// passes; "my event" fails on the space.
bool is_page_event_name(std::string_view event) {
    if (event.empty()) return false;
    for (char c : event) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

JsonReadOptions page_message_reading() {
    JsonReadOptions options;
    options.byte_array_key = "data";
    options.byte_array_depth = 2;
    return options;
}

// The error carries the call's id whenever it could be read, because handle_page_message can
// answer only with an id. The checks therefore look for the id first and put it into each later
// error.
tsr::Result<PageMessage, std::pair<std::optional<std::uint64_t>, std::string>> parse_page_message(
    std::string_view text, TakenBytes* taken) {
    JsonReadOptions options = page_message_reading();
    options.taken = taken;
    auto parsed = read_json(text, options);
    if (!parsed) {
        // Refused as a whole (too deep, say): still answer the call if its id
        // and command can be told.
        std::optional<std::uint64_t> id;
        // The full read failed, so the raw text is skimmed for its top-level scalars alone. With
        // an id and a string cmd the error can name the command; with just an id it is the general
        // message.
        if (auto top = skim_top_level_scalars(text)) {
            if (auto it = top->find("id"); it != top->end()) id = json_u64(*it);
            auto cmd = top->find("cmd");
            if (id && cmd != top->end() && cmd->is_string())
                return std::unexpected(std::pair{id, "invalid args `args` for command `" + cmd->get<std::string>() +
                                                         "`: " + parsed.error().describe()});
        }
        return std::unexpected(std::pair{id, "invalid message: " + parsed.error().describe()});
    }
    json& v = *parsed;
    if (!v.is_object()) return std::unexpected(std::pair{std::optional<std::uint64_t>{}, std::string("invalid message: not an object")});
    auto id_it = v.find("id");
    std::optional<std::uint64_t> id;
    if (id_it != v.end()) id = json_u64(*id_it);
    if (!id) return std::unexpected(std::pair{std::optional<std::uint64_t>{}, std::string("invalid message: no id")});
    PageMessage m;
    m.id = *id;
    auto cmd = v.find("cmd");
    if (cmd == v.end() || !cmd->is_string())
        return std::unexpected(std::pair{id, std::string("invalid message: cmd must be a string")});
    m.cmd = cmd->get<std::string>();
    auto args = v.find("args");
    // Missing and null args both mean a call without arguments and leave m.args as PageMessage
    // initializes it. An array or a scalar is refused.
    if (args != v.end() && !args->is_null()) {
        if (!args->is_object()) return std::unexpected(std::pair{id, std::string("invalid message: args must be an object")});
        m.args = std::move(*args);
    }
    return m;
}

// Example: "default-src 'self'; style-src 'self'" with one script hash H and nothing else becomes
// "default-src 'self'; style-src 'self'; script-src 'self' H". Empty source lists leave their
// directive untouched.
std::string complete_content_policy(std::string_view policy, const std::vector<std::string>& script_hashes,
                                    const std::vector<std::string>& style_hashes,
                                    const std::vector<std::string>& extra_connect_sources) {
    // Split into directives, extend the ones named, add script-src when a
    // script hash needs it (it then starts from default-src 'self').
    std::vector<std::string> directives;
    std::size_t pos = 0;
    // `<=` pairs with `end + 1` below: for "a; b" (size 4) pos goes 0, 2, 5 and the loop stops.
    // After a trailing ';' pos equals the size, where substr still returns an empty view, which is
    // skipped.
    while (pos <= policy.size()) {
        auto end = policy.find(';', pos);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view d = policy.substr(pos, end - pos);
        while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
        while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
        if (!d.empty()) directives.emplace_back(d);
        pos = end + 1;
    }
    auto extend = [&](std::string_view name, const std::vector<std::string>& sources, bool create) {
        if (sources.empty()) return;
        for (auto& d : directives) {
            // The space after the name keeps "script-src" from matching a longer directive such as
            // "script-src-elem".
            if (d == name || d.starts_with(std::string(name) + " ")) {
                for (const auto& s : sources) d += " " + s;
                return;
            }
        }
        if (!create) return;
        // A directive of its own replaces the default-src fallback for its kind of resource, so
        // 'self' is named again; with the hashes alone, files from the page's own origin would be
        // blocked.
        std::string d(name);
        d += " 'self'";
        for (const auto& s : sources) d += " " + s;
        directives.push_back(std::move(d));
    };
    extend("script-src", script_hashes, true);
    extend("style-src", style_hashes, true);
    extend("connect-src", extra_connect_sources, true);
    std::string out;
    for (std::size_t i = 0; i < directives.size(); ++i) {
        if (i) out += "; ";
        out += directives[i];
    }
    return out;
}

// Returns nullopt when there is no asset source or neither the path nor the fallback exists. Only
// text/html gets a content policy; for other types it stays empty.
std::optional<ServedAsset> serve_asset(const ShellOptions& options, std::string_view asset_path,
                                       const std::vector<std::string>& extra_connect_sources) {
    if (!options.assets) return std::nullopt;
    std::string path(asset_path);
    auto asset = options.assets->get(path);
    if (!asset && options.unknown_paths_serve_index) {
        // path itself is changed, not just the lookup, because the script and style hashes below
        // are fetched by path and must belong to the page really served.
        path = "/index.html";
        asset = options.assets->get(path);
    }
    if (!asset) return std::nullopt;
    ServedAsset out{std::move(*asset), {}};
    if (out.asset.content_type != "text/html") return out;
    std::vector<std::string> styles = options.assets->style_hashes(path);
    if (out.asset.bytes.find(kStyleNoncePlaceholder) != std::string::npos) {
        // Without a fresh nonce the marked element must not apply: the
        // placeholder then stays, and no directive names it.
        if (auto nonce = random_uuid_hex()) {
            // Each occurrence gets the same nonce, so the single 'nonce-...' source added below
            // covers them all. The nonce is drawn anew for each page served.
            for (std::size_t at; (at = out.asset.bytes.find(kStyleNoncePlaceholder)) != std::string::npos;)
                out.asset.bytes.replace(at, kStyleNoncePlaceholder.size(), *nonce);
            styles.push_back("'nonce-" + *nonce + "'");
        }
    }
    // Must come after the nonce step, since styles may have gained the nonce there.
    out.content_policy = complete_content_policy(options.content_policy, options.assets->script_hashes(path), styles,
                                                 extra_connect_sources);
    return out;
}

// ---- monitors ---------------------------------------------------------------

const MonitorInfo* monitor_for_window(const std::vector<MonitorInfo>& monitors, const PixelRect& w) {
    // Picks the monitor with the largest overlap, or the nearest one if none overlaps. The result
    // points into `monitors`, so that list must outlive it; it is null only for an empty list. A
    // window spanning x 100 to 500 and y 0 to 300 over monitors that meet at x 400 overlaps them
    // by 90000 and 30000 pixels, so the left one wins.
    const MonitorInfo* best = nullptr;
    std::int64_t best_overlap = 0;
    std::int64_t best_distance = 0;
    for (const auto& m : monitors) {
        const PixelRect& b = m.bounds;
        const std::int64_t ow = std::max(0, std::min(w.right, b.right) - std::max(w.left, b.left));
        const std::int64_t oh = std::max(0, std::min(w.bottom, b.bottom) - std::max(w.top, b.top));
        // Both factors are 64-bit, as the product of two large pixel sizes can exceed 32 bits.
        const std::int64_t overlap = ow * oh;
        // Squared gap between the two rectangles (0 when they touch or overlap).
        const std::int64_t dx = std::max({0, b.left - w.right, w.left - b.right});
        const std::int64_t dy = std::max({0, b.top - w.bottom, w.top - b.bottom});
        // Left squared, as only the order matters: gaps of 30 and 40 pixels give 2500.
        const std::int64_t distance = dx * dx + dy * dy;
        // Distance decides only while nothing has overlapped yet. The comparisons are strict, so
        // on a tie the earlier monitor in the list stays.
        if (!best || overlap > best_overlap || (overlap == 0 && best_overlap == 0 && distance < best_distance)) {
            best = &m;
            best_overlap = overlap;
            best_distance = distance;
        }
    }
    return best;
}

namespace {

// The scale factor is fixed at 1.0, matching the "scale_factor" answer in builtin_window, and the
// rectangles are passed on unscaled.
json monitor_json(const MonitorInfo& m) {
    auto rect = [](const PixelRect& r) {
        return json{{"position", {{"x", r.left}, {"y", r.top}}}, {"size", {{"width", r.width()}, {"height", r.height()}}}};
    };
    json out = rect(m.bounds);
    out["name"] = m.name;
    out["scaleFactor"] = 1.0;
    out["workArea"] = rect(m.work_area);
    return out;
}

}  // namespace

// ---- Shell ------------------------------------------------------------------

PixelRect Shell::window_rect(const WindowEntry& e) const {
    // Position and size are rounded separately, halves away from zero, and then added: x 10.5 and
    // width 100.5 give left 11 and right 112.
    const auto x = static_cast<std::int32_t>(std::lround(e.state.x));
    const auto y = static_cast<std::int32_t>(std::lround(e.state.y));
    return {x, y, x + static_cast<std::int32_t>(std::lround(e.state.width)),
            y + static_cast<std::int32_t>(std::lround(e.state.height))};
}

// Opens nothing yet; the configured windows are created by start_windows.
Shell::Shell(ShellOptions options) : options_(std::move(options)) {}
Shell::~Shell() = default;

// Hands fn to the native queue, or drops it silently once posting has ended. Callers that must
// know the difference use post_if_open.
void Shell::post(std::function<void()> fn) {
    if (!post_if_open(fn)) {
        // Destroyed here, outside the lock: its owner may post again.
        fn = nullptr;
    }
}

// fn is moved from only on success. On false the caller still owns it and destroys it after this
// lock is released; destroying it in here could lead to another post, which needs the same mutex.
bool Shell::post_if_open(std::function<void()>& fn) {
    std::lock_guard lock(post_mu_);
    if (posting_ended_) return false;
    // Called with the lock held, so once end_posting has returned, no post_native call from here
    // is running and none can follow.
    post_native(std::move(fn));
    return true;
}

void Shell::end_posting() {
    std::lock_guard lock(post_mu_);
    posting_ended_ = true;
}

// Has to be called on the window thread itself, as it records the calling thread's id for
// on_window_thread.
void Shell::mark_window_thread() { window_thread_ = std::this_thread::get_id(); }

bool Shell::on_window_thread() const { return window_thread_.load() == std::this_thread::get_id(); }

// Null for an unknown label. The pointer leads into windows_ and dangles once that window is
// erased, so look the entry up again after anything that may destroy windows.
Shell::WindowEntry* Shell::entry(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
}

const Shell::WindowEntry* Shell::entry(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
}

bool Shell::has_window(std::string_view label) const { return entry(label) != nullptr; }

std::vector<std::string> Shell::window_labels() const {
    std::vector<std::string> out;
    for (const auto& [label, _] : windows_) out.push_back(label);
    return out;
}

// Returns a copy, which does not follow later changes to the window.
std::optional<WindowState> Shell::window_state(std::string_view label) const {
    const auto* e = entry(label);
    if (!e) return std::nullopt;
    return e->state;
}

// Labels are the keys of windows_, so an empty or already used one is refused before anything is
// created.
tsr::Result<void> Shell::open_window(const WindowConfig& config) {
    if (config.label.empty()) return std::unexpected(std::string("a window needs a label"));
    if (entry(config.label)) return std::unexpected("a window with the label `" + config.label + "` already exists");
    WindowEntry e;
    e.config = config;
    e.state.label = config.label;
    e.state.title = config.title;
    e.state.width = config.width;
    e.state.height = config.height;
    e.state.min_size = config.min_size;
    e.state.max_size = config.max_size;
    e.state.resizable = config.resizable;
    e.state.always_on_top = config.always_on_top;
    e.state.focusable = config.focusable;
    e.state.decorations = config.decorations;
    e.state.visible = false;
    // The entry is stored first because create_native gets a reference to it, and that must be the
    // one in the map, not the local e.
    auto [it, _] = windows_.emplace(config.label, std::move(e));
    if (auto r = create_native(it->second); !r) {
        // Takes the entry out again, so has_window does not report a window that failed to open
        // and the label can be used for another try.
        windows_.erase(it);
        return r;
    }
    return {};
}

tsr::Result<void> Shell::apply(std::string_view label, const WindowOp& op) {
    auto* e = entry(label);
    if (!e) return std::unexpected("window not found: " + std::string(label));
    // A copy, because Destroy erases the entry that holds the label while the name is still in
    // use.
    std::string name = e->config.label;
    if (op.kind == WindowOpKind::Close) {
        // The handler may veto the close. That counts as success: the window stays open and the
        // caller gets no error.
        if (window_event(name, WindowEventKind::CloseRequested)) return {};
        // Goes through apply again so the label is looked up afresh, since the handler may have
        // removed the window in the meantime.
        return apply(name, WindowOp{WindowOpKind::Destroy});
    }
    if (op.kind == WindowOpKind::Destroy) {
        destroy_native(name);
        // Sent between destroying the native window and erasing the entry: the handler can still
        // query the window's state by label, and window_event still finds the entry.
        window_event(name, WindowEventKind::Destroyed);
        windows_.erase(name);
        return {};
    }
    return apply_native(*e, op);
}

// The label is looked up when the job runs, not now, so an event for a window that closed in
// between is dropped.
void Shell::emit_to(std::string label, std::string event, json payload) {
    post([this, label = std::move(label), event = std::move(event), payload = std::move(payload)] {
        deliver_event(label, event, payload);
    });
}

void Shell::emit_all(std::string event, json payload) {
    post([this, event = std::move(event), payload = std::move(payload)] {
        // window_labels returns a copy, so the loop does not iterate over windows_ itself while
        // events are being delivered.
        for (const auto& label : window_labels()) deliver_event(label, event, payload);
    });
}

void Shell::deliver_event(const std::string& label, const std::string& event, const json& payload) {
    const auto* e = entry(label);
    if (!e) return;
    // Checked before event_message, so an event nobody listens for costs no serialization.
    if (!e->listened.contains(event)) return;
    deliver(label, event_message(event, payload));
}

// Counterpart of deliver_event for a message that is already serialized; `event` serves only for
// the listener check.
void Shell::deliver_message(const std::string& label, const std::string& event, const std::string& message) {
    const auto* e = entry(label);
    if (!e) return;
    if (!e->listened.contains(event)) return;
    deliver(label, message);
}

// Success means the job was queued, not that a page received it: the window may be gone or not
// listening when the job runs.
tsr::Result<void> Shell::emit_ordered_to(std::string label, std::string event, ordered_json payload) {
    if (!is_page_event_name(event)) return std::unexpected("invalid event name: " + event);
    // Serialized on the calling thread, which leaves the window thread only the delivery.
    std::string message = event_message(event, payload);
    std::function<void()> job = [this, label = std::move(label), event, message = std::move(message)] {
        deliver_message(label, event, message);
    };
    if (!post_if_open(job)) {
        job = nullptr;
        return std::unexpected(std::string("the window thread has stopped"));
    }
    return {};
}

// A new page starts without listeners and has to register its own. The higher generation makes
// answers to the previous page's calls fall away in handle_page_message.
void Shell::page_loaded(const std::string& label) {
    if (auto* e = entry(label)) {
        ++e->page_generation;
        e->listened.clear();
    }
}

// The program's handler runs before the page hears of the event. The entry is looked up after it,
// because the handler may have removed the window.
bool Shell::window_event(const std::string& label, WindowEventKind kind) {
    bool prevented = false;
    if (options_.handlers.on_window_event) prevented = options_.handlers.on_window_event(label, kind);
    if (const auto* e = entry(label)) {
        json payload = {{"label", label}};
        // Moved adds x and y, Resized adds width and height; the other kinds carry just the label.
        if (kind == WindowEventKind::Moved) {
            payload["x"] = e->state.x;
            payload["y"] = e->state.y;
        } else if (kind == WindowEventKind::Resized) {
            payload["width"] = e->state.width;
            payload["height"] = e->state.height;
        }
        deliver_event(label, "shell:window-" + std::string(window_event_name(kind)), payload);
    }
    // A veto counts for CloseRequested alone; for other kinds the handler's return value is
    // ignored.
    return kind == WindowEventKind::CloseRequested && prevented;
}

// Windows open before the setup hook runs, so the hook can already find them by label. The first
// failure ends the start, and windows opened before it stay open.
tsr::Result<void> Shell::start_windows() {
    for (const auto& config : options_.windows) {
        if (auto r = open_window(config); !r) return r;
    }
    if (options_.handlers.on_setup) {
        TSR_TRY_PREFIXED("error encountered during setup hook: ", options_.handlers.on_setup());
    }
    return {};
}

void Shell::handle_page_message(const std::string& label, PageOrigin origin, PageText text) {
    auto* e = entry(label);
    if (!e) return;
    // Remembers which page asked. If the call arrives at generation 3 and the page reloads before
    // the answer, the entry is at 4 and the answer is discarded; the new page may be using the
    // same id for another call.
    std::uint64_t generation = e->page_generation;
    // Builds the Reply for one id. It can be answered from another thread, since its sink only
    // serializes the result and posts the delivery. The sink holds `this`, so the shell must
    // outlive unanswered replies.
    auto answer_to = [this, label, generation](std::uint64_t id) {
        return Reply([this, label, generation, id](CallResult result) {
            std::string msg = reply_message(id, result);
            post([this, label, generation, msg = std::move(msg)] {
                const auto* w = entry(label);
                if (w && w->page_generation == generation) deliver(label, msg);
            });
        });
    };
    // A refused text is not parsed; it is only skimmed for the id, so that the call can be
    // answered with the size error.
    if (text.is_refused()) {
        std::optional<std::uint64_t> id;
        if (auto top = skim_top_level_scalars(text.view()); top) {
            if (auto it = top->find("id"); it != top->end()) id = json_u64(*it);
        }
        text.release();
        if (id) answer_to(*id).err(std::string(kPageMessageTooLarge));
        return;
    }
    auto parsed = parse_page_message(text.view(), text.bytes());
    // Comes after the parse, which reads the text through view().
    text.release();
    if (!parsed) {
        auto& [id, text_err] = parsed.error();
        // Without an id there is no call to answer, so the message is dropped.
        if (id) answer_to(*id).err(text_err);
        return;
    }
    PageCall call;
    // Window and origin come from this function's parameters, not from the message, so the page's
    // text has no influence on them.
    call.window = label;
    call.origin = origin;
    call.cmd = std::move(parsed->cmd);
    call.args = std::move(parsed->args);
    call.reply = answer_to(parsed->id);
    // A handler that lets the call go without answering still produces an error for the page,
    // through the destructor of Reply::State.
    if (options_.handlers.on_call)
        options_.handlers.on_call(std::move(call));
    else
        call.reply.err("Command " + text_excerpt(call.cmd) + " not found");
}

// ---- built-in operations ----------------------------------------------------

namespace {

tsr::Result<std::string> string_arg(const json& args, std::string_view key) {
    auto it = args.find(std::string(key));
    if (it == args.end() || !it->is_string()) return std::unexpected("expected a string `" + std::string(key) + "`");
    return it->get<std::string>();
}

// Integers and fractions are both accepted and returned as double.
tsr::Result<double> number_arg(const json& args, std::string_view key) {
    auto it = args.find(std::string(key));
    if (it == args.end() || !it->is_number()) return std::unexpected("expected a number `" + std::string(key) + "`");
    double v = it->get<double>();
    // NaN would pass the later `<= 0` size checks, as comparisons with it are false.
    if (!std::isfinite(v)) return std::unexpected("expected a finite number `" + std::string(key) + "`");
    return v;
}

tsr::Result<bool> bool_arg(const json& args, std::string_view key) {
    auto it = args.find(std::string(key));
    if (it == args.end() || !it->is_boolean()) return std::unexpected("expected a boolean `" + std::string(key) + "`");
    return it->get<bool>();
}

// Missing or null gives an empty optional, which is a valid answer and not an error.
// {"width":800,"height":600} gives a size; zero or negative sides are refused.
tsr::Result<std::optional<LogicalSize>> size_arg(const json& args, std::string_view key) {
    auto it = args.find(std::string(key));
    if (it == args.end() || it->is_null()) return std::optional<LogicalSize>{};
    if (!it->is_object()) return std::unexpected("expected a size object or null `" + std::string(key) + "`");
    auto w = TSR_TRY(number_arg(*it, "width"));
    auto h = TSR_TRY(number_arg(*it, "height"));
    if (w <= 0 || h <= 0) return std::unexpected(std::string("a size must be positive"));
    return std::optional<LogicalSize>(LogicalSize{w, h});
}

// The shell's own version, answered to "shell_version"; "version" gives the program's from
// options_.identity.
constexpr std::string_view kShellVersion = "1.0.0";

}  // namespace

// Splits "plugin:window|set_size" into facility "window" and operation "set_size". Each path sends
// one answer through call.reply.
void Shell::run_builtin(const PageCall& call) {
    std::string_view name = call.cmd;
    if (!name.starts_with("plugin:")) {
        call.reply.err("Command " + text_excerpt(call.cmd) + " not found");
        return;
    }
    // 7 is the length of "plugin:".
    std::string_view rest = name.substr(7);
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) {
        call.reply.err("Command " + text_excerpt(call.cmd) + " not found");
        return;
    }
    std::string_view facility = rest.substr(0, bar), op = rest.substr(bar + 1);
    CallResult result;
    if (facility == "window")
        result = builtin_window(call, op);
    else if (facility == "event")
        result = builtin_event(call, op);
    else if (facility == "app")
        result = builtin_app(op);
    else
        result = std::unexpected(call.cmd + " is not available in this shell");
    call.reply.send(std::move(result));
}

CallResult Shell::builtin_event(const PageCall& call, std::string_view op) {
    auto event = TSR_TRY(string_arg(call.args, "event"));
    if (event.empty()) return std::unexpected(std::string("an event name must not be empty"));
    if (op == "listen") {
        // Counts registrations per event name, so two listeners in one page for the same event
        // need two unlistens before delivery stops.
        if (auto* e = entry(call.window)) ++e->listened[event];
        return json(nullptr);
    }
    if (op == "unlisten") {
        if (auto* e = entry(call.window)) {
            auto it = e->listened.find(event);
            // The entry has to go at zero, because deliver_event tests only whether the name is
            // present, not its count.
            if (it != e->listened.end() && --it->second <= 0) e->listened.erase(it);
        }
        return json(nullptr);
    }
    // args is const here, and operator[] on a const json must not be used with a missing key,
    // hence the contains test. A missing payload is sent as null.
    json payload = call.args.contains("payload") ? call.args["payload"] : json(nullptr);
    if (op == "emit") {
        emit_all(event, std::move(payload));
        return json(nullptr);
    }
    if (op == "emit_to") {
        auto target = TSR_TRY(string_arg(call.args, "target"));
        // An unknown target is not reported: the page gets null and the event is dropped when the
        // job runs.
        emit_to(target, event, std::move(payload));
        return json(nullptr);
    }
    return std::unexpected(call.cmd + " is not available in this shell");
}

CallResult Shell::builtin_app(std::string_view op) {
    const auto& id = options_.identity;
    if (op == "version") return id.version;
    if (op == "name") return id.name;
    if (op == "identifier") return id.identifier;
    if (op == "shell_version") return std::string(kShellVersion);
    if (op == "supports_multiple_windows") return true;
    return std::unexpected("plugin:app|" + std::string(op) + " is not available in this shell");
}

CallResult Shell::builtin_window(const PageCall& call, std::string_view op) {
    std::string target = call.window;
    // The operation applies to the calling window unless `label` names another one.
    if (auto it = call.args.find("label"); it != call.args.end() && !it->is_null()) {
        if (!it->is_string()) return std::unexpected(std::string("expected a string `label`"));
        target = it->get<std::string>();
    }
    if (op == "get_all_windows") return window_labels();
    if (op == "primary_monitor" || op == "available_monitors") {
        const auto list = monitors();
        // The first monitor in the list is taken as the primary one.
        if (op == "primary_monitor") return list.empty() ? json(nullptr) : monitor_json(list.front());
        json all = json::array();
        for (const auto& m : list) all.push_back(monitor_json(m));
        return all;
    }
    // The operations above need no window; from here on the target must exist. The queries answer
    // from the recorded state and do not ask the native window.
    const auto* e = entry(target);
    if (!e) return std::unexpected("window not found: " + target);
    const WindowState& s = e->state;
    if (op == "is_visible") return s.visible;
    if (op == "is_maximized") return s.maximized;
    if (op == "is_minimized") return s.minimized;
    if (op == "is_always_on_top") return s.always_on_top;
    if (op == "is_focused") return s.focused;
    if (op == "is_resizable") return s.resizable;
    if (op == "is_decorated") return s.decorations;
    if (op == "title") return s.title;
    if (op == "scale_factor") return 1.0;
    // Inner and outer sizes give the same recorded values, and so do the positions below.
    if (op == "inner_size" || op == "outer_size") return json{{"width", s.width}, {"height", s.height}};
    if (op == "inner_position" || op == "outer_position") return json{{"x", s.x}, {"y", s.y}};
    if (op == "current_monitor") {
        // Kept in a local because m points into it.
        const auto list = monitors();
        const MonitorInfo* m = monitor_for_window(list, window_rect(*e));
        return m ? monitor_json(*m) : json(nullptr);
    }

    // The kind is a placeholder: each known operation sets its own below, and an unknown one
    // returns before apply.
    WindowOp wop{WindowOpKind::Show};
    if (op == "show") wop.kind = WindowOpKind::Show;
    else if (op == "hide") wop.kind = WindowOpKind::Hide;
    else if (op == "close") wop.kind = WindowOpKind::Close;
    else if (op == "destroy") wop.kind = WindowOpKind::Destroy;
    else if (op == "center") wop.kind = WindowOpKind::Center;
    else if (op == "minimize") wop.kind = WindowOpKind::Minimize;
    else if (op == "unminimize") wop.kind = WindowOpKind::Unminimize;
    else if (op == "maximize") wop.kind = WindowOpKind::Maximize;
    else if (op == "unmaximize") wop.kind = WindowOpKind::Unmaximize;
    else if (op == "toggle_maximize") wop.kind = WindowOpKind::ToggleMaximize;
    else if (op == "set_focus") wop.kind = WindowOpKind::Focus;
    else if (op == "start_dragging") wop.kind = WindowOpKind::StartDragging;
    else if (op == "set_size") {
        auto w = TSR_TRY(number_arg(call.args, "width"));
        auto h = TSR_TRY(number_arg(call.args, "height"));
        if (w <= 0 || h <= 0) return std::unexpected(std::string("a size must be positive"));
        wop.kind = WindowOpKind::SetSize;
        wop.size = LogicalSize{w, h};
    } else if (op == "set_min_size" || op == "set_max_size") {
        auto sz = TSR_TRY(size_arg(call.args, "size"));
        wop.kind = op == "set_min_size" ? WindowOpKind::SetMinSize : WindowOpKind::SetMaxSize;
        // An empty size is passed on as such, which is how a page's null reaches the native side.
        wop.size = sz;
    } else if (op == "set_position") {
        auto x = TSR_TRY(number_arg(call.args, "x"));
        auto y = TSR_TRY(number_arg(call.args, "y"));
        wop.kind = WindowOpKind::SetPosition;
        wop.x = x;
        wop.y = y;
    } else if (op == "set_always_on_top" || op == "set_resizable") {
        auto v = TSR_TRY(bool_arg(call.args, "value"));
        wop.kind = op == "set_always_on_top" ? WindowOpKind::SetAlwaysOnTop : WindowOpKind::SetResizable;
        wop.flag = v;
    } else if (op == "set_title") {
        auto v = TSR_TRY(string_arg(call.args, "value"));
        wop.kind = WindowOpKind::SetTitle;
        wop.text = v;
    } else {
        return std::unexpected(call.cmd + " is not available in this shell");
    }
    // e and s must not be used after this, because close and destroy erase the entry. A close the
    // handler vetoed also ends in null.
    TSR_TRY(apply(target, wop));
    return json(nullptr);
}

}  // namespace tsr::platform
