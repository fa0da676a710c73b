/*
 * Tells which audio endpoints belong to the virtual cable, which to the own driver and in which
 * role, going by the driver behind each endpoint. enumerate_endpoints walks both flows and builds
 * a record per endpoint, keeping the outcome of each identity probe, success or error, inside the
 * record. The probes go from cheap to costly: a property of the endpoint itself, then its parent's
 * registry key, then the adapter reached through the device topology and its PnP node. The small
 * predicates read finished records, while endpoint_identity_table runs the whole path in a session
 * of its own.
 */
#include "client/win_audio.hpp"

#include "client/win_audio_detail.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "common/text_case.hpp"

namespace tsr {

using namespace win_audio_detail;

namespace {

// Matched through some_equal or ascii_iequal, so letter case does not matter here, but stray
// spaces in these constants would: only the value read from the system is trimmed.
constexpr std::string_view kCableHardwareId = "VBAudioVACWDM";
constexpr std::string_view kCableService = "vbaudiovacmme";
constexpr std::string_view kOwnService = "derorodevevaz";

// One match anywhere in the list is enough; an empty list gives false.
bool some_equal(std::span<const std::string> items, std::string_view wanted) {
    for (const auto& item : items)
        if (ascii_iequal(trim_unicode_white_space(item), wanted)) return true;
    return false;
}

// A property read through the endpoint's store; a failed read is absent.
std::optional<std::string> matching_device_id(pa::Endpoint& device) {
    auto v = read_string_property(device, pa::keys::kMatchingDeviceId);
    // A blank id counts as absent too, so callers go on to the slower probes instead of comparing
    // against nothing. The value is returned untrimmed, and callers trim it.
    if (!v || trim_unicode_white_space(*v).empty()) return std::nullopt;
    return *v;
}

}  // namespace

namespace win_audio_detail {

// Folds A to Z only, so the result does not depend on the locale and bytes of multi-byte UTF-8
// characters must match exactly. Folding keeps the length, which is why unequal sizes can be
// refused first.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool is_blank(std::string_view s) { return trim_unicode_white_space(s).empty(); }

std::string trimmed(std::string_view s) { return std::string(trim_unicode_white_space(s)); }

// A subtype that could not be read counts as not a line connector.
bool is_line_connector(const EndpointRecord& r) {
    return r.jack_subtype && *r.jack_subtype == pa::kLineConnectorSubtype;
}

// The first test asks whether the identity was read, the second what it says. An unknown identity
// therefore gives false; record_identity_error tells the two cases apart.
bool is_cable(const EndpointRecord& r) { return r.identity && *r.identity; }

// The cable identity's error is reported before the own role's. A failed jack subtype is not an
// identity error and is left out.
std::optional<std::string> record_identity_error(const EndpointRecord& r) {
    if (!r.identity) return r.identity.error();
    if (!r.own_role) return r.own_role.error();
    return std::nullopt;
}

// False can also mean that a probe failed, so it does not prove a physical device. The own role
// has two layers: the read must succeed and the optional inside must hold a role.
bool is_virtual_record(const EndpointRecord& r) { return is_cable(r) || (r.own_role && r.own_role->has_value()); }

Fallible<std::shared_ptr<pa::Endpoint>> default_device(pa::Session& session, pa::Flow flow, pa::Role role) {
    auto d = session.default_endpoint(flow, role);
    if (!d) return std::unexpected(d.error().text);
    // A call can succeed and still hand over a null pointer; it is turned into an error here so
    // that callers may dereference the result unchecked.
    if (!*d) return std::unexpected(std::string("Core Audio returned a null default device"));
    return std::shared_ptr<pa::Endpoint>(std::move(*d));
}

Fallible<std::unique_ptr<pa::PolicyConfig>> create_policy_config(pa::Session& session) {
    auto p = session.create_policy_config();
    if (!p) return std::unexpected(p.error().text);
    if (!*p) return std::unexpected(pa::make_error(pa::kFail, "IPolicyConfig was created null").text);
    return std::move(*p);
}

}  // namespace win_audio_detail

std::string_view audio_role_name(AudioRole role) { return role == AudioRole::Receive ? "receive" : "send"; }

Fallible<std::unique_ptr<pa::Session>> open_endpoint_session(pa::Host& host) {
    auto s = host.open();
    if (!s) return std::unexpected(s.error().text);
    return std::move(*s);
}

Fallible<std::string> read_string_property(pa::Endpoint& device, const pa::PropertyKey& key) {
    auto store = device.open_property_store(false);
    if (!store) return std::unexpected(store.error().text);
    auto v = (*store)->get(key);
    if (!v) return std::unexpected(v.error().text);
    auto text = pa::prop_variant_to_text(*v);
    if (!text) return std::unexpected(text.error().text);
    return std::move(*text);
}

Fallible<std::string> read_endpoint_id(pa::Endpoint& device) {
    auto id = device.id();
    if (!id) return std::unexpected(id.error().text);
    // The id has two layers as well: a successful call may carry no string, which is reported as
    // an error before the double dereference below.
    if (!*id) return std::unexpected(std::string("Core Audio 返回了空设备 ID"));
    return std::move(**id);
}

// Prefers the friendly name and falls back to the device description when that is unreadable or
// blank. Failures are not reported: with neither usable the name is empty.
std::string read_endpoint_name(pa::Endpoint& device) {
    for (const pa::PropertyKey* key : {&pa::keys::kFriendlyName, &pa::keys::kDeviceDesc}) {
        auto v = read_string_property(device, *key);
        if (v && !is_blank(*v)) return *v;
    }
    return {};
}

// The subtype may be stored as a GUID or as text, and both forms end in the same value. Only the
// GUID form can be null.
Fallible<pa::Guid> read_jack_subtype(pa::Endpoint& device) {
    auto store = device.open_property_store(false);
    if (!store) return std::unexpected(store.error().text);
    auto v = (*store)->get(pa::keys::kJackSubType);
    if (!v) return std::unexpected(v.error().text);
    if (v->vt == pa::VarType::Clsid) {
        if (!v->guid) return std::unexpected(std::string("Core Audio returned a null endpoint subtype GUID"));
        return *v->guid;
    }
    auto text = pa::prop_variant_to_text(*v);
    if (!text) return std::unexpected(text.error().text);
    std::string_view t = trim_unicode_white_space(*text);
    // Gives the parser the same bare form with or without braces. The size test comes first
    // because front and back must not be called on an empty view.
    if (t.size() >= 2 && t.front() == '{' && t.back() == '}') t = t.substr(1, t.size() - 2);
    return TSR_TRY(pa::parse_guid(t));
}

// Both lists must match; the service or the hardware id alone does not make a device the cable's.
bool has_vb_cable_driver_identity(std::span<const std::string> services, std::span<const std::string> hardware_ids) {
    return some_equal(services, kCableService) && some_equal(hardware_ids, kCableHardwareId);
}

// Decodes little-endian UTF-16 and splits it at null units, dropping empty pieces, so single
// strings and lists with any number of terminators take the same path. The bytes 41 00 00 00 42 00
// become the units A, 0, B and give "A" and "B".
std::vector<std::string> split_registry_strings(std::span<const std::uint8_t> buffer) {
    std::u16string units;
    // An odd byte at the end has no partner and is ignored.
    for (std::size_t i = 0; i + 1 < buffer.size(); i += 2)
        units.push_back(static_cast<char16_t>(buffer[i] | buffer[i + 1] << 8));
    std::vector<std::string> out;
    std::size_t start = 0;
    // Runs one step past the last unit, so the end of the buffer acts as a terminator and an
    // unterminated last string is kept.
    for (std::size_t i = 0; i <= units.size(); ++i) {
        if (i < units.size() && units[i] != 0) continue;
        if (i > start) {
            // Lossy: an unpaired surrogate becomes U+FFFD.
            std::u16string piece = units.substr(start, i - start);
            for (std::size_t k = 0; k < piece.size(); ++k) {
                char16_t u = piece[k];
                bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
                // A proper pair is stepped over as a whole; otherwise its low half would be met
                // alone in the next round and replaced.
                if (high && k + 1 < piece.size() && piece[k + 1] >= 0xDC00 && piece[k + 1] <= 0xDFFF) {
                    ++k;
                } else if (high || low) {
                    piece[k] = 0xFFFD;
                }
            }
            out.push_back(pa::utf16_to_utf8(piece).value_or(std::string()));
        }
        start = i + 1;
    }
    return out;
}

// The error is the bare registry code, to which the caller adds its own context. A value that is
// not of a string type is no error but an empty list.
tsr::Result<std::vector<std::string>, std::uint32_t> read_registry_strings(pa::Session& session,
                                                                             std::string_view instance_id,
                                                                             std::string_view value_name) {
    auto v = TSR_TRY(session.enum_key_value(instance_id, value_name));
    if (v.type != pa::kRegSz && v.type != pa::kRegExpandSz && v.type != pa::kRegMultiSz)
        return std::vector<std::string>{};
    return split_registry_strings(v.bytes);
}

// Answers true or false only when both the service and the hardware ids were found; anything less
// is an error. read_endpoint_identity relies on that difference to decide whether to try the
// adapter.
Fallible<bool> read_parent_identity(pa::Endpoint& device, pa::Session& session) {
    auto parent = TSR_TRY(read_string_property(device, pa::keys::kParent));
    std::string instance = trimmed(parent);
    if (instance.empty()) return std::unexpected(std::string("Core Audio: empty parent device"));
    // Comes before the values are read, so a key that cannot be opened gets a message of its own.
    if (std::uint32_t code = session.open_enum_key(instance); code != 0)
        return std::unexpected("Core Audio parent registry: " + std::to_string(code));
    auto services = read_registry_strings(session, instance, "Service");
    if (!services) return std::unexpected("Core Audio parent Service: " + std::to_string(services.error()));
    auto hardware = read_registry_strings(session, instance, "HardwareID");
    if (!hardware) return std::unexpected("Core Audio parent HardwareID: " + std::to_string(hardware.error()));
    // Without this check an empty list would simply fail to match, and missing data would pass for
    // "not the cable".
    if (services->empty() || hardware->empty())
        return std::unexpected(std::string("Core Audio parent: missing driver identity"));
    return has_vb_cable_driver_identity(*services, *hardware);
}

// Asks twice: first with size 0 to learn the length, then with that length to read. It is stricter
// than split_registry_strings: wrong type, missing terminators, invalid UTF-16 and empty strings
// are all refused, so a successful result holds at least one string and no empty ones.
Fallible<std::vector<std::string>> read_devnode_strings(pa::Session& session, std::string_view node,
                                                        const pa::PropertyKey& key, std::uint32_t expected_type) {
    auto first = session.devnode_property(node, key, 0);
    // "Buffer too small" is the expected answer to a size of 0; any other code, even success, is
    // an error. The upper bound limits what the second call is asked to read.
    if (first.cr != pa::kCrBufferSmall || first.size < 1 || first.size > 65536)
        return std::unexpected("PnP property " + std::to_string(key.pid) + " size: " + std::to_string(first.cr) + " (" +
                               std::to_string(first.size) + ")");
    auto second = session.devnode_property(node, key, first.size);
    // The property can change between the two calls. A shorter value is accepted, one reported
    // larger than the first size is not.
    if (second.cr != pa::kCrSuccess || second.size > first.size || second.type != expected_type)
        return std::unexpected("PnP property " + std::to_string(key.pid) + " read: " + std::to_string(second.cr) +
                               " type=" + std::to_string(second.type));
    if (second.size % 2 != 0) return std::unexpected(std::string("PnP property: invalid UTF-16 size"));
    std::u16string units;
    // Bounded by both the reported size and the bytes actually delivered, whichever is smaller.
    for (std::size_t i = 0; i + 1 < second.size && i + 1 < second.bytes.size(); i += 2)
        units.push_back(static_cast<char16_t>(second.bytes[i] | second.bytes[i + 1] << 8));
    const bool is_list = expected_type == pa::kDevpropTypeStringList;
    // A list ends with the last string's null and one more for the list itself. The units A, 0, B,
    // 0, 0 lose two and leave A, 0, B, which splits into "A" and "B".
    const std::size_t terminators = is_list ? 2 : 1;
    // Must precede the loop below, whose index would wrap around on too few units.
    if (units.size() < terminators) return std::unexpected(std::string("PnP property: missing string terminator"));
    for (std::size_t k = 0; k < terminators; ++k)
        if (units[units.size() - 1 - k] != 0) return std::unexpected(std::string("PnP property: missing string terminator"));
    std::u16string body = units.substr(0, units.size() - terminators);
    // Validating the whole body lets the loop below dereference each conversion unchecked: a null
    // unit is never half of a surrogate pair, so cutting there keeps valid text valid.
    if (!pa::utf16_to_utf8(body)) return std::unexpected(std::string("PnP property: invalid UTF-16"));
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= body.size(); ++i) {
        if (i < body.size() && body[i] != 0) continue;
        out.push_back(*pa::utf16_to_utf8(body.substr(start, i - start)));
        start = i + 1;
    }
    bool any_empty = false;
    for (const auto& s : out) any_empty = any_empty || s.empty();
    // An empty body still yields one empty string and is caught here. A null inside a single
    // string yields two pieces and is refused as well.
    if (any_empty || (!is_list && out.size() != 1))
        return std::unexpected(std::string("PnP property: empty or invalid identity"));
    return out;
}

// Follows the endpoint's connector to the connected device, opens that device by id, takes its
// instance id and reads the driver's service and hardware ids from the PnP node. Any failing step
// ends it with an error naming that step.
Fallible<AdapterIdentity> read_adapter_identity(pa::Endpoint& device, pa::Session& session) {
    auto connected = device.connected_device_id();
    if (!connected) {
        const auto& f = connected.error();
        switch (f.step) {
            case pa::TopologyStep::Activate: return std::unexpected("Core Audio topology: " + f.error.text);
            case pa::TopologyStep::Connector: return std::unexpected("Core Audio connector: " + f.error.text);
            case pa::TopologyStep::ConnectedId: return std::unexpected("Core Audio connected device: " + f.error.text);
        }
    }
    if (!*connected || (*connected)->empty()) return std::unexpected(std::string("Core Audio: empty connected device ID"));
    auto text = pa::utf16_to_utf8(**connected);
    if (!text) return std::unexpected(std::string("Core Audio adapter ID: invalid UTF-16 in the connected device ID"));
    auto adapter = session.device_by_id(*text);
    if (!adapter) return std::unexpected("Core Audio adapter: " + adapter.error().text);
    if (!*adapter) return std::unexpected(std::string("Core Audio adapter: null device"));
    auto instance = TSR_TRY(read_string_property(**adapter, pa::keys::kInstanceId));
    std::string id = trimmed(instance);
    if (id.empty()) return std::unexpected(std::string("Core Audio: empty adapter instance ID"));
    auto node = session.locate_devnode(id);
    if (node.cr != pa::kCrSuccess) return std::unexpected("PnP locate adapter: " + std::to_string(node.cr));
    auto services = TSR_TRY(read_devnode_strings(session, node.node, pa::keys::kDevnodeService, pa::kDevpropTypeString));
    auto hardware = TSR_TRY(read_devnode_strings(session, node.node, pa::keys::kDevnodeHardwareIds, pa::kDevpropTypeStringList));
    // The connected id is kept along with the lists because classify_own_driver_endpoint reads the
    // role from its last component.
    return AdapterIdentity{std::move(*text), std::move(services), std::move(hardware)};
}

// A matching device id equal to the cable's settles it at once. Without a usable id the parent
// decides, and the adapter is asked only if the parent could not be read. An error comes back only
// when that last resort fails too.
Fallible<bool> read_endpoint_identity(pa::Endpoint& device, pa::Session& session) {
    if (auto matching = matching_device_id(device)) {
        if (ascii_iequal(trim_unicode_white_space(*matching), kCableHardwareId)) return true;
        auto parent = read_parent_identity(device, session);
        // A different matching id is already known here, so an unreadable parent counts as "not
        // the cable" and not as an unknown identity.
        return parent ? *parent : false;
    }
    auto parent = read_parent_identity(device, session);
    if (parent) return *parent;
    auto adapter = TSR_TRY(read_adapter_identity(device, session));
    return has_vb_cable_driver_identity(adapter.services, adapter.hardware_ids);
}

// Three outcomes: a role, an empty optional for a device of another driver, or an error when the
// adapter cannot be read or is the own driver's but its filter name is not one expected for this
// flow.
Fallible<std::optional<AudioRole>> classify_own_driver_endpoint(pa::Endpoint& device, pa::Session& session,
                                                                bool is_render) {
    // A readable id of another device ends the matter without the topology walk, and so without
    // its possible errors. An absent id proves nothing and goes on to the adapter.
    if (auto matching = matching_device_id(device))
        if (!ascii_iequal(trim_unicode_white_space(*matching), kOwnHardwareId)) return std::optional<AudioRole>();
    auto adapter = TSR_TRY(read_adapter_identity(device, session));
    if (!some_equal(adapter.services, kOwnService) || !some_equal(adapter.hardware_ids, kOwnHardwareId))
        return std::optional<AudioRole>();
    std::string_view id = adapter.connected_device_id;
    // A trailing separator would leave the last component empty. An id ending in
    // "#TopologySendRender\" loses the backslash, is cut after "#" and lowered to
    // "topologysendrender", which gives Send for a render endpoint.
    if (!id.empty() && (id.back() == '\\' || id.back() == '#')) id.remove_suffix(1);
    std::size_t cut = id.find_last_of("\\#");
    std::string filter = ascii_lower(cut == std::string_view::npos ? id : id.substr(cut + 1));
    // Each flow is compared with its own names only, so a capture filter behind a render endpoint
    // ends in the error below.
    if (is_render) {
        if (filter == "topologysendrender") return std::optional(AudioRole::Send);
        if (filter == "topologyreceiverender") return std::optional(AudioRole::Receive);
    } else {
        if (filter == "topologysendcapture") return std::optional(AudioRole::Send);
        if (filter == "topologyreceivecapture") return std::optional(AudioRole::Receive);
    }
    return std::unexpected(std::string("Tessarin 音频端点标识不匹配，请重新安装音频驱动。"));
}

// Every render endpoint of the cable qualifies. A capture endpoint must also have a readable
// subtype other than the line connector; an unreadable one gives false.
bool is_standard_cable_endpoint(const EndpointRecord& record, bool is_render) {
    if (!is_cable(record)) return false;
    if (!is_render) return true;
    return record.jack_subtype && *record.jack_subtype != pa::kLineConnectorSubtype;
}

// Ignores ASCII case but does not trim. A field whose property could not be read is empty in the
// record and equals only an empty `name`.
bool endpoint_name_matches(const EndpointRecord& record, std::string_view name) {
    return ascii_iequal(name, record.name) || ascii_iequal(name, record.description);
}

// For render endpoints only, since the role is classified as render. An identity that cannot be
// determined is returned as an error, so callers can tell it from a plain false.
Fallible<bool> is_virtual_or_own_endpoint(pa::Endpoint& device, pa::Session& session) {
    auto cable = TSR_TRY(read_endpoint_identity(device, session));
    if (cable) return true;
    auto role = TSR_TRY(classify_own_driver_endpoint(device, session, true));
    return role.has_value();
}

// A null device, or a failing list, id or state, discards the whole enumeration, because a record
// without them could not be used.
Fallible<std::vector<EndpointRecord>> enumerate_endpoints(pa::Session& session) {
    std::vector<EndpointRecord> out;
    for (pa::Flow flow : {pa::Flow::Render, pa::Flow::Capture}) {
        // Takes endpoints in every state, so callers who want only active ones must filter by
        // `state`.
        auto devices = session.enum_endpoints(flow, pa::kStateMaskAll);
        if (!devices) return std::unexpected(devices.error().text);
        for (auto& d : *devices) {
            if (!d) return std::unexpected(std::string("Core Audio returned a null endpoint"));
            std::shared_ptr<pa::Endpoint> device = std::move(d);
            auto id = TSR_TRY(read_endpoint_id(*device));
            auto state = device->state();
            if (!state) return std::unexpected(state.error().text);
            // The identity, role and subtype results are stored unopened, so one endpoint with an
            // unreadable driver does not cost the caller all the others.
            EndpointRecord r{.id = std::move(id),
                             .name = read_endpoint_name(*device),
                             .description = read_string_property(*device, pa::keys::kDeviceDesc).value_or(std::string()),
                             .identity = read_endpoint_identity(*device, session),
                             .own_role = classify_own_driver_endpoint(*device, session, flow == pa::Flow::Render),
                             .jack_subtype = read_jack_subtype(*device),
                             .device = device,
                             .state = *state,
                             .flow = flow};
            out.push_back(std::move(r));
        }
    }
    return out;
}

bool names_own_driver_endpoint(std::string_view name) {
    // The names the driver's endpoints carry, as its package sets them up.
    static constexpr std::string_view kNames[] = {"Tessarin Send Input", "Tessarin Send Output",
                                                  "Tessarin Receive Input", "Tessarin Receive Output"};
    // The whole name must match, apart from case and surrounding white space; a name with anything
    // added is not recognised.
    const std::string wanted = win_audio_detail::trimmed(name);
    for (std::string_view n : kNames)
        if (win_audio_detail::ascii_iequal(wanted, n)) return true;
    return false;
}

// The table holds copies only, no device pointers, so it stays valid after the session opened here
// is gone.
Fallible<EndpointIdentityTable> endpoint_identity_table(pa::Host& host, pa::Flow flow) {
    auto session = TSR_TRY(open_endpoint_session(host));
    auto records = TSR_TRY(enumerate_endpoints(*session));
    EndpointIdentityTable table;
    for (const auto& r : records) {
        if (r.flow != flow || r.state != pa::kStateActive) continue;
        // An unknown identity keeps its entry with the reason, which sets it apart from an
        // endpoint that is missing or inactive. If both probes failed, the own role's error is the
        // one kept.
        if (!r.own_role)
            table.insert_or_assign(r.id, std::unexpected(r.own_role.error()));
        else if (!r.identity)
            table.insert_or_assign(r.id, std::unexpected(r.identity.error()));
        else
            table.insert_or_assign(r.id, std::pair{*r.identity, *r.own_role});
    }
    return table;
}

}  // namespace tsr
