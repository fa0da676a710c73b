#pragma once
// Virtual audio device pairs on the sound server: a null sink (the render
// endpoint) and, for most kinds, a capture endpoint that remaps the sink's
// monitor, carrying the identity keys the endpoint layer reads. They stand in
// for the virtual cable and the system's own virtual audio driver.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_endpoints.hpp"

namespace tsr::platform::audio {

enum class VirtualPairKind { Cable, Cable16ch, OwnSend, OwnReceive };

// The pair kinds by the names driver packages list them under
// ("cable", "cable16ch", "own_send", "own_receive").
std::optional<VirtualPairKind> virtual_pair_kind(std::string_view name);
std::string_view virtual_pair_kind_name(VirtualPairKind kind);

// The device node that provides a pair. The pair's identity keys are written
// from it, as the node's registry values are, so the two never disagree.
struct PairProvider {
    std::string hardware_id;  // VBAudioVACWDM, ROOT\DERORODEVEVAZ
    std::string service;      // VBAudioVACMME, derorodevevaz
    std::string instance_id;  // ROOT\MEDIA\0000
};
// The provider of a pair made without a driver (tests, the first node).
PairProvider default_provider(VirtualPairKind kind);

struct VirtualPair {
    std::string sink_name;
    std::optional<std::string> source_name;
    std::vector<std::uint32_t> modules;  // in load order
};

// One module of a pair as a `load-module` line takes it.
struct ModuleLoad {
    std::string module;
    std::string arguments;
};
// The modules of the pair in load order; loaded now or written as start-up
// lines, they give the same devices.
Result<std::vector<ModuleLoad>> virtual_pair_modules(VirtualPairKind kind, const PairProvider& provider);
// The sink's and (when there is one) the source's names.
std::vector<std::string> virtual_pair_node_names(VirtualPairKind kind);

// Loads the pair of `kind` (the 16-channel variant has no capture side).
Result<VirtualPair> create_virtual_pair(VirtualPairKind kind);
Result<VirtualPair> create_virtual_pair(VirtualPairKind kind, const PairProvider& provider);
// Unloads the pair's modules, capture side first.
Result<void> remove_virtual_pair(const VirtualPair& pair);
// Unloads whatever modules own sinks or sources of these names, capture side
// first; names not loaded are no error.
Result<void> unload_nodes_named(const std::vector<std::string>& names);

// A plain null sink that the layer sees as hardware, with its description.
Result<VirtualPair> create_plain_sink(const std::string& name, const std::string& description,
                                      std::uint32_t channels = 2, std::uint32_t rate = 48000);

}  // namespace tsr::platform::audio
