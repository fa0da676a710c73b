#pragma once
// The audio endpoint layer, in the terms of Windows Core Audio: endpoints by
// data flow and state mask with their id, state and property store; default
// endpoints per role; the policy configuration that sets defaults and
// visibility; the raw identity sources (the parent device's Enum registry
// values, the device topology, the Plug and Play node's properties); and the
// audio device layer that streams are opened on.
//
// The PulseAudio backend (audio_endpoints_linux.cpp) maps sinks and sources
// onto this; FakeAudio (audio_endpoints_fake.hpp) is a scriptable table for
// tests. Client code decodes identity exactly as it would on Windows.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tsr::platform::audio {

enum class Flow : std::uint32_t { Render = 0, Capture = 1 };
enum class Role : std::uint32_t { Console = 0, Multimedia = 1, Communications = 2 };

inline constexpr std::uint32_t kStateActive = 1;
inline constexpr std::uint32_t kStateDisabled = 2;
inline constexpr std::uint32_t kStateNotPresent = 4;
inline constexpr std::uint32_t kStateUnplugged = 8;
inline constexpr std::uint32_t kStateMaskAll = 15;

// HRESULTs the backends report.
inline constexpr std::uint32_t kElementNotFound = 0x80070490;
inline constexpr std::uint32_t kAccessDenied = 0x80070005;
inline constexpr std::uint32_t kServiceNotRunning = 0x88890010;
inline constexpr std::uint32_t kDeviceInvalidated = 0x88890004;
inline constexpr std::uint32_t kFail = 0x80004005;

// A failed call: its HRESULT and the text shown for it ("message (0x%08X)").
struct Error {
    std::uint32_t hr = kFail;
    std::string text;
};
Error make_error(std::uint32_t hr, std::string_view message);

template <class T>
using Result = tsr::Result<T, Error>;

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    bool operator==(const Guid&) const = default;
};
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", hex digits in either case, no braces.
tsr::Result<Guid> parse_guid(std::string_view text);
// "{XXXXXXXX-...}" in upper case.
std::string format_guid(const Guid& guid);

struct PropertyKey {
    Guid fmtid;
    std::uint32_t pid = 0;
    bool operator==(const PropertyKey&) const = default;
};

namespace keys {
extern const PropertyKey kFriendlyName;
extern const PropertyKey kDeviceDesc;
extern const PropertyKey kJackSubType;
extern const PropertyKey kMatchingDeviceId;
extern const PropertyKey kParent;
extern const PropertyKey kInstanceId;
extern const PropertyKey kDevnodeService;      // DEVPROP_TYPE_STRING
extern const PropertyKey kDevnodeHardwareIds;  // DEVPROP_TYPE_STRING_LIST
extern const PropertyKey kListenEnabled;
extern const PropertyKey kListenTarget;
}  // namespace keys

extern const Guid kLineConnectorSubtype;  // KSNODETYPE_LINE_CONNECTOR

// A PROPVARIANT with the types this layer uses.
enum class VarType : std::uint16_t { Empty = 0, I4 = 3, Bstr = 8, Bool = 11, UI4 = 19, Lpwstr = 31, Clsid = 72 };

struct PropVariant {
    VarType vt = VarType::Empty;
    bool boolean = false;          // Bool
    std::int64_t number = 0;       // I4, UI4
    std::string text;              // Bstr, Lpwstr (UTF-8)
    std::optional<Guid> guid;      // Clsid; none is a null pointer
    static PropVariant empty() { return {}; }
    static PropVariant of_bool(bool b);
    static PropVariant of_bstr(std::string s);
    static PropVariant of_lpwstr(std::string s);
    static PropVariant of_clsid(Guid g);
};

// PropVariantToBSTR: the value as text (Empty gives "", Bool "TRUE"/"FALSE",
// Clsid its braced form); a null Clsid fails.
Result<std::string> prop_variant_to_text(const PropVariant& value);
// PropVariantToBoolean.
Result<bool> prop_variant_to_bool(const PropVariant& value);

class PropertyStore {
  public:
    virtual ~PropertyStore() = default;
    virtual Result<PropVariant> get(const PropertyKey& key) = 0;
    // Only on a store opened for writing; takes effect at `commit`.
    virtual Result<void> set(const PropertyKey& key, const PropVariant& value) = 0;
    virtual Result<void> commit() = 0;
};

// Where the device topology walk stopped.
enum class TopologyStep { Activate, Connector, ConnectedId };
struct TopologyFailure {
    TopologyStep step = TopologyStep::Activate;
    Error error;
};

// IMMDevice.
class Endpoint {
  public:
    virtual ~Endpoint() = default;
    // A missing id (the system returned null) is nullopt.
    virtual Result<std::optional<std::string>> id() = 0;
    virtual Result<std::uint32_t> state() = 0;
    virtual Result<std::unique_ptr<PropertyStore>> open_property_store(bool write) = 0;
    // IDeviceTopology → connector 0 → GetDeviceIdConnectedTo, as UTF-16 code
    // units; nullopt for a null id.
    virtual tsr::Result<std::optional<std::u16string>, TopologyFailure> connected_device_id() = 0;
};
using EndpointPtr = std::unique_ptr<Endpoint>;

// IPolicyConfig, the two methods used.
class PolicyConfig {
  public:
    virtual ~PolicyConfig() = default;
    virtual Result<void> set_default_endpoint(std::string_view id, Role role) = 0;
    virtual Result<void> set_endpoint_visibility(std::string_view id, bool visible) = 0;
};

// Registry value types.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kErrorFileNotFound = 2;

struct RegistryValue {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> bytes;
};

// Plug and Play.
inline constexpr std::uint32_t kCrSuccess = 0;
inline constexpr std::uint32_t kCrNoSuchDevnode = 13;
inline constexpr std::uint32_t kCrBufferSmall = 26;
inline constexpr std::uint32_t kCrNoSuchValue = 37;
inline constexpr std::uint32_t kDevpropTypeString = 18;
inline constexpr std::uint32_t kDevpropTypeStringList = 0x2012;

struct DevnodeLocate {
    std::uint32_t cr = kCrSuccess;
    std::string node;  // an opaque handle for devnode_property
};
struct DevpropRead {
    std::uint32_t cr = kCrSuccess;
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    std::vector<std::uint8_t> bytes;  // at most the buffer size asked for
};

// The audio device layer's view of a device: what streams are opened on.
enum class SampleFormat { I16, U16, I24, F32 };
struct DeviceFormat {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    SampleFormat sample = SampleFormat::F32;
};
// Plain data naming the device for a stream: its flow, the server's name for
// it and its endpoint id.
struct DeviceHandle {
    Flow flow = Flow::Render;
    std::string server_name;
    std::string endpoint_id;
};
struct Device {
    Flow flow = Flow::Render;
    Result<std::string> name;
    Result<DeviceFormat> default_format;
    Result<std::string> id;
    DeviceHandle handle;
};

// One COM scope with its device enumerator: every answer is read afresh.
class Session {
  public:
    virtual ~Session() = default;
    virtual Result<std::vector<EndpointPtr>> enum_endpoints(Flow flow, std::uint32_t state_mask) = 0;
    // A null device is a null pointer; no default is kElementNotFound.
    virtual Result<EndpointPtr> default_endpoint(Flow flow, Role role) = 0;
    virtual Result<EndpointPtr> device_by_id(std::string_view id) = 0;
    virtual Result<std::unique_ptr<PolicyConfig>> create_policy_config() = 0;

    // HKLM\SYSTEM\CurrentControlSet\Enum\<instance>: 0 when the key opens,
    // else the Win32 code.
    virtual std::uint32_t open_enum_key(std::string_view instance_id) = 0;
    virtual tsr::Result<RegistryValue, std::uint32_t> enum_key_value(std::string_view instance_id,
                                                                       std::string_view value_name) = 0;
    virtual DevnodeLocate locate_devnode(std::string_view instance_id) = 0;
    // CM_Get_DevNode_PropertyW with a buffer of `buffer_size` bytes.
    virtual DevpropRead devnode_property(std::string_view node, const PropertyKey& key, std::uint32_t buffer_size) = 0;

    // The audio device layer: active devices of both flows, render first.
    virtual Result<std::vector<Device>> devices() = 0;
    // The default render device (console role); nullopt when there is none.
    virtual Result<std::optional<Device>> default_output_device() = 0;
};

class Host {
  public:
    virtual ~Host() = default;
    virtual Result<std::unique_ptr<Session>> open() = 0;
};

// The PulseAudio host of this process.
Host& system_host();

// UTF-16 helpers for the raw buffers.
std::u16string utf8_to_utf16(std::string_view text);
std::vector<std::uint8_t> utf16_bytes(std::u16string_view units);
// A string as REG_SZ / DEVPROP_TYPE_STRING bytes (one NUL), or a list as
// REG_MULTI_SZ / DEVPROP_TYPE_STRING_LIST bytes (two NULs).
std::vector<std::uint8_t> wide_string_bytes(std::string_view text);
std::vector<std::uint8_t> wide_list_bytes(const std::vector<std::string>& items);
// Strict decoding: nullopt on an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view units);

}  // namespace tsr::platform::audio
