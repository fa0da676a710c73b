/*
 * Turns PulseAudio's callback interface into blocking calls that return a Result. The main loop
 * runs callbacks on its own thread; a caller starts an operation through run(), which sleeps on
 * the loop's condition until the operation leaves the running state. Meanwhile the callbacks fill
 * a state struct on the caller's stack and signal the loop, and the caller reads that struct once
 * run() has returned. Connection::open() must have reached the ready state first, since the
 * queries and changes all use its context.
 */
#include "platform/pulse_linux.hpp"

#include <type_traits>

namespace tsr::platform::pulse {

using namespace audio;

// Several PulseAudio codes share one result: a refused connection, an invalid server and a
// terminated connection all become kServiceNotRunning. Codes not listed keep kFail, and the
// message still tells them apart.
Error error_of(int e) {
    std::uint32_t hr = kFail;
    switch (e) {
        case PA_ERR_NOENTITY: hr = kElementNotFound; break;
        case PA_ERR_ACCESS: hr = kAccessDenied; break;
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_INVALIDSERVER:
        case PA_ERR_CONNECTIONTERMINATED: hr = kServiceNotRunning; break;
        case PA_ERR_KILLED: hr = kDeviceInvalidated; break;
        default: break;
    }
    return make_error(hr, pa_strerror(e));
}

namespace {

Props props_of(const pa_proplist* p) {
    Props out;
    void* state = nullptr;
    // state is the iteration's cursor and must start null. pa_proplist_gets gives null for a value
    // that is not valid UTF-8 text, and such a key is left out.
    while (const char* key = pa_proplist_iterate(p, &state)) {
        const char* v = pa_proplist_gets(p, key);
        if (v) out.emplace(key, v);
    }
    return out;
}

// Filled on the loop's thread while the caller sleeps in run(). failed is kept apart from the
// operation's own state because a list can end in an error although the operation itself finished.
template <class T>
struct ListState {
    pa_threaded_mainloop* loop;
    std::vector<T> items;
    bool failed = false;
};

struct SuccessState {
    pa_threaded_mainloop* loop;
    bool ok = false;
};

// Runs on the loop's thread with its lock held, so writing ok does not race with the waiting
// caller. The 0 means the signal does not wait for the caller to acknowledge it.
void on_success(pa_context*, int ok, void* userdata) {
    auto* s = static_cast<SuccessState*>(userdata);
    s->ok = ok != 0;
    pa_threaded_mainloop_signal(s->loop, 0);
}

void on_state(pa_context*, void* userdata) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0); }

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open() {
    // Owned from the start, so the early returns below clean up through the destructor, which
    // accepts a null loop or context.
    std::unique_ptr<Connection> c(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return std::unexpected(make_error(kFail, "PulseAudio main loop could not be created"));
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "tessarin");
    if (!c->context_) return std::unexpected(make_error(kFail, "PulseAudio context could not be created"));
    // Set before connecting, so that no state change can pass without waking the wait below.
    pa_context_set_state_callback(c->context_, on_state, c->loop_);
    if (pa_threaded_mainloop_start(c->loop_) < 0)
        return std::unexpected(make_error(kFail, "PulseAudio main loop could not be started"));
    pa_threaded_mainloop_lock(c->loop_);
    int rc = pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    if (rc >= 0) {
        for (;;) {
            pa_context_state_t st = pa_context_get_state(c->context_);
            if (st == PA_CONTEXT_READY) break;
            // Failed and terminated are the states that are not good; the ones in between, such as
            // connecting or authorizing, mean waiting on.
            if (!PA_CONTEXT_IS_GOOD(st)) {
                rc = -1;
                break;
            }
            pa_threaded_mainloop_wait(c->loop_);
        }
    }
    // The error is read while the lock is held and before c, which owns the context, is destroyed
    // by the return.
    Error err;
    if (rc < 0) err = c->context_error();
    pa_threaded_mainloop_unlock(c->loop_);
    if (rc < 0) return std::unexpected(err);
    return c;
}

// The order matters. Disconnecting needs the lock, but stopping must happen without it, because
// stop joins the loop's thread, which may need the lock to finish. The context uses the loop's
// API, so it is released before the loop is freed.
Connection::~Connection() {
    if (loop_) {
        if (context_) {
            pa_threaded_mainloop_lock(loop_);
            pa_context_disconnect(context_);
            pa_threaded_mainloop_unlock(loop_);
        }
        pa_threaded_mainloop_stop(loop_);
    }
    if (context_) pa_context_unref(context_);
    if (loop_) pa_threaded_mainloop_free(loop_);
}

Error Connection::context_error() {
    // A failure can leave the context's errno at PA_OK, for instance when a callback only reported
    // ok as 0. It becomes "unknown" so that an error never carries the text for success.
    int e = pa_context_errno(context_);
    return error_of(e == PA_OK ? PA_ERR_UNKNOWN : e);
}

// Starts an operation under the loop's lock and waits for it to finish; false
// when it could not be started or was cancelled (the context failed).
template <class Start>
bool Connection::run(Start start) {
    // Must not be called from the loop's own thread, which would wait for itself. The wait gives
    // up the lock while asleep, letting callbacks run. A wakeup may belong to something else, such
    // as a context state change, hence the loop around the state check.
    pa_threaded_mainloop_lock(loop_);
    pa_operation* op = start();
    bool ok = op != nullptr;
    if (op) {
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        ok = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(loop_);
    return ok;
}

namespace {

// A sink or a source, as the list callbacks hand them over.
template <class Info>
void on_node(pa_context*, const Info* i, int eol, void* u) {
    // eol is 0 for an item, positive at the end of the list and negative on an error. In the last
    // two cases i holds no item, so the function returns before touching it.
    auto* s = static_cast<ListState<NodeInfo>*>(u);
    if (eol < 0) s->failed = true;
    if (eol) {
        pa_threaded_mainloop_signal(s->loop, 0);
        return;
    }
    NodeInfo n;
    n.index = i->index;
    n.name = i->name ? i->name : "";
    n.props = props_of(i->proplist);
    n.sample = i->sample_spec;
    // A node without an active port, or whose port's availability is unknown, does not count as
    // unavailable.
    n.port_unavailable = i->active_port && i->active_port->available == PA_PORT_AVAILABLE_NO;
    n.owner_module = i->owner_module;
    // monitor_of_sink exists only in pa_source_info and monitor_source_name only in pa_sink_info,
    // so each access must be compiled for its own type alone.
    if constexpr (std::is_same_v<Info, pa_source_info>) n.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    if constexpr (std::is_same_v<Info, pa_sink_info>) n.monitor_source = i->monitor_source_name ? i->monitor_source_name : "";
    s->items.push_back(std::move(n));
}

}  // namespace

Result<std::vector<NodeInfo>> Connection::sinks() {
    ListState<NodeInfo> st{loop_, {}, false};
    if (!run([&] { return pa_context_get_sink_info_list(context_, on_node<pa_sink_info>, &st); }) || st.failed)
        return std::unexpected(context_error());
    return std::move(st.items);
}

Result<std::vector<NodeInfo>> Connection::sources() {
    ListState<NodeInfo> st{loop_, {}, false};
    if (!run([&] { return pa_context_get_source_info_list(context_, on_node<pa_source_info>, &st); }) || st.failed)
        return std::unexpected(context_error());
    return std::move(st.items);
}

Result<std::vector<SinkInputInfo>> Connection::sink_inputs() {
    ListState<SinkInputInfo> st{loop_, {}, false};
    // Captures nothing, so it converts to the C function pointer libpulse takes; its state travels
    // through u.
    auto cb = [](pa_context*, const pa_sink_input_info* i, int eol, void* u) {
        auto* s = static_cast<ListState<SinkInputInfo>*>(u);
        if (eol < 0) s->failed = true;
        if (eol) {
            pa_threaded_mainloop_signal(s->loop, 0);
            return;
        }
        s->items.push_back(SinkInputInfo{i->index, i->sink, i->owner_module, props_of(i->proplist)});
    };
    if (!run([&] { return pa_context_get_sink_input_info_list(context_, cb, &st); }) || st.failed)
        return std::unexpected(context_error());
    return std::move(st.items);
}

Result<ServerDefaults> Connection::defaults() {
    struct State {
        pa_threaded_mainloop* loop;
        ServerDefaults d;
    } st{loop_, {}};
    auto cb = [](pa_context*, const pa_server_info* i, void* u) {
        auto* s = static_cast<State*>(u);
        if (i) {
            s->d.sink = i->default_sink_name ? i->default_sink_name : "";
            s->d.source = i->default_source_name ? i->default_source_name : "";
        }
        pa_threaded_mainloop_signal(s->loop, 0);
    };
    if (!run([&] { return pa_context_get_server_info(context_, cb, &st); })) return std::unexpected(context_error());
    return st.d;
}

Result<std::uint32_t> Connection::load_module(const std::string& name, const std::string& arguments) {
    struct State {
        pa_threaded_mainloop* loop;
        // Starts invalid, so a load whose callback never delivers an index is reported as a
        // failure.
        std::uint32_t index = PA_INVALID_INDEX;
    } st{loop_};
    auto cb = [](pa_context*, std::uint32_t idx, void* u) {
        auto* s = static_cast<State*>(u);
        s->index = idx;
        pa_threaded_mainloop_signal(s->loop, 0);
    };
    if (!run([&] { return pa_context_load_module(context_, name.c_str(), arguments.c_str(), cb, &st); }) ||
        st.index == PA_INVALID_INDEX)
        return std::unexpected(context_error());
    return st.index;
}

Result<void> Connection::unload_module(std::uint32_t index) {
    SuccessState st{loop_};
    // Two ways to fail: the operation did not complete, or it completed and the server answered
    // with ok 0.
    if (!run([&] { return pa_context_unload_module(context_, index, on_success, &st); }) || !st.ok)
        return std::unexpected(context_error());
    return {};
}

Result<void> Connection::set_default_sink(const std::string& name) {
    SuccessState st{loop_};
    if (!run([&] { return pa_context_set_default_sink(context_, name.c_str(), on_success, &st); }) || !st.ok)
        return std::unexpected(context_error());
    return {};
}

Result<void> Connection::set_default_source(const std::string& name) {
    SuccessState st{loop_};
    if (!run([&] { return pa_context_set_default_source(context_, name.c_str(), on_success, &st); }) || !st.ok)
        return std::unexpected(context_error());
    return {};
}

Result<std::string> proplist_text(const std::vector<std::pair<std::string, std::string>>& props) {
    std::string out;
    for (const auto& [key, value] : props) {
        // Keys are written bare, so one holding a space, "=", a quote or a backslash would break
        // the text apart and is refused. Values are quoted and escaped instead: key k with value
        // a"b\c becomes k="a\"b\\c".
        if (value.find('\'') != std::string::npos || key.find_first_of(" =\"'\\") != std::string::npos)
            return std::unexpected(make_error(kFail, "a property value cannot hold a single quote"));
        if (!out.empty()) out += ' ';
        out += key;
        out += "=\"";
        for (char c : value) {
            if (c == '\\' || c == '"') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out;
}

}  // namespace tsr::platform::pulse
