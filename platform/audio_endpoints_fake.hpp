#pragma once
// A scriptable audio endpoint host: a table of endpoints (properties, states,
// topology), defaults, registry values and Plug and Play nodes, with failure
// hooks and a log of every change, so client code can be driven through the
// cases a real system rarely shows.
#include <map>
#include <mutex>
#include <set>

#include "common/result.hpp"
#include "platform/audio_endpoints.hpp"

namespace tsr::platform::audio {

struct FakeEndpoint {
    std::string id;
    Flow flow = Flow::Render;
    std::uint32_t state = kStateActive;
    bool enumerable = true;  // false: an adapter device, reached only by id
    bool null_id = false;
    std::optional<Error> state_error;
    std::optional<Error> store_error;
    std::vector<std::pair<PropertyKey, Result<PropVariant>>> props;
    tsr::Result<std::optional<std::u16string>, TopologyFailure> topology =
        std::unexpected(TopologyFailure{TopologyStep::Activate, make_error(kElementNotFound, "Element not found.")});
    // The audio device layer's reads.
    DeviceFormat format{48000, 2, SampleFormat::F32};
    std::optional<Error> name_error, format_error, id_error;
    // A commit of this endpoint's store fails with this.
    std::optional<Error> commit_error;
    // Listen writes are dropped at commit, as a system that does not keep them.
    bool drops_listen_writes = false;

    FakeEndpoint& prop(const PropertyKey& key, Result<PropVariant> value);
    FakeEndpoint& text(const PropertyKey& key, std::string value) { return prop(key, PropVariant::of_lpwstr(std::move(value))); }
    FakeEndpoint& missing(const PropertyKey& key);
    FakeEndpoint& connected_to(std::string_view id);
};

struct FakeDevprop {
    std::uint32_t type = kDevpropTypeString;
    std::vector<std::uint8_t> bytes;
    std::optional<DevpropRead> size_reply;  // replaces the first (size) answer
    std::optional<DevpropRead> read_reply;  // replaces the second answer
};

class FakeAudio final : public Host {
  public:
    Result<std::unique_ptr<Session>> open() override;

    // Everything below is read and written under `mu`; tests set it up before
    // calling client code and read it afterwards.
    std::mutex mu;
    std::vector<FakeEndpoint> endpoints;
    std::map<std::pair<Flow, Role>, Result<std::string>> defaults;  // "" is a null device
    std::map<std::string, std::map<std::string, tsr::Result<RegistryValue, std::uint32_t>>> registry;
    std::map<std::string, std::map<std::uint32_t, FakeDevprop>> devnodes;  // instance id → pid → value

    std::optional<Error> open_error, enum_error, devices_error, policy_error;
    std::map<std::string, Error> set_default_errors;  // by endpoint id
    bool keeps_defaults = true;                       // false: set succeeds, default unchanged
    bool visibility_disables = true;                  // false: hiding leaves the state as it was
    std::optional<Error> visibility_error;
    int policy_creations = 0;
    std::vector<std::string> log;  // "default <id> <role>", "visible <id> <0|1>", "listen <id> ..."

    FakeEndpoint& add(FakeEndpoint e);
    FakeEndpoint* find(std::string_view id);
    void set_default(Flow flow, std::string id);  // all three roles
};

}  // namespace tsr::platform::audio
