/*
 * Puts the package's own driver on a device node and keeps the user's default devices as they
 * were. The entry point checks for administrator rights, takes the installation lock, and
 * snapshots the defaults before install_package touches anything. That step validates the package,
 * finds or creates the node, and updates its driver. The defaults are then put back under the same
 * lock, whether or not the installation succeeded.
 */
#include "client/virtual_audio_install.hpp"

#include "client/vb_cable/driver_ops.hpp"
#include "client/win_audio_detail.hpp"
#include "common/result.hpp"
#include "platform/elevation.hpp"

namespace tsr {

namespace {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using platform::RegistryRoot;
using platform::RegistryView;

// The INF must stay first, as install_package takes its path from index 0.
constexpr const char* kPackageFiles[] = {"DerorodeVevaz.inf", "DerorodeVevaz.sys", "DerorodeVevaz.cat"};

// The first node whose hardware ids hold ours, or none; a node without
// readable ids is passed over, any other read failure ends the search.
tsr::Result<std::optional<std::string>> find_own_device(platform::Registry& reg) {
    auto subs = reg.subkeys(RegistryRoot::LocalMachine, RegistryView::View64, pa::kMediaEnumKey);
    if (!subs) {
        // A missing enumeration key means that no media device has been created yet, which is an
        // answer and not a failure.
        if (subs.error().code == platform::kErrorFileNotFound) return std::nullopt;
        return fail_text(subs.error().message);
    }
    for (const auto& sub : *subs) {
        const std::string key = std::string(pa::kMediaEnumKey) + "\\" + sub;
        auto ids = reg.get_value(RegistryRoot::LocalMachine, RegistryView::View64, key, "HardwareID");
        if (!ids) {
            if (ids.error().code == platform::kErrorFileNotFound) continue;
            return fail_text(ids.error().message);
        }
        std::vector<std::string> entries;
        // The ids may be stored as a list or as a single text; any other type leaves the list
        // empty and the node does not match.
        if (ids->type == platform::RegistryType::MultiString)
            entries = std::get<std::vector<std::string>>(ids->data);
        else if (auto t = ids->text())
            entries = {*t};
        // The whole id must match, ignoring ASCII case and without trimming: ROOT\DERORODEVEVAZ
        // has 18 characters, so the same id with a leading blank has 19 and is refused. A match
        // under subkey 0002 returns ROOT\MEDIA\0002.
        for (const auto& e : entries)
            if (e.size() == 18 && win_audio_detail::ascii_iequal(e, kOwnHardwareId)) return "ROOT\\MEDIA\\" + sub;
    }
    return std::nullopt;
}

// The files and the INF class are checked before the registry is touched, so a damaged package
// leaves no node behind.
tsr::Result<OwnDriverInstall> install_package(OwnDriverSystem& sys, const fs::path& package) {
    for (const char* name : kPackageFiles)
        if (!vb_cable::is_plain_file(package / name))
            return fail_text(std::string("声音组件安装包缺少 ") + name + "，请重新安装客户端。");
    const fs::path inf = package / kPackageFiles[0];
    auto cls = pa::read_inf_class(inf);
    if (!cls) return fail_text("无法读取声音组件：" + cls.error());
    if (!win_audio_detail::ascii_iequal(cls->guid, pa::kMediaClassGuid)) return fail_text("声音组件 INF 类别不正确。");

    platform::Registry& reg = *sys.cable->registry;
    auto found = find_own_device(reg);
    if (!found) return fail_text(found.error());
    std::string instance;
    // Remembers who made the node, which decides whether a failed update may remove it.
    bool created = false;
    if (*found) {
        instance = **found;
    } else {
        auto node = pa::create_device_node(reg, {kOwnHardwareId}, pa::kMediaClassGuid, "Tessarin Audio");
        if (!node) return fail_text(node.error().message);
        instance = *node;
        created = true;
    }
    // Called on the spot so that a failure in reading the INF, reading the driver's pairs or
    // updating ends up in one result, and the clean-up below covers all three.
    auto update = [&]() -> tsr::Result<pa::DriverUpdate> {
        auto driver = pa::read_inf_driver(inf);
        if (!driver) return fail_text(driver.error());
        auto pairs = pa::read_driver_pairs(driver->driver_file);
        if (!pairs) return fail_text(pairs.error());
        return sys.update_driver(reg, instance, *driver, *pairs);
    }();
    if (!update) {
        // Never a driverless node of our own making; one that was there stays.
        if (created) (void)pa::remove_device_node(reg, instance);
        return fail_text("Windows 未能安装声音组件：" + update.error());
    }
    return OwnDriverInstall{update->restart_needed};
}

}  // namespace

// Holds only a pointer to cable, which must outlive the returned system.
OwnDriverSystem machine_own_driver_system(vb_cable::CableSystem& cable) {
    OwnDriverSystem s;
    s.cable = &cable;
    s.is_admin = [] { return platform::is_user_an_admin(); };
    s.update_driver = [](platform::Registry& reg, const std::string& instance, const pa::InfDriver& driver,
                         const std::vector<pa::VirtualPairKind>& pairs) {
        return pa::update_device_driver(reg, instance, driver, pairs);
    };
    return s;
}

tsr::Result<OwnDriverInstall> install_own_audio_driver(OwnDriverSystem& sys) {
    if (!sys.is_admin()) return fail_text("administrator_required");
    vb_cable::CableSystem& cable = *sys.cable;
    platform::InstallMutexAttempt lock = cable.acquire_mutex();
    if (const std::string* e = lock.error()) return fail_text(*e);
    if (lock.busy()) return fail_text("audio_operation_busy");

    if (!cable.program_path) return fail_text("无法读取客户端程序路径");
    if (!cable.program_path->has_parent_path()) return fail_text("missing_install_directory");
    const fs::path package = cable.program_path->parent_path() / "resources/tessarin-audio";

    // Taken before the driver changes, because a new sound device can become the default during
    // installation.
    auto snapshot = snapshot_default_devices(*cable.audio);
    auto result = install_package(sys, package);
    // Without a snapshot there is nothing to go back to, so the installation's own result stands.
    if (!snapshot) return result;
    // Runs after a failed installation too. An error or an incomplete restore is then reported in
    // place of the installation's result, even when the driver itself was installed.
    auto restored = restore_default_devices(*cable.audio, *snapshot);
    if (!restored) return fail_text(restored.error());
    if (!restored->complete) return fail_text("声音组件已处理，但无法恢复全部原有默认声音设备。");
    return result;
}

}  // namespace tsr
