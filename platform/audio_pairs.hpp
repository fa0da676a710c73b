#pragma once
// Virtual audio device pairs on the sound server: a null sink (the render
// endpoint) and, for most kinds, a capture endpoint that remaps the sink's
// monitor, carrying the identity keys the endpoint layer reads. They stand in
// for the virtual cable and the system's own virtual audio driver.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_endpoints.hpp"

namespace tsr::platform::audio {

enum class VirtualPairKind { Cable, Cable16ch, OwnSend, OwnReceive };

struct VirtualPair {
    std::string sink_name;
    std::optional<std::string> source_name;
    std::vector<std::uint32_t> modules;  // in load order
};

// Loads the pair of `kind` (the 16-channel variant has no capture side).
Result<VirtualPair> create_virtual_pair(VirtualPairKind kind);
// Unloads the pair's modules, capture side first.
Result<void> remove_virtual_pair(const VirtualPair& pair);

// A plain null sink that the layer sees as hardware, with its description.
Result<VirtualPair> create_plain_sink(const std::string& name, const std::string& description,
                                      std::uint32_t channels = 2, std::uint32_t rate = 48000);

}  // namespace tsr::platform::audio
