#include "platform/audio_pairs.hpp"

#include "platform/pulse_linux.hpp"

namespace tsr::platform::audio {

namespace {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct Side {
    std::string name;
    std::string description;
    KeyValues keys;  // tessarin.* keys
};

struct PairLayout {
    Side sink;
    std::optional<Side> source;
    std::uint32_t channels = 2;
};

constexpr const char* kCableId = "VBAudioVACWDM";
constexpr const char* kCableJack = "{DFF21CE1-F70F-11D0-B917-00A0C9223196}";
constexpr const char* kLineConnector = "{DFF21FE3-F70F-11D0-B917-00A0C9223196}";
constexpr const char* kOwnHardwareId = "ROOT\\DERORODEVEVAZ";

KeyValues own_keys(const std::string& filter) {
    return {{"tessarin.matching_device_id", kOwnHardwareId},
            {"tessarin.adapter_hardware_ids", kOwnHardwareId},
            {"tessarin.adapter_service", "derorodevevaz"},
            {"tessarin.adapter_instance_id", "ROOT\\MEDIA\\0000"},
            {"tessarin.connected_device_id", "ROOT\\MEDIA\\0000\\" + filter}};
}

PairLayout layout_of(VirtualPairKind kind) {
    switch (kind) {
        case VirtualPairKind::Cable:
            return {{"vb_cable_input", "CABLE Input", {{"tessarin.matching_device_id", kCableId}, {"tessarin.jack_subtype", kCableJack}}},
                    Side{"vb_cable_output", "CABLE Output", {{"tessarin.matching_device_id", kCableId}}},
                    2};
        case VirtualPairKind::Cable16ch:
            return {{"vb_cable_in_16ch", "CABLE In 16ch", {{"tessarin.matching_device_id", kCableId}, {"tessarin.jack_subtype", kLineConnector}}},
                    std::nullopt,
                    16};
        case VirtualPairKind::OwnSend:
            return {{"tessarin_send_input", "Tessarin Send Input", own_keys("topologysendrender")},
                    Side{"tessarin_send_output", "Tessarin Send Output", own_keys("topologysendcapture")},
                    2};
        case VirtualPairKind::OwnReceive:
            return {{"tessarin_receive_input", "Tessarin Receive Input", own_keys("topologyreceiverender")},
                    Side{"tessarin_receive_output", "Tessarin Receive Output", own_keys("topologyreceivecapture")},
                    2};
    }
    return {};
}

Result<std::string> properties_of(const Side& side) {
    KeyValues all{{"device.description", side.description}};
    all.insert(all.end(), side.keys.begin(), side.keys.end());
    auto text = pulse::proplist_text(all);
    if (!text) return std::unexpected(text.error());
    return "'" + *text + "'";
}

Result<VirtualPair> load(const PairLayout& layout, std::uint32_t rate) {
    auto conn = pulse::Connection::open();
    if (!conn) return std::unexpected(conn.error());
    auto sink_props = properties_of(layout.sink);
    if (!sink_props) return std::unexpected(sink_props.error());
    VirtualPair pair;
    pair.sink_name = layout.sink.name;
    auto sink = (*conn)->load_module("module-null-sink", "sink_name=" + layout.sink.name + " channels=" +
                                                             std::to_string(layout.channels) + " rate=" + std::to_string(rate) +
                                                             " sink_properties=" + *sink_props);
    if (!sink) return std::unexpected(sink.error());
    pair.modules.push_back(*sink);
    if (layout.source) {
        auto source_props = properties_of(*layout.source);
        auto source = source_props ? (*conn)->load_module("module-remap-source", "master=" + layout.sink.name +
                                                                                     ".monitor source_name=" + layout.source->name +
                                                                                     " source_properties=" + *source_props)
                                   : Result<std::uint32_t>(std::unexpected(source_props.error()));
        if (!source) {
            (void)(*conn)->unload_module(*sink);
            return std::unexpected(source.error());
        }
        pair.source_name = layout.source->name;
        pair.modules.push_back(*source);
    }
    return pair;
}

}  // namespace

Result<VirtualPair> create_virtual_pair(VirtualPairKind kind) { return load(layout_of(kind), 48000); }

Result<VirtualPair> create_plain_sink(const std::string& name, const std::string& description, std::uint32_t channels,
                                      std::uint32_t rate) {
    return load(PairLayout{{name, description, {}}, std::nullopt, channels}, rate);
}

Result<void> remove_virtual_pair(const VirtualPair& pair) {
    auto conn = pulse::Connection::open();
    if (!conn) return std::unexpected(conn.error());
    for (auto it = pair.modules.rbegin(); it != pair.modules.rend(); ++it) {
        auto gone = (*conn)->unload_module(*it);
        if (!gone) return gone;
    }
    return {};
}

}  // namespace tsr::platform::audio
