#pragma once
// Which endpoint is which: enumeration into records with their identity (the
// virtual cable's, the own driver's receive and send endpoints, physical),
// the default endpoints with their snapshot and restore, listening to a
// capture endpoint, and the virtual cable's endpoints as device set-up sees
// them. Every top-level operation opens its own endpoint session; nothing is
// cached between calls.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "platform/audio_endpoints.hpp"

namespace tsr {

namespace pa = platform::audio;

template <class T>
using Fallible = tsr::Result<T>;

enum class AudioRole { Receive, Send };
std::string_view audio_role_name(AudioRole role);

struct EndpointRecord {
    std::string id;
    std::string name;
    std::string description;
    Fallible<bool> identity;                     // belongs to the virtual cable
    Fallible<std::optional<AudioRole>> own_role;
    Fallible<pa::Guid> jack_subtype;
    std::shared_ptr<pa::Endpoint> device;
    std::uint32_t state = 0;
    pa::Flow flow = pa::Flow::Render;
};

struct AdapterIdentity {
    std::string connected_device_id;
    std::vector<std::string> services;
    std::vector<std::string> hardware_ids;
};

// The session stands for a COM scope with its device enumerator.
Fallible<std::unique_ptr<pa::Session>> open_endpoint_session(pa::Host& host);

Fallible<std::vector<EndpointRecord>> enumerate_endpoints(pa::Session& session);
Fallible<std::string> read_endpoint_id(pa::Endpoint& device);
std::string read_endpoint_name(pa::Endpoint& device);
Fallible<std::string> read_string_property(pa::Endpoint& device, const pa::PropertyKey& key);
Fallible<pa::Guid> read_jack_subtype(pa::Endpoint& device);
Fallible<bool> read_endpoint_identity(pa::Endpoint& device, pa::Session& session);
Fallible<bool> read_parent_identity(pa::Endpoint& device, pa::Session& session);
Fallible<AdapterIdentity> read_adapter_identity(pa::Endpoint& device, pa::Session& session);
Fallible<std::vector<std::string>> read_devnode_strings(pa::Session& session, std::string_view node,
                                                        const pa::PropertyKey& key, std::uint32_t expected_type);
tsr::Result<std::vector<std::string>, std::uint32_t> read_registry_strings(pa::Session& session,
                                                                             std::string_view instance_id,
                                                                             std::string_view value_name);
std::vector<std::string> split_registry_strings(std::span<const std::uint8_t> buffer);
bool has_vb_cable_driver_identity(std::span<const std::string> services, std::span<const std::string> hardware_ids);
Fallible<std::optional<AudioRole>> classify_own_driver_endpoint(pa::Endpoint& device, pa::Session& session,
                                                                bool is_render);
bool is_standard_cable_endpoint(const EndpointRecord& record, bool is_render);
bool endpoint_name_matches(const EndpointRecord& record, std::string_view name);
Fallible<bool> is_virtual_or_own_endpoint(pa::Endpoint& device, pa::Session& session);

// Active endpoints of one flow, by id: (is the cable's, own role) or the
// reason the identity is unknown.
using EndpointIdentity = Fallible<std::pair<bool, std::optional<AudioRole>>>;
using EndpointIdentityTable = std::map<std::string, EndpointIdentity>;
Fallible<EndpointIdentityTable> endpoint_identity_table(pa::Host& host, pa::Flow flow);

// The hardware id of our own virtual audio driver.
inline constexpr const char* kOwnHardwareId = "ROOT\\DERORODEVEVAZ";

// Whether a device name is one the own driver gives its endpoints. Devices
// are told apart by identity; this only says what a saved name meant once
// its device is gone (the driver removed, or its endpoints not loaded).
bool names_own_driver_endpoint(std::string_view name);

// ---- default endpoints ------------------------------------------------------

struct EndpointRoleEntry {
    std::string_view name;
    pa::Flow flow;
    pa::Role role;
};
inline constexpr std::array<EndpointRoleEntry, 6> kEndpointRoles{{
    {"render_console", pa::Flow::Render, pa::Role::Console},
    {"render_multimedia", pa::Flow::Render, pa::Role::Multimedia},
    {"render_communications", pa::Flow::Render, pa::Role::Communications},
    {"capture_console", pa::Flow::Capture, pa::Role::Console},
    {"capture_multimedia", pa::Flow::Capture, pa::Role::Multimedia},
    {"capture_communications", pa::Flow::Capture, pa::Role::Communications},
}};

struct DefaultsSnapshot {
    std::map<std::string, std::string> by_role;
    std::vector<std::string> render_ids_before;  // ascending, unique
    bool operator==(const DefaultsSnapshot&) const = default;
};
std::string defaults_snapshot_to_json(const DefaultsSnapshot& snapshot);
// Both keys are required; a repeated key or a value of another kind is refused.
Fallible<DefaultsSnapshot> defaults_snapshot_from_json(std::string_view text);

struct EndpointRef {
    std::string device_id;
    std::string friendly_name;
};
std::string endpoint_refs_to_json(std::span<const EndpointRef> refs);

struct RestoreReport {
    std::uint32_t requested = 0;
    std::uint32_t restored = 0;
    std::uint32_t kept = 0;
    std::uint32_t failed = 0;
    bool complete = false;
};

Fallible<DefaultsSnapshot> snapshot_default_devices(pa::Host& host);
bool snapshot_is_complete(const DefaultsSnapshot& snapshot);
Fallible<RestoreReport> restore_default_devices(pa::Host& host, const DefaultsSnapshot& snapshot);
Fallible<void> set_default_endpoint(pa::PolicyConfig& policy, std::string_view id, pa::Role role);
Fallible<void> set_endpoint_visibility(pa::PolicyConfig& policy, std::string_view id, bool visible);
Fallible<void> set_default_audio_device(pa::Host& host, bool is_output, std::string_view name);

// ---- listening and the cable's endpoints ------------------------------------

struct ListenSettings {
    std::string target;
    bool enabled = false;
    bool target_safe = false;
};

struct Hide16chReport {
    std::string error_text;
    std::uint32_t targets = 0;
    std::uint32_t disabled = 0;
    std::uint32_t failures = 0;
};

struct CableEndpointReport {
    std::string problems;
    bool any_present = false;
    bool both_present = false;
    bool input_seen = false;
    bool input_active = false;
    bool output_seen = false;
    bool output_active = false;
    bool listen_configured = false;
    bool listen_target_safe = false;
    bool needs_render_choice = false;
};

Fallible<ListenSettings> read_listen_settings(pa::Session& session, std::span<const EndpointRecord> records,
                                              pa::Endpoint& capture);
Fallible<bool> is_safe_listen_target(pa::Session& session, std::span<const EndpointRecord> records,
                                     std::string_view target);
Fallible<ListenSettings> configure_cable_listen(pa::Session& session, std::span<const EndpointRecord> records,
                                                pa::Endpoint& capture);
Fallible<void> configure_receive_listen(pa::Host& host, std::string_view receive_id, std::string_view headphones_id);
Fallible<void> set_listen_target(pa::Host& host, std::string_view render_id);
Fallible<std::vector<EndpointRef>> list_safe_render_endpoints(pa::Host& host);
Fallible<CableEndpointReport> inspect_cable_endpoints(pa::Host& host, bool configure);
Fallible<bool> unhide_cable_endpoints(pa::Host& host);
Fallible<Hide16chReport> hide_16ch_endpoints(pa::Host& host);
Fallible<bool> check_16ch_hidden(pa::Host& host);
Fallible<bool> is_active_cable_endpoint(pa::Host& host, bool is_render, std::string_view name);

}  // namespace tsr
