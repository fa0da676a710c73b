/*
 * Builds virtual audio devices out of PulseAudio modules and takes them down again. A kind and its
 * provider become a layout of names and identity keys, and the layout becomes module lines, which
 * are either handed out as text or loaded over a connection opened for that one call. Nothing is
 * remembered between calls: removing a pair works from the module indices its VirtualPair carries,
 * while removal by name asks the server which modules own the nodes.
 */
#include "platform/audio_pairs.hpp"

#include <algorithm>

#include "platform/pulse_linux.hpp"

namespace tsr::platform::audio {

namespace {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct Side {
    std::string name;
    std::string description;
    KeyValues keys;  // tessarin.* keys
};

// `channels` is written for the null sink only; the remap source's line gives no count, so that
// side follows the sink's monitor.
struct PairLayout {
    Side sink;
    std::optional<Side> source;
    std::uint32_t channels = 2;
};

constexpr const char* kCableId = "VBAudioVACWDM";
constexpr const char* kCableService = "VBAudioVACMME";
// Differs from kLineConnector only in the last three digits of the first group, so a swap is easy
// to miss.
constexpr const char* kCableJack = "{DFF21CE1-F70F-11D0-B917-00A0C9223196}";
constexpr const char* kLineConnector = "{DFF21FE3-F70F-11D0-B917-00A0C9223196}";
constexpr const char* kOwnHardwareId = "ROOT\\DERORODEVEVAZ";

struct KindName {
    VirtualPairKind kind;
    std::string_view name;
};
// Searched in both directions, so a new kind needs just one row here; names must match exactly,
// case included.
constexpr KindName kKindNames[] = {{VirtualPairKind::Cable, "cable"},
                                   {VirtualPairKind::Cable16ch, "cable16ch"},
                                   {VirtualPairKind::OwnSend, "own_send"},
                                   {VirtualPairKind::OwnReceive, "own_receive"}};

// Within these keys `filter` alone tells the two sides of a pair apart: instance "ROOT\MEDIA\0000"
// with "topologysendrender" gives the connected id "ROOT\MEDIA\0000\topologysendrender".
KeyValues own_keys(const PairProvider& p, const std::string& filter) {
    return {{"tessarin.matching_device_id", p.hardware_id},
            {"tessarin.adapter_hardware_ids", p.hardware_id},
            {"tessarin.adapter_service", p.service},
            {"tessarin.adapter_instance_id", p.instance_id},
            {"tessarin.connected_device_id", p.instance_id + "\\" + filter}};
}

// The cable kinds take only the hardware id from the provider; its service and instance id reach
// the keys of the own kinds alone.
PairLayout layout_of(VirtualPairKind kind, const PairProvider& p) {
    switch (kind) {
        case VirtualPairKind::Cable:
            return {{"vb_cable_input", "CABLE Input", {{"tessarin.matching_device_id", p.hardware_id}, {"tessarin.jack_subtype", kCableJack}}},
                    Side{"vb_cable_output", "CABLE Output", {{"tessarin.matching_device_id", p.hardware_id}}},
                    2};
        case VirtualPairKind::Cable16ch:
            return {{"vb_cable_in_16ch", "CABLE In 16ch", {{"tessarin.matching_device_id", p.hardware_id}, {"tessarin.jack_subtype", kLineConnector}}},
                    std::nullopt,
                    16};
        case VirtualPairKind::OwnSend:
            return {{"tessarin_send_input", "Tessarin Send Input", own_keys(p, "topologysendrender")},
                    Side{"tessarin_send_output", "Tessarin Send Output", own_keys(p, "topologysendcapture")},
                    2};
        case VirtualPairKind::OwnReceive:
            return {{"tessarin_receive_input", "Tessarin Receive Input", own_keys(p, "topologyreceiverender")},
                    Side{"tessarin_receive_output", "Tessarin Receive Output", own_keys(p, "topologyreceivecapture")},
                    2};
    }
    // Reached only by a value outside the enumerators. Without a default case, a compiler's switch
    // warnings can point out a kind added without a layout.
    return {};
}

Result<std::string> properties_of(const Side& side) {
    KeyValues all{{"device.description", side.description}};
    all.insert(all.end(), side.keys.begin(), side.keys.end());
    auto text = TSR_TRY(pulse::proplist_text(all));
    // The quotes let the server's argument parser take the list as one value, though descriptions
    // such as "CABLE Input" hold spaces.
    return "'" + text + "'";
}

Result<std::vector<ModuleLoad>> modules_of(const PairLayout& layout, std::uint32_t rate) {
    auto sink_props = TSR_TRY(properties_of(layout.sink));
    std::vector<ModuleLoad> out{{"module-null-sink", "sink_name=" + layout.sink.name + " channels=" +
                                                         std::to_string(layout.channels) + " rate=" +
                                                         std::to_string(rate) + " sink_properties=" + sink_props}};
    if (layout.source) {
        auto source_props = TSR_TRY(properties_of(*layout.source));
        out.push_back({"module-remap-source", "master=" + layout.sink.name + ".monitor source_name=" +
                                                  layout.source->name + " source_properties=" + source_props});
    }
    return out;
}

Result<VirtualPair> load(const PairLayout& layout, std::uint32_t rate) {
    // Done before connecting, so a property list that can't be written fails with the server
    // untouched.
    auto modules = TSR_TRY(modules_of(layout, rate));
    auto conn = TSR_TRY(pulse::Connection::open());
    VirtualPair pair;
    pair.sink_name = layout.sink.name;
    for (const auto& m : modules) {
        auto index = conn->load_module(m.module, m.arguments);
        // A pair half made is taken down again.
        if (!index)
            for (auto it = pair.modules.rbegin(); it != pair.modules.rend(); ++it) (void)(conn)->unload_module(*it);
        // On failure this returns the load's own error; results of the unloads above are dropped
        // so they can't replace it.
        pair.modules.push_back(TSR_TRY(index));
    }
    if (layout.source) pair.source_name = layout.source->name;
    return pair;
}

}  // namespace

std::optional<VirtualPairKind> virtual_pair_kind(std::string_view name) {
    for (const auto& k : kKindNames)
        if (k.name == name) return k.kind;
    return std::nullopt;
}

std::string_view virtual_pair_kind_name(VirtualPairKind kind) {
    for (const auto& k : kKindNames)
        if (k.kind == kind) return k.name;
    return {};
}

// The instance id is the same for every kind, so own pairs that need distinct ones must be given
// their own provider.
PairProvider default_provider(VirtualPairKind kind) {
    if (kind == VirtualPairKind::Cable || kind == VirtualPairKind::Cable16ch)
        return {kCableId, kCableService, "ROOT\\MEDIA\\0000"};
    return {kOwnHardwareId, "derorodevevaz", "ROOT\\MEDIA\\0000"};
}

// The rate has to equal the one in create_virtual_pair, or start-up lines and a direct load would
// give different devices.
Result<std::vector<ModuleLoad>> virtual_pair_modules(VirtualPairKind kind, const PairProvider& provider) {
    return modules_of(layout_of(kind, provider), 48000);
}

std::vector<std::string> virtual_pair_node_names(VirtualPairKind kind) {
    // Node names don't depend on the provider, so the default one serves for a pair made with any
    // other.
    PairLayout l = layout_of(kind, default_provider(kind));
    std::vector<std::string> out{l.sink.name};
    if (l.source) out.push_back(l.source->name);
    return out;
}

Result<VirtualPair> create_virtual_pair(VirtualPairKind kind) { return create_virtual_pair(kind, default_provider(kind)); }

Result<VirtualPair> create_virtual_pair(VirtualPairKind kind, const PairProvider& provider) {
    return load(layout_of(kind, provider), 48000);
}

Result<VirtualPair> create_plain_sink(const std::string& name, const std::string& description, std::uint32_t channels,
                                      std::uint32_t rate) {
    return load(PairLayout{{name, description, {}}, std::nullopt, channels}, rate);
}

Result<void> remove_virtual_pair(const VirtualPair& pair) {
    auto conn = TSR_TRY(pulse::Connection::open());
    for (auto it = pair.modules.rbegin(); it != pair.modules.rend(); ++it) {
        auto gone = conn->unload_module(*it);
        // The first failure ends the removal, leaving the modules loaded before this one in place.
        if (!gone) return gone;
    }
    return {};
}

Result<void> unload_nodes_named(const std::vector<std::string>& names) {
    auto conn = TSR_TRY(pulse::Connection::open());
    auto named = [&](const pulse::NodeInfo& n) {
        // Monitors are passed over because they belong to their sink's module; unloading by one
        // would take the sink along. Nodes without an owner module have nothing to unload.
        return !n.is_monitor && n.owner_module != PA_INVALID_INDEX &&
               std::find(names.begin(), names.end(), n.name) != names.end();
    };
    // Capture sides first: a remap source goes with its master otherwise.
    auto sources = TSR_TRY(conn->sources());
    for (const auto& s : sources)
        if (named(s))
            if (auto r = conn->unload_module(s.owner_module); !r) return r;
    auto sinks = TSR_TRY(conn->sinks());
    for (const auto& s : sinks)
        if (named(s))
            if (auto r = conn->unload_module(s.owner_module); !r) return r;
    return {};
}

}  // namespace tsr::platform::audio
