// Default endpoints: the snapshot of the physical defaults before a virtual
// device is installed, its restore, and making a named physical device the
// default for every role.
#include <algorithm>
#include <set>

#include "client/endpoint_ref_fields.hpp"
#include "client/win_audio.hpp"
#include "client/win_audio_detail.hpp"
#include "common/json.hpp"

namespace tsr {

using namespace win_audio_detail;

namespace {

// The match is exact and case-sensitive. The result points into the static role table, and null
// means the name is unknown, which restore_default_devices counts as a failure.
const EndpointRoleEntry* find_role(std::string_view name) {
    for (const auto& r : kEndpointRoles)
        if (r.name == name) return &r;
    return nullptr;
}

// What step 7 of a render role's judgement needs to know: whether the
// current default is the cable's 16-channel variant that appeared after the
// snapshot.
enum class Judgement { Restore, Keep, Fail };

// Decides whether the present default of a role should give way to the one in the snapshot. Cable
// capture endpoints and the own driver's endpoints yield Restore, an ordinary device yields Keep,
// and a property that cannot be read yields Fail, so that nothing is overwritten on a guess. A
// cable render endpoint yields Restore too, unless its jack is a line connector and its id was
// already in the snapshot; that one goes on to the own-driver test.
Judgement judge_current(pa::Session& session, pa::Endpoint& current, const std::string& current_id,
                        const EndpointRoleEntry& role, const DefaultsSnapshot& snapshot) {
    const bool render = role.flow == pa::Flow::Render;
    bool new_16ch = false;
    // The ids are compared exactly, so a render endpoint counts as new whenever its id string is
    // not in the snapshot's list.
    if (render && std::find(snapshot.render_ids_before.begin(), snapshot.render_ids_before.end(), current_id) ==
                      snapshot.render_ids_before.end()) {
        auto cable = read_endpoint_identity(current, session);
        if (!cable) return Judgement::Fail;
        if (*cable) {
            auto jack = read_jack_subtype(current);
            if (!jack) return Judgement::Fail;
            new_16ch = *jack == pa::kLineConnectorSubtype;
        }
    }
    // Capture endpoints skip the block above, so this is their first identity read.
    auto cable = read_endpoint_identity(current, session);
    if (!cable) return Judgement::Fail;
    if (*cable) {
        if (!render) return Judgement::Restore;
        auto jack = read_jack_subtype(current);
        if (!jack) return Judgement::Fail;
        // With a line connector jack, an id missing from render_ids_before has set new_16ch and
        // gives Restore. The same jack with a listed id makes both conditions false and falls
        // through.
        if (*jack != pa::kLineConnectorSubtype || new_16ch) return Judgement::Restore;
    }
    // There are three outcomes: an error is Fail, a role found is Restore, and an empty optional
    // means a device that is neither the cable nor the own driver's, which is Keep.
    auto own = classify_own_driver_endpoint(current, session, render);
    if (!own) return Judgement::Fail;
    return own->has_value() ? Judgement::Restore : Judgement::Keep;
}

}  // namespace

std::string defaults_snapshot_to_json(const DefaultsSnapshot& s) {
    json by_role = json::object();
    for (const auto& [role, id] : s.by_role) by_role[role] = id;
    json j = json::object();
    j["by_role"] = std::move(by_role);
    j["render_ids_before"] = s.render_ids_before;
    // The replace handler substitutes invalid UTF-8 where dump would otherwise throw. An id
    // holding such bytes therefore does not come back unchanged from defaults_snapshot_from_json.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Both fields are required and extra ones are ignored. Role names and empty ids are not checked
// here: snapshot_is_complete looks for empty ids, and restore_default_devices counts an unknown
// role as failed.
Fallible<DefaultsSnapshot> defaults_snapshot_from_json(std::string_view text) {
    auto parsed = parse_strict(text);
    if (!parsed) return std::unexpected("DefaultsSnapshot: " + parsed.error().message);
    const json& j = *parsed;
    if (!j.is_object()) return std::unexpected(std::string("DefaultsSnapshot: expected an object"));
    // Checking for presence first gives a named error and keeps the at() calls below from
    // throwing.
    for (const char* key : {"by_role", "render_ids_before"})
        if (!j.contains(key)) return std::unexpected(std::string("DefaultsSnapshot: missing field `") + key + "`");
    DefaultsSnapshot s;
    const json& by_role = j.at("by_role");
    if (!by_role.is_object()) return std::unexpected(std::string("DefaultsSnapshot: `by_role` must be an object"));
    for (const auto& [role, id] : by_role.items()) {
        if (!id.is_string()) return std::unexpected("DefaultsSnapshot: `by_role." + role + "` must be a string");
        s.by_role.emplace(role, id.get<std::string>());
    }
    const json& ids = j.at("render_ids_before");
    if (!ids.is_array()) return std::unexpected(std::string("DefaultsSnapshot: `render_ids_before` must be an array"));
    // The set sorts and removes duplicates, so ["b","a","b"] becomes ["a","b"], the same form that
    // snapshot_default_devices produces.
    std::set<std::string> sorted;
    for (const auto& id : ids) {
        if (!id.is_string()) return std::unexpected(std::string("DefaultsSnapshot: `render_ids_before` holds a non-string"));
        sorted.insert(id.get<std::string>());
    }
    s.render_ids_before.assign(sorted.begin(), sorted.end());
    return s;
}

std::string endpoint_refs_to_json(std::span<const EndpointRef> refs) {
    JsonWriter w;
    w.begin_array();
    for (const auto& r : refs) write_json_record(w, r);
    w.end_array();
    // w.out is a member, which a plain return would copy; the move hands the buffer over.
    return std::move(w.out);
}

// A snapshot taken without error can still be incomplete, because snapshot_default_devices leaves
// out roles that have no default or a virtual one.
bool snapshot_is_complete(const DefaultsSnapshot& snapshot) {
    for (const auto& role : kEndpointRoles) {
        auto it = snapshot.by_role.find(std::string(role.name));
        if (it == snapshot.by_role.end() || it->second.empty()) return false;
    }
    return true;
}

// Reduces the platform error to its text. Success only means the call was accepted, so callers
// read the default back afterwards.
Fallible<void> set_default_endpoint(pa::PolicyConfig& policy, std::string_view id, pa::Role role) {
    auto r = policy.set_default_endpoint(id, role);
    if (!r) return std::unexpected(r.error().text);
    return {};
}

Fallible<void> set_endpoint_visibility(pa::PolicyConfig& policy, std::string_view id, bool visible) {
    auto r = policy.set_endpoint_visibility(id, visible);
    if (!r) return std::unexpected(r.error().text);
    return {};
}

// Must run before the virtual device is installed: judge_current treats a render id absent from
// this list as having appeared later. A role is recorded only when its default is neither the
// cable nor the own driver's, so a restore never aims at a virtual device recorded here.
Fallible<DefaultsSnapshot> snapshot_default_devices(pa::Host& host) {
    auto session = TSR_TRY(open_endpoint_session(host));
    auto records = TSR_TRY(enumerate_endpoints(*session));
    DefaultsSnapshot s;
    std::set<std::string> render_ids;
    // No state filter is applied, so an enumerated endpoint that is not active still counts as
    // known before the installation.
    for (const auto& r : records)
        if (r.flow == pa::Flow::Render) render_ids.insert(r.id);
    s.render_ids_before.assign(render_ids.begin(), render_ids.end());

    for (const auto& role : kEndpointRoles) {
        auto d = session->default_endpoint(role.flow, role.role);
        // Having no default for a role is a normal condition, so it must be tested before the
        // general error check below, which ends the snapshot.
        if (!d && d.error().hr == pa::kElementNotFound) continue;
        if (!d) return std::unexpected(d.error().text);
        if (!*d) return std::unexpected(std::string("Core Audio returned a null default device"));
        auto id = TSR_TRY(read_endpoint_id(**d));
        if (id.empty()) return std::unexpected("默认音频端点 " + std::string(role.name) + " 返回了空设备 ID");
        auto cable = TSR_TRY(read_endpoint_identity(**d, *session));
        if (cable) continue;
        auto own = TSR_TRY(classify_own_driver_endpoint(**d, *session, role.flow == pa::Flow::Render));
        if (own.has_value()) continue;
        s.by_role.emplace(role.name, std::move(id));
    }
    return s;
}

// Failures of single roles are counted and the loop goes on; only opening the session or creating
// the policy object returns an error. Each requested role ends up in exactly one of restored, kept
// or failed.
Fallible<RestoreReport> restore_default_devices(pa::Host& host, const DefaultsSnapshot& snapshot) {
    RestoreReport report;
    report.requested = static_cast<std::uint32_t>(snapshot.by_role.size());
    if (snapshot.by_role.empty()) {
        report.complete = true;
        return report;
    }
    auto session = TSR_TRY(open_endpoint_session(host));
    pa::Session& s = *session;
    // Created at the first role that needs a write, so a run with nothing to change never needs
    // it. If creation fails, no default has been written yet.
    std::unique_ptr<pa::PolicyConfig> policy;

    // Each role counts once: its first failing step counts it as failed.
    for (const auto& [name, wanted] : snapshot.by_role) {
        const EndpointRoleEntry* role = find_role(name);
        if (!role) {
            ++report.failed;
            continue;
        }
        auto current = default_device(s, role->flow, role->role);
        if (!current) {
            ++report.failed;
            continue;
        }
        auto current_id = read_endpoint_id(**current);
        if (!current_id || current_id->empty()) {
            ++report.failed;
            continue;
        }
        // A role already at the wanted id counts as restored without its identity being judged.
        if (*current_id == wanted) {
            ++report.restored;
            continue;
        }
        if (read_endpoint_name(**current).empty()) {
            ++report.failed;
            continue;
        }
        Judgement j = judge_current(s, **current, *current_id, *role, snapshot);
        if (j == Judgement::Fail) {
            ++report.failed;
            continue;
        }
        if (j == Judgement::Keep) {
            ++report.kept;
            continue;
        }
        if (!policy) {
            auto created = TSR_TRY(create_policy_config(s));
            policy = std::move(created);
        }
        if (!set_default_endpoint(*policy, wanted, role->role)) {
            ++report.failed;
            continue;
        }
        // The default is read back because an accepted call does not prove that the change took
        // hold.
        auto after = default_device(s, role->flow, role->role);
        auto after_id = after ? read_endpoint_id(**after) : Fallible<std::string>(std::unexpected(after.error()));
        if (after_id && *after_id == wanted)
            ++report.restored;
        else
            ++report.failed;
    }
    // Kept roles count as success: 3 requested with 2 restored and 1 kept is complete, while 2
    // restored and 1 failed is not.
    report.complete = report.failed == 0 && report.restored + report.kept == report.requested;
    return report;
}

// Requires exactly one active endpoint of the flow to match the trimmed name; two devices sharing
// a name are refused rather than one being picked. Roles are set one after another without
// rollback, so an error at Communications leaves Console and Multimedia changed.
Fallible<void> set_default_audio_device(pa::Host& host, bool is_output, std::string_view name) {
    std::string wanted = trimmed(name);
    auto session = TSR_TRY(open_endpoint_session(host));
    auto records = TSR_TRY(enumerate_endpoints(*session));
    const pa::Flow flow = is_output ? pa::Flow::Render : pa::Flow::Capture;
    const EndpointRecord* found = nullptr;
    int matches = 0;
    for (const auto& r : records) {
        if (r.flow != flow || r.state != pa::kStateActive || !endpoint_name_matches(r, wanted)) continue;
        ++matches;
        found = &r;
    }
    if (matches != 1)
        return std::unexpected(std::string(is_output ? "目标不是唯一的活动播放设备" : "目标不是唯一的活动麦克风设备"));
    // Must come before is_virtual_record, which relies on the identity having been read.
    if (auto err = record_identity_error(*found)) return std::unexpected(*err);
    if (is_virtual_record(*found))
        return std::unexpected(std::string("默认耳机和麦克风必须选择实体设备，不能选择虚拟音频端点。"));
    if (is_blank(found->name))
        return std::unexpected(std::string(is_output ? "播放设备名称不可用" : "麦克风设备名称不可用"));
    auto policy = TSR_TRY(create_policy_config(*session));
    for (pa::Role role : {pa::Role::Console, pa::Role::Multimedia, pa::Role::Communications}) {
        if (auto set = set_default_endpoint(*policy, found->id, role); !set) return set;
        auto d = session->default_endpoint(flow, role);
        if (!d) return std::unexpected(d.error().text);
        if (!*d) return std::unexpected(std::string("Core Audio returned a null default device"));
        auto id = TSR_TRY(read_endpoint_id(**d));
        // Ids are compared here without regard to ASCII case, whereas the restore compares them
        // exactly.
        if (!ascii_iequal(id, found->id))
            return std::unexpected(std::string(is_output ? "Windows 未保留默认播放设备更改" : "Windows 未保留默认麦克风设备更改"));
    }
    return {};
}

}  // namespace tsr
