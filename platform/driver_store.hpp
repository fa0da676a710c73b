#pragma once
// Virtual audio drivers as the machine keeps them. Windows records a
// root-enumerated device as a node under Enum\ROOT\MEDIA and loads its driver
// at every start; here a driver's devices are sound-server pairs, kept in
// three places that are written and removed together:
//   - the node's key, SYSTEM\CurrentControlSet\Enum\ROOT\MEDIA\NNNN, with its
//     hardware ids, class, description, service and the pairs it provides;
//   - start-up lines for the sound server: a file in pulse/default.pa.d/ (the
//     system default.pa includes that folder) and a pulse.cmd file in
//     pipewire/pipewire-pulse.conf.d/, below /etc or TESSARIN_SYSCONFDIR;
//   - the running server, into which the pairs are loaded at once.
// So the devices outlast the client and a restart, as an installed driver's do.
//
// A driver package is an INF naming its class, hardware id, description and
// service, and the driver file it copies, which here lists the pairs the
// driver provides, one name per line ("cable", "own_send", ...).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/audio_pairs.hpp"
#include "platform/registry.hpp"

namespace tsr::platform::audio {

inline constexpr const char* kMediaEnumKey = "SYSTEM\\CurrentControlSet\\Enum\\ROOT\\MEDIA";
inline constexpr const char* kMediaClassGuid = "{4d36e96c-e325-11ce-bfc1-08002be10318}";

// /etc, or TESSARIN_SYSCONFDIR when set to an absolute path.
std::filesystem::path sysconf_dir();

struct InfDriver {
    std::string class_name;
    std::string class_guid;  // empty when the INF names none
    std::string hardware_id;
    std::string description;
    std::string service;
    std::filesystem::path driver_file;  // beside the INF
};
// Reads the INF's [Version], its first model and that model's install and
// service sections; names are compared without regard to case. The class
// alone is what SetupDiGetINFClass reports: `read_inf_class`.
tsr::Result<InfDriver> read_inf_driver(const std::filesystem::path& inf);
struct InfClass {
    std::string name;
    std::string guid;
};
tsr::Result<InfClass> read_inf_class(const std::filesystem::path& inf);
// The pairs a driver file lists; '#' starts a comment.
tsr::Result<std::vector<VirtualPairKind>> read_driver_pairs(const std::filesystem::path& driver_file);

// The node's registry values.
struct DeviceNode {
    std::string instance_id;  // ROOT\MEDIA\0000
    std::vector<std::string> hardware_ids;
    std::string service;
    std::vector<VirtualPairKind> pairs;
};
// Creates ROOT\MEDIA\NNNN, NNNN the lowest free number, with the hardware
// ids, class and description, and no driver yet.
RegistryResult<std::string> create_device_node(Registry& reg, const std::vector<std::string>& hardware_ids,
                                               const std::string& class_guid, const std::string& description);
// The instance id's key with everything below it.
RegistryResult<void> remove_device_node(Registry& reg, const std::string& instance_id);
RegistryResult<DeviceNode> read_device_node(Registry& reg, const std::string& instance_id);

struct DriverUpdate {
    // The start-up lines are written but no sound server was reached: the
    // pairs come with the next server start (the next log-on).
    bool restart_needed = false;
};
// Installs the driver on the node: its service and pairs in the node's key,
// the start-up lines, and the pairs loaded into the running server in place
// of any loaded under the same names.
tsr::Result<DriverUpdate> update_device_driver(Registry& reg, const std::string& instance_id,
                                                              const InfDriver& driver,
                                                              const std::vector<VirtualPairKind>& pairs);
// Undoes all three: the pairs leave the running server (when one is reached),
// the start-up lines and the node's key go.
tsr::Result<void> remove_device_driver(Registry& reg, const std::string& instance_id);

// The nodes whose hardware ids hold `hardware_id` (any letter case).
RegistryResult<std::vector<std::string>> find_device_nodes(Registry& reg, const std::string& hardware_id);

// What the driver-store tool does with `/add-driver INF /install`: the node
// of the INF's hardware id (created when there is none) gets the driver.
tsr::Result<DriverUpdate> add_and_install_driver(Registry& reg, const std::filesystem::path& inf);

}  // namespace tsr::platform::audio
