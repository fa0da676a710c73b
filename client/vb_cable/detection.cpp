/*
 * Gathers what the audio endpoints, the input list and the registry say about the cable and
 * reduces it to one state. The endpoints are inspected first; if that fails, the input list stands
 * in for the capture side. Probe then walks the registry keys and collects findings and errors in
 * two sets, which detect_vb_cable merges with the endpoint results. A missing key is usually a
 * plain negative, while other failures are recorded, because they can turn "absent" or "residue"
 * into "unknown".
 */
#include "client/vb_cable/detection.hpp"

#include <algorithm>
#include <set>

#include "client/win_audio_detail.hpp"
#include "common/text.hpp"
#include "common/text_case.hpp"

namespace tsr::vb_cable {

namespace {

using platform::RegistryError;
using platform::RegistryRoot;
using platform::RegistryType;
using platform::RegistryValue;
using platform::RegistryView;

constexpr const char* kMediaRoot = "SYSTEM\\CurrentControlSet\\Enum\\ROOT\\MEDIA";
constexpr const char* kServices = "SYSTEM\\CurrentControlSet\\Services";
constexpr const char* kService = "VBAudioVACMME";
constexpr const char* kHardwareId = "VBAudioVACWDM";
constexpr const char* kVendorKey = "SOFTWARE\\VB-Audio\\Cable";
constexpr const char* kUninstallRoot = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kUninstallKey = "VB:VBCABLE {87459874-1236-4469}";

// Codes 2 and 3 are the Win32 answers for a missing file and a missing path. For a probe they mean
// "no trace here", not a failure.
bool not_there(std::uint32_t code) { return code == 2 || code == 3; }
std::string code_text(const RegistryError& e) { return std::to_string(e.code); }

// The registry on this platform keeps text, not UTF-16 bytes; a key "opens"
// when listing its values succeeds.
platform::RegistryResult<void> open_key(platform::Registry& reg, RegistryView view, const std::string& key) {
    TSR_TRY(reg.value_names(RegistryRoot::LocalMachine, view, key));
    return {};
}

// Empty pieces are dropped, so "a\0\0b" gives "a" and "b". A value that is not text gives an empty
// list rather than an error.
std::vector<std::string> strings_of(const RegistryValue& v) {
    std::vector<std::string> out;
    auto add = [&out](const std::string& s) {
        // Text with NULs inside splits like registry string data does.
        std::size_t start = 0;
        // The bound includes the size itself, so a text without NULs is handled in one round;
        // start then becomes size + 1 and ends the loop. An empty text also takes one round and
        // adds nothing.
        while (start <= s.size()) {
            std::size_t nul = s.find('\0', start);
            if (nul == std::string::npos) nul = s.size();
            if (nul > start) out.push_back(s.substr(start, nul - start));
            start = nul + 1;
        }
    };
    switch (v.type) {
        case RegistryType::String:
        case RegistryType::ExpandString: add(std::get<std::string>(v.data)); break;
        case RegistryType::MultiString:
            for (const auto& s : std::get<std::vector<std::string>>(v.data)) add(s);
            break;
        default: break;
    }
    return out;
}

// Only a failed read is an error. A value of another type succeeds with no strings, which callers
// see as "no match".
platform::RegistryResult<std::vector<std::string>> read_registry_strings(platform::Registry& reg, RegistryView view,
                                                                         const std::string& key, const char* name) {
    auto v = TSR_TRY(reg.get_value(RegistryRoot::LocalMachine, view, key, name));
    return strings_of(v);
}

// The size RegQueryValueEx reports for the value's data.
std::size_t data_size(const RegistryValue& v) {
    switch (v.type) {
        case RegistryType::Dword: return 4;
        case RegistryType::Qword: return 8;
        case RegistryType::Binary: return std::get<std::vector<std::uint8_t>>(v.data).size();
        case RegistryType::String:
        // Two bytes for each UTF-16 unit and two for the closing NUL: "abc" counts as 8.
        case RegistryType::ExpandString: return pa::utf8_to_utf16(std::get<std::string>(v.data)).size() * 2 + 2;
        case RegistryType::MultiString: return pa::wide_list_bytes(std::get<std::vector<std::string>>(v.data)).size();
    }
    return 0;
}

// The text has to end in ".sys", so an image path with arguments behind it does not match. The
// name may sit anywhere in it: "...\drivers\VBAudioVACMME64.SYS" is lowered first and then matches
// "vbaudiovacmme".
bool image_is_cable_driver(std::string text) {
    text = ascii_lower(trim_unicode_white_space(text));
    return text.size() >= 4 && text.ends_with(".sys") &&
           (text.find("vbaudio_cable") != std::string::npos || text.find("vbaudiovacmme") != std::string::npos);
}

// The sets drop duplicates and sort, so the result does not depend on the order in which the
// registry lists its keys. Each probe adds what it learns and returns early on failure without
// stopping the other probes.
struct Probe {
    platform::Registry& reg;
    std::set<std::string> evidence;
    std::set<std::string> errors;
    bool pnp_registered = false;

    // With the prefix "pnp_root:", code 5 is stored as "pnp_root:5" and code 2 is not stored.
    // `always` serves listings of a key that has just opened, where even "not there" is
    // unexpected.
    void record(const std::string& prefix, const RegistryError& e, bool always = false) {
        if (always || !not_there(e.code)) errors.insert(prefix + code_text(e));
    }

    void media_devices() {
        if (auto root = open_key(reg, RegistryView::View64, kMediaRoot); !root) return record("pnp_root:", root.error());
        auto subs = reg.subkeys(RegistryRoot::LocalMachine, RegistryView::View64, kMediaRoot);
        if (!subs) return record("pnp_enum:", subs.error(), true);
        for (const auto& sub : *subs) {
            const std::string key = std::string(kMediaRoot) + "\\" + sub;
            // One unreadable device is noted and passed over, so the devices after it still count.
            if (auto k = open_key(reg, RegistryView::View64, key); !k) {
                record("pnp:" + sub + ":", k.error());
                continue;
            }
            auto service = read_registry_strings(reg, RegistryView::View64, key, "Service");
            if (!service) {
                record("pnp:" + sub + ":Service:", service.error());
            } else if (registry_list_contains(*service, kService)) {
                evidence.insert(std::string("pnp_service:") + kService);
                pnp_registered = true;
            }
            // Read whether or not the service matched: either value alone marks the device as
            // registered, and each leaves its own evidence.
            auto hardware = read_registry_strings(reg, RegistryView::View64, key, "HardwareID");
            if (!hardware) {
                record("pnp:" + sub + ":HardwareID:", hardware.error());
            } else if (registry_list_contains(*hardware, kHardwareId)) {
                evidence.insert(std::string("pnp_hardware_id:") + kHardwareId);
                pnp_registered = true;
            }
        }
    }

    // The key's existence gives only the weaker "service_metadata:" entry; "service:" also needs a
    // kernel driver type and a matching image. Neither sets pnp_registered, so a service without a
    // device does not make the driver count as present.
    void driver_service() {
        const std::string key = std::string(kServices) + "\\" + kService;
        const std::string prefix = std::string("service:") + kService + ":";
        if (auto k = open_key(reg, RegistryView::View64, key); !k) return record(prefix, k.error());
        evidence.insert(std::string("service_metadata:") + kService);
        auto type = reg.get_value(RegistryRoot::LocalMachine, RegistryView::View64, key, "Type");
        if (!type) return record(prefix, type.error());
        // A 4-byte query of larger data answers ERROR_MORE_DATA.
        if (data_size(*type) > 4) return record(prefix, RegistryError{234, "more data"});
        // Read before the type is judged, so a refused image path is recorded for services of
        // other kinds too.
        auto image = read_registry_strings(reg, RegistryView::View64, key, "ImagePath");
        if (!image) return record(prefix, image.error());
        // Four bytes of Binary data pass the size check above but stop here, leaving neither
        // evidence nor error. Testing the type first also keeps std::get from throwing on another
        // alternative.
        const bool kernel_driver = type->type == RegistryType::Dword && std::get<std::uint32_t>(type->data) == 1;
        if (!kernel_driver) return;
        if (std::any_of(image->begin(), image->end(), [](const std::string& s) { return image_is_cable_driver(s); }))
            evidence.insert(std::string("service:") + kService);
    }

    void config_key() {
        if (auto k = open_key(reg, RegistryView::View64, std::string(kServices) + "\\VB-Cable"); k)
            evidence.insert("config_key:VB-Cable");
        else
            record("config_key:VB-Cable:", k.error());
    }

    // The name is only the label in the findings; the view decides what is read. The set-up
    // program's own uninstall key is tried directly, then all uninstall entries are searched by
    // their text.
    void vendor_traces(RegistryView view, const std::string& name) {
        if (auto k = open_key(reg, view, kVendorKey); k)
            evidence.insert("vendor_key:" + name);
        else
            record("vendor_key:" + name + ":", k.error());
        const std::string own = std::string(kUninstallRoot) + "\\" + kUninstallKey;
        if (auto k = open_key(reg, view, own); k)
            evidence.insert("uninstall_key:" + name);
        else
            record("uninstall_key:" + name + ":", k.error());
        if (auto k = open_key(reg, view, kUninstallRoot); !k) return record("uninstall_root:" + name + ":", k.error());
        auto subs = reg.subkeys(RegistryRoot::LocalMachine, view, kUninstallRoot);
        if (!subs) return record("uninstall_enum:" + name + ":", subs.error(), true);
        for (const auto& sub : *subs) {
            const std::string key = std::string(kUninstallRoot) + "\\" + sub;
            if (!open_key(reg, view, key)) continue;
            // A missing, unreadable, empty or non-text value becomes an empty string, which simply
            // fails the comparison below and leaves no error.
            auto first = [&](const char* value) {
                auto list = read_registry_strings(reg, view, key, value);
                return list && !list->empty() ? list->front() : std::string();
            };
            const std::string display = first("DisplayName");
            const std::string command = ascii_lower(first("UninstallString"));
            // Both must hold: the display name in full, apart from case and outer white space, and
            // the set-up program's name somewhere in the command. The first such entry ends the
            // search, as one finding per label is enough.
            if (win_audio_detail::ascii_iequal(trim_unicode_white_space(display), "VBCABLE, The Virtual Audio Cable") &&
                command.find("vbcable_setup") != std::string::npos) {
                evidence.insert("uninstall_entry:" + name);
                return;
            }
        }
    }
};

}  // namespace

bool registry_list_contains(std::span<const std::string> list, std::string_view name) {
    return std::any_of(list.begin(), list.end(), [name](const std::string& entry) {
        std::string_view t = trim_unicode_white_space(entry);
        return t.size() == name.size() && win_audio_detail::ascii_iequal(t, name);
    });
}

VbCableEvidence detect_vb_cable(CableSystem& sys, std::span<const AudioDevice> capture_devices, bool configure_listen) {
    VbCableEvidence e;
    e.wasapi_capture_available =
        std::any_of(capture_devices.begin(), capture_devices.end(), [](const AudioDevice& d) { return d.is_vb_cable; });

    bool endpoint_usable_state = false;
    auto inspection = inspect_cable_endpoints(*sys.audio, configure_listen);
    if (inspection) {
        endpoint_usable_state = inspection->any_present;
        e.endpoints_configurable = inspection->both_present;
        e.render_present = inspection->input_seen;
        e.render_active = inspection->input_active;
        e.capture_present = inspection->output_seen;
        e.capture_active = inspection->output_active;
        e.listen_configured = inspection->listen_configured;
        e.listen_target_safe = inspection->listen_target_safe;
        e.listen_target_needs_selection = inspection->needs_render_choice;
        // Set only when the inspection succeeded, so the input list alone can never lead to
        // "ready".
        e.usable = e.render_active && e.capture_active;
        e.endpoint_error = inspection->problems;
    } else {
        e.endpoint_error = inspection.error();
        // The input list knows only the capture side, so the render fields keep their defaults
        // while presence and activity of the capture side both follow the list.
        endpoint_usable_state = e.capture_present = e.capture_active = e.wasapi_capture_available;
    }

    Probe probe{*sys.registry, {}, {}, false};
    probe.media_devices();
    probe.driver_service();
    probe.config_key();
    // This program is 64-bit: its native view is the 64-bit one.
    probe.vendor_traces(RegistryView::View64, "native");
    // The same view is read again under a second label, so a 64-bit trace shows up as both
    // "native" and "64".
    probe.vendor_traces(RegistryView::View64, "64");
    probe.vendor_traces(RegistryView::View32, "32");
    e.pnp_registered = probe.pnp_registered;

    if (e.render_present) probe.evidence.insert("endpoint:CABLE Input");
    if (e.capture_present) probe.evidence.insert("endpoint:CABLE Output");
    e.evidence.assign(probe.evidence.begin(), probe.evidence.end());
    e.probe_errors.assign(probe.errors.begin(), probe.errors.end());
    // Appended after the sorted registry errors, so it comes last.
    if (!e.endpoint_error.empty()) e.probe_errors.push_back(e.endpoint_error);
    // Vendor keys, uninstall entries and the service key do not count here; they can outlast the
    // driver.
    e.driver_present = endpoint_usable_state || e.pnp_registered;

    // The order decides. Working or configurable endpoints win even when a registry probe failed.
    // Only after them does an error give "unknown", since a trace may have gone unseen. "residue"
    // and "absent" therefore need a look without errors: a lone render endpoint is "residue",
    // vendor keys alone are "absent".
    if (e.usable) e.state = "ready";
    else if (e.endpoints_configurable) e.state = "configurable";
    else if (!e.endpoint_error.empty() || !e.probe_errors.empty()) e.state = "unknown";
    else if (e.driver_present) e.state = "residue";
    else e.state = "absent";
    return e;
}

}  // namespace tsr::vb_cable
