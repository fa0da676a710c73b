// Listening to a capture endpoint (the cable's output and the own driver's
// receive endpoint), the render endpoints a user may pick, and the virtual
// cable's endpoints as device set-up sees them: inspection, hiding the
// 16-channel variants and showing disabled cable endpoints again.
#include "client/win_audio.hpp"
#include "client/win_audio_detail.hpp"

namespace tsr {

using namespace win_audio_detail;

namespace {

// Gives the numeric type tag for error messages, so a tag of 3 reads VARENUM(3).
std::string varenum(pa::VarType vt) { return "VARENUM(" + std::to_string(static_cast<unsigned>(vt)) + ")"; }

// An endpoint that is inactive or has a blank name is treated as not found, even if its id
// matches. The result points into the caller's records and is valid only as long as they are.
const EndpointRecord* find_render_record(std::span<const EndpointRecord> records, std::string_view target) {
    for (const auto& r : records)
        if (r.flow == pa::Flow::Render && r.state == pa::kStateActive && ascii_iequal(r.id, target) && !is_blank(r.name))
            return &r;
    return nullptr;
}

// Commits after this one property, so consecutive calls take effect in the order they are made.
// configure_cable_listen depends on that to switch off before it touches the target.
Fallible<void> write_listen(pa::PropertyStore& store, const pa::PropertyKey& key, const pa::PropVariant& value) {
    if (auto set = store.set(key, value); !set) return std::unexpected(set.error().text);
    if (auto done = store.commit(); !done) return std::unexpected(done.error().text);
    return {};
}

Fallible<void> write_switch(pa::PropertyStore& store, bool on) {
    return write_listen(store, pa::keys::kListenEnabled, pa::PropVariant::of_bool(on));
}

// Adds the separator only between entries: "a" followed by "b" gives "a; b", and a single entry
// stays as it is.
void join_problem(std::string& problems, std::string_view text) {
    if (!problems.empty()) problems += "; ";
    problems += text;
}

// Keeps the session alive as long as the records whose device pointers are used. Members are
// destroyed in reverse order, so the records go before the session.
struct Scope {
    std::unique_ptr<pa::Session> session;
    std::vector<EndpointRecord> records;
};

Fallible<Scope> open_and_enumerate(pa::Host& host) {
    auto session = TSR_TRY(open_endpoint_session(host));
    auto records = TSR_TRY(enumerate_endpoints(*session));
    return Scope{std::move(session), std::move(records)};
}

// An error that makes a render record's identity untrustworthy: the identity,
// the own role, or a cable endpoint's jack subtype.
std::optional<std::string> render_record_problem(const EndpointRecord& r) {
    // The identity error comes first because the jack subtype matters only once the endpoint is
    // known to be a cable.
    if (auto err = record_identity_error(r)) return err;
    if (is_cable(r) && !r.jack_subtype) return r.jack_subtype.error();
    return std::nullopt;
}

}  // namespace

// Reads the switch and the target, then judges the target even when listening is off. A property
// that is not set keeps its field's initial value, while one of an unexpected type is an error
// rather than being taken as off. An error while judging the target fails the whole read.
Fallible<ListenSettings> read_listen_settings(pa::Session& session, std::span<const EndpointRecord> records,
                                              pa::Endpoint& capture) {
    auto store = capture.open_property_store(false);
    if (!store) return std::unexpected(store.error().text);
    auto on = (*store)->get(pa::keys::kListenEnabled);
    if (!on) return std::unexpected(on.error().text);
    ListenSettings s;
    if (on->vt == pa::VarType::Bool) {
        auto b = pa::prop_variant_to_bool(*on);
        if (!b) return std::unexpected(b.error().text);
        s.enabled = *b;
    } else if (on->vt != pa::VarType::Empty) {
        return std::unexpected("CABLE Output 监听开关属性类型异常：" + varenum(on->vt));
    }
    auto target = (*store)->get(pa::keys::kListenTarget);
    if (!target) return std::unexpected(target.error().text);
    // Both string types are accepted; configure_receive_listen itself writes the target as a BSTR.
    if (target->vt == pa::VarType::Lpwstr || target->vt == pa::VarType::Bstr) {
        auto t = pa::prop_variant_to_text(*target);
        if (!t) return std::unexpected(t.error().text);
        s.target = std::move(*t);
    } else if (target->vt != pa::VarType::Empty) {
        return std::unexpected("CABLE Output 监听目标属性类型异常：" + varenum(target->vt));
    }
    auto safe = TSR_TRY(is_safe_listen_target(session, records, s.target));
    s.target_safe = safe;
    return s;
}

// A blank target stands for the default playback device. False means the target is virtual or is
// not a named active render endpoint; an error means that could not be determined, because no
// default was found or an identity was unreadable.
Fallible<bool> is_safe_listen_target(pa::Session& session, std::span<const EndpointRecord> records,
                                     std::string_view target) {
    const EndpointRecord* found = nullptr;
    if (!is_blank(target)) {
        found = find_render_record(records, target);
    } else {
        auto d = default_device(session, pa::Flow::Render, pa::Role::Console);
        // Multimedia is asked only when the Console default cannot be obtained.
        if (!d) d = default_device(session, pa::Flow::Render, pa::Role::Multimedia);
        if (!d) return std::unexpected(std::string("无法找到默认播放设备"));
        auto id = TSR_TRY(read_endpoint_id(**d));
        found = find_render_record(records, id);
    }
    if (!found) return false;
    if (auto err = record_identity_error(*found)) return std::unexpected(*err);
    return !is_virtual_record(*found);
}

// Makes the capture endpoint listen through the default playback device, leaving a setup alone
// that is already on with a good target. For an enabled switch with a bad target "X" the writes
// are off, target cleared, on; with the switch off and no target there is only the final on. The
// result may be settings that failed the check, so callers must test enabled and target_safe.
Fallible<ListenSettings> configure_cable_listen(pa::Session& session, std::span<const EndpointRecord> records,
                                                pa::Endpoint& capture) {
    auto current = read_listen_settings(session, records, capture);
    if (!current) return current;
    if (current->enabled && current->target_safe) return current;
    // The empty target asks about the default device, which is where listening will go once the
    // stored target is cleared. This is checked before anything is written.
    auto default_safe = TSR_TRY(is_safe_listen_target(session, records, ""));
    if (!default_safe) return std::unexpected(std::string("默认播放设备不可用于 CABLE Output 监听，请先选择耳机或扬声器"));
    auto store = capture.open_property_store(true);
    if (!store) return std::unexpected(store.error().text);
    pa::PropertyStore& st = **store;
    // Listening stops first so that no sound goes to the rejected target while it is being
    // replaced.
    if (current->enabled && !current->target_safe)
        TSR_TRY(write_switch(st, false));
    // A stored target is cleared even if it was acceptable, because only the default device was
    // checked above.
    if (!current->target.empty())
        TSR_TRY(write_listen(st, pa::keys::kListenTarget, pa::PropVariant::empty()));
    TSR_TRY(write_switch(st, true));

    auto back = read_listen_settings(session, records, capture);
    if (back && back->enabled && back->target_safe) return back;
    // Never leave the cable listening where it was not verified.
    (void)write_switch(st, false);
    // These values were read before the switch-off above, so enabled can still be true here.
    return back;
}

// Routes the own driver's receive endpoint to the chosen headphones by an explicit target, unlike
// configure_cable_listen, which follows the default device. Both ids must match exactly and belong
// to active endpoints, and both are checked before any write.
Fallible<void> configure_receive_listen(pa::Host& host, std::string_view receive_id, std::string_view headphones_id) {
    auto scope = TSR_TRY(open_and_enumerate(host));
    const EndpointRecord* receive = nullptr;
    const EndpointRecord* headphones = nullptr;
    for (const auto& r : scope.records) {
        // own_role must have been read without error and must hold Receive; an endpoint without an
        // own role does not compare equal.
        if (!receive && r.flow == pa::Flow::Capture && r.state == pa::kStateActive && r.id == receive_id && r.own_role &&
            *r.own_role == AudioRole::Receive)
            receive = &r;
        if (!headphones && r.flow == pa::Flow::Render && r.state == pa::kStateActive && r.id == headphones_id)
            headphones = &r;
    }
    if (!receive) return std::unexpected(std::string("Tessarin 接收端点不可用，请重新检测音频驱动。"));
    if (!headphones) return std::unexpected(std::string("所选耳机已断开，请重新选择。"));
    if (auto err = record_identity_error(*headphones)) return std::unexpected(*err);
    if (is_virtual_record(*headphones)) return std::unexpected(std::string("队友回听必须使用实体耳机或扬声器。"));

    pa::Session& s = *scope.session;
    auto current = TSR_TRY(read_listen_settings(s, scope.records, *receive->device));
    // The stored target must name the headphones. An empty target is rewritten even if the default
    // device happens to be the same headphones.
    if (current.enabled && current.target == headphones_id && current.target_safe) return {};
    auto store = receive->device->open_property_store(true);
    if (!store) return std::unexpected(store.error().text);
    pa::PropertyStore& st = **store;
    // A failure part-way is not undone: the next check writes it again.
    if (auto w = write_switch(st, false); !w) return w;
    // The target and the switch are staged together and take effect with the single commit below.
    if (auto set = st.set(pa::keys::kListenTarget, pa::PropVariant::of_bstr(std::string(headphones_id))); !set)
        return std::unexpected(set.error().text);
    if (auto set = st.set(pa::keys::kListenEnabled, pa::PropVariant::of_bool(true)); !set)
        return std::unexpected(set.error().text);
    if (auto done = st.commit(); !done) return std::unexpected(done.error().text);
    // Reads the stored values again, since a successful commit alone does not show that Windows
    // kept them.
    auto back = TSR_TRY(read_listen_settings(s, scope.records, *receive->device));
    if (!(back.enabled && back.target == headphones_id && back.target_safe))
        return std::unexpected(std::string("Windows 未保存队友声音回听设置，请重新检测设备。"));
    return {};
}

// Changes the default playback device and writes no listen property; a cable whose listen target
// is empty follows that default. Exactly one active render endpoint must match the id, and it must
// be a named physical device. Roles set before a later failure stay changed.
Fallible<void> set_listen_target(pa::Host& host, std::string_view render_id) {
    auto scope = TSR_TRY(open_and_enumerate(host));
    pa::Session& s = *scope.session;
    const EndpointRecord* found = nullptr;
    int matches = 0;
    for (const auto& r : scope.records)
        if (r.flow == pa::Flow::Render && r.state == pa::kStateActive && ascii_iequal(r.id, render_id)) {
            ++matches;
            found = &r;
        }
    if (matches != 1) return std::unexpected(std::string("目标不是唯一的活动播放设备"));
    const std::string physical_only = "监听播放设备必须选择实体耳机或扬声器。";
    if (is_blank(found->name)) return std::unexpected(physical_only);
    if (auto err = record_identity_error(*found)) return std::unexpected(*err);
    if (is_virtual_record(*found)) return std::unexpected(physical_only);

    std::vector<pa::Role> roles{pa::Role::Console, pa::Role::Multimedia};
    // Communications is moved only if its default is currently virtual or the own driver's, so a
    // physical device chosen for calls is kept. If that default cannot be obtained, the role is
    // left alone.
    if (auto comm = default_device(s, pa::Flow::Render, pa::Role::Communications)) {
        auto virtual_comm = TSR_TRY(is_virtual_or_own_endpoint(**comm, s));
        if (virtual_comm) roles.push_back(pa::Role::Communications);
    }
    auto policy = TSR_TRY(create_policy_config(s));
    for (pa::Role role : roles) {
        if (auto set = set_default_endpoint(*policy, found->id, role); !set) return set;
        auto d = s.default_endpoint(pa::Flow::Render, role);
        if (!d) return std::unexpected(d.error().text);
        if (!*d) return std::unexpected(std::string("Core Audio returned a null default device"));
        auto id = TSR_TRY(read_endpoint_id(**d));
        // Confirmed for each role before the next one is written.
        if (!ascii_iequal(id, found->id)) return std::unexpected(std::string("Windows 未保留默认播放设备更改"));
    }
    return {};
}

Fallible<std::vector<EndpointRef>> list_safe_render_endpoints(pa::Host& host) {
    auto scope = TSR_TRY(open_and_enumerate(host));
    std::vector<EndpointRef> out;
    // An endpoint whose identity or own role could not be read is left out instead of failing the
    // call, so the list can be empty without an error.
    for (const auto& r : scope.records)
        if (r.flow == pa::Flow::Render && r.state == pa::kStateActive && !is_blank(r.name) && r.identity && !*r.identity &&
            r.own_role && !r.own_role->has_value())
            out.push_back({r.id, r.name});
    return out;
}

// Only opening and enumerating can fail the call; later troubles are gathered in rep.problems so
// that the rest of the report stays usable. Listen properties are written only when configure is
// true.
Fallible<CableEndpointReport> inspect_cable_endpoints(pa::Host& host, bool configure) {
    auto scope = TSR_TRY(open_and_enumerate(host));
    pa::Session& s = *scope.session;
    const auto& records = scope.records;
    CableEndpointReport rep;
    // Seen and present differ: an endpoint in another state, such as unplugged, sets the seen flag
    // but not the present one.
    auto present = [](const EndpointRecord& r) { return r.state == pa::kStateActive || r.state == pa::kStateDisabled; };

    bool input_present = false, output_present = false;
    // Holds pointers into scope.records, which must not change while they are in use.
    std::vector<const EndpointRecord*> active_outputs;
    for (const auto& r : records) {
        if (r.flow == pa::Flow::Render && is_standard_cable_endpoint(r, true)) {
            rep.input_seen = true;
            rep.input_active = rep.input_active || r.state == pa::kStateActive;
            input_present = input_present || present(r);
        }
        if (r.flow == pa::Flow::Capture && is_cable(r)) {
            rep.output_seen = true;
            rep.output_active = rep.output_active || r.state == pa::kStateActive;
            output_present = output_present || present(r);
            if (r.state == pa::kStateActive) active_outputs.push_back(&r);
        }
    }
    rep.any_present = input_present || output_present;
    rep.both_present = input_present && output_present;

    std::string problems;
    for (const auto& r : records) {
        if (!present(r)) continue;
        std::optional<std::string> err = record_identity_error(r);
        // The jack subtype is required only of render cable endpoints, where it tells the
        // 16-channel variant apart.
        if (!err && r.flow == pa::Flow::Render && is_cable(r) && !r.jack_subtype) err = r.jack_subtype.error();
        if (err) join_problem(problems, r.id + ": " + *err);
    }

    // With several active outputs it is unclear which one to configure, so none is read or
    // written. With no active output the listen fields keep their initial values and no problem is
    // added.
    if (active_outputs.size() > 1) {
        join_problem(problems, "检测到多个活动的标准 CABLE Output 端点");
    } else if (active_outputs.size() == 1) {
        pa::Endpoint& out = *active_outputs.front()->device;
        auto settings = read_listen_settings(s, records, out);
        if (!settings) {
            join_problem(problems, settings.error());
        } else if (settings->enabled && settings->target_safe) {
            rep.listen_configured = rep.listen_target_safe = true;
        } else if (!configure) {
            rep.listen_target_safe = settings->target_safe;
            // Without configure, a switch that is merely off with an acceptable target does not
            // ask the user for a device.
            rep.needs_render_choice = !settings->target_safe;
        } else {
            auto back = configure_cable_listen(s, records, out);
            if (!back) {
                join_problem(problems, back.error());
                // The attempt gave no new reading, so the report falls back on the target state
                // read before it.
                rep.listen_target_safe = settings->target_safe;
            } else if (back->enabled && back->target_safe) {
                rep.listen_configured = rep.listen_target_safe = true;
            } else {
                join_problem(problems, "Windows 未保存 CABLE Output 的监听设置");
                rep.listen_target_safe = back->target_safe;
            }
            // Derived after the attempt, so a repaired target no longer asks for a choice.
            rep.needs_render_choice = !rep.listen_target_safe;
        }
    }

    // A blank name may be the reason why no cable endpoint was recognised. It is reported only for
    // a direction in which none was seen.
    auto blank_name = [&](pa::Flow flow) {
        for (const auto& r : records)
            if (r.flow == flow && present(r) && is_blank(r.name)) return true;
        return false;
    };
    if (!rep.input_seen && blank_name(pa::Flow::Render)) join_problem(problems, "Core Audio: a render endpoint name is unavailable");
    if (!rep.output_seen && blank_name(pa::Flow::Capture))
        join_problem(problems, "Core Audio: a capture endpoint name is unavailable");
    rep.problems = std::move(problems);
    return rep;
}

// Returns true if at least one endpoint was made visible, and false if there was nothing to show.
// The first failing call ends the run, and endpoints shown before it stay shown.
Fallible<bool> unhide_cable_endpoints(pa::Host& host) {
    auto scope = TSR_TRY(open_and_enumerate(host));
    std::unique_ptr<pa::PolicyConfig> policy;
    bool shown = false;
    for (const auto& r : scope.records) {
        // The second argument follows the record's own flow, so each endpoint is tested as the
        // matching side of the cable.
        if (r.state != pa::kStateDisabled || !is_standard_cable_endpoint(r, r.flow == pa::Flow::Render)) continue;
        if (!policy) {
            auto created = TSR_TRY(create_policy_config(*scope.session));
            policy = std::move(created);
        }
        TSR_TRY(set_endpoint_visibility(*policy, r.id, true));
        shown = true;
    }
    return shown;
}

// The first pass counts active render endpoints whose identity is unreadable, since a variant
// could go unnoticed among them. The second hides the recognised variants and continues past one
// that fails. Two targets of which one stays active give disabled 1 and failures 1.
Fallible<Hide16chReport> hide_16ch_endpoints(pa::Host& host) {
    auto scope = TSR_TRY(open_and_enumerate(host));
    Hide16chReport rep;
    for (const auto& r : scope.records)
        if (r.flow == pa::Flow::Render && r.state == pa::kStateActive)
            if (auto err = render_record_problem(r)) {
                ++rep.failures;
                // Later errors overwrite earlier ones, so the text describes the last problem
                // while failures counts them all.
                rep.error_text = *err;
            }
    std::unique_ptr<pa::PolicyConfig> policy;
    for (const auto& r : scope.records) {
        if (r.flow != pa::Flow::Render || r.state != pa::kStateActive || !is_cable(r) || !is_line_connector(r)) continue;
        ++rep.targets;
        if (!policy) {
            auto created = create_policy_config(*scope.session);
            if (!created) {
                ++rep.failures;
                rep.error_text = created.error();
                // The policy stays null, so creation is tried again for the next target, and each
                // target that fails this way is counted.
                continue;
            }
            policy = std::move(*created);
        }
        if (!set_endpoint_visibility(*policy, r.id, false)) {
            ++rep.failures;
            continue;
        }
        // Asks the device again, because r.state still holds the value from enumeration. Failing
        // to read it ends the call with an error instead of a report.
        auto state = r.device->state();
        if (!state) return std::unexpected(state.error().text);
        if (*state == pa::kStateDisabled)
            ++rep.disabled;
        else
            ++rep.failures;
    }
    // Targets that fail in the hiding step leave no text of their own, so this fills it in.
    if (rep.failures != 0 && rep.error_text.empty()) rep.error_text = "one or more endpoints did not become disabled";
    return rep;
}

// Returns true when an active 16-channel cable render endpoint is found, and false when there is
// none. A find wins over any read problem, even one met earlier; without a find, the first problem
// becomes the error, because absence cannot then be confirmed.
Fallible<bool> check_16ch_hidden(pa::Host& host) {
    auto scope = TSR_TRY(open_and_enumerate(host));
    std::optional<std::string> first_problem;
    for (const auto& r : scope.records) {
        if (r.flow != pa::Flow::Render || r.state != pa::kStateActive) continue;
        if (is_cable(r) && is_line_connector(r)) return true;
        if (!first_problem) first_problem = render_record_problem(r);
    }
    if (first_problem) return std::unexpected(*first_problem);
    return false;
}

// A name that is blank after trimming gives false without opening a session. Several endpoints may
// share the name, so the scan goes on past a match that is not a standard cable endpoint.
Fallible<bool> is_active_cable_endpoint(pa::Host& host, bool is_render, std::string_view name) {
    std::string wanted = trimmed(name);
    if (wanted.empty()) return false;
    auto scope = TSR_TRY(open_and_enumerate(host));
    const pa::Flow flow = is_render ? pa::Flow::Render : pa::Flow::Capture;
    for (const auto& r : scope.records)
        if (r.flow == flow && r.state == pa::kStateActive && endpoint_name_matches(r, wanted) &&
            is_standard_cable_endpoint(r, is_render))
            return true;
    return false;
}

}  // namespace tsr
