#include "client/vb_cable/driver_ops.hpp"

#include <cstdlib>

#include "client/vb_cable/marker.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tsr::vb_cable {

namespace fs = std::filesystem;

namespace {

bool is_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

bool is_plain_file(const fs::path& path) {
    auto info = platform::file_info(path);
    return info && info->type == platform::FileType::Regular;
}

std::optional<fs::path> find_bundled_vb_cable_file(const CableSystem& sys, std::string_view name) {
    std::vector<fs::path> bases;
    if (sys.resource_dir) bases.push_back(*sys.resource_dir);
    if (sys.program_path && sys.program_path->has_parent_path()) bases.push_back(sys.program_path->parent_path());
    for (const auto& base : bases)
        for (const fs::path& rel : {fs::path("vendor") / "vbcable", fs::path("_up_") / "vendor" / "vbcable"}) {
            fs::path candidate = base / rel / std::string(name);
            if (is_plain_file(candidate)) return candidate;
        }
    return std::nullopt;
}

Fallible<void> copy_folder_tree(const fs::path& source, const fs::path& target) {
    if (auto made = platform::create_folders(target); !made) return std::unexpected(made.error().description());
    auto entries = platform::list_folder(source);
    if (!entries) return std::unexpected(entries.error().description());
    for (const auto& e : *entries) {
        const fs::path from = source / e.name;
        const fs::path to = target / e.name;
        if (e.type == platform::FileType::Folder) {
            if (auto r = copy_folder_tree(from, to); !r) return r;
            continue;
        }
        if (e.type != platform::FileType::Regular) continue;
        // Neither end is followed through a link, so the copy never writes
        // outside the staging folder however the tree was prepared.
        auto info = platform::file_info(from);
        if (!info || info->type != platform::FileType::Regular) continue;
        (void)platform::remove_file(to);
        if (auto copied = platform::copy_file(from, to, info->mode & 0755); !copied)
            return std::unexpected("VB-Cable 驱动包暂存不完整：" + copied.error().description());
    }
    return {};
}

namespace {

// A real folder of this process's user that nobody else may write into.
bool is_own_folder(const fs::path& p) {
    auto info = platform::file_info(p);
    return info && info->type == platform::FileType::Folder && info->owner == platform::effective_uid() &&
           (info->mode & 022) == 0;
}

}  // namespace

fs::path stage_driver_folder(const CableSystem& sys, const fs::path& folder) {
    if (is_ascii(folder.string()) || !sys.staging_root) return folder;
    const fs::path parent = *sys.staging_root / "tessarin-translator";
    if (!platform::file_exists(parent) && platform::create_folders(parent)) (void)platform::set_mode(parent, 0755);
    // Only a folder nobody else can prepare things in: a link there may lead anywhere.
    if (!is_own_folder(parent)) return folder;
    // Fresh folders of earlier versions, one per staging, are not used again.
    if (auto entries = platform::list_folder(parent))
        for (const auto& e : *entries)
            if (e.name.starts_with("vbcable-") && is_own_folder(parent / e.name)) (void)platform::remove_tree(parent / e.name);
    // One staging folder, emptied and made again each time, so nothing piles
    // up and no file of an earlier staging (or of anyone else) is run.
    const fs::path staged = parent / "vbcable";
    (void)platform::remove_tree(staged);  // a link is removed, not followed
    if (!platform::create_folders(staged, 0700) || !is_own_folder(staged)) return folder;
    if (!copy_folder_tree(folder, staged)) return folder;
    return staged;
}

Fallible<std::uint32_t> run_bundled_setup(CableSystem& sys, const fs::path& program, const std::string& parameters,
                                          bool show) {
    if (!program.has_parent_path()) return std::unexpected(std::string("VB-Cable 安装包目录无效"));
    if (!program.has_filename()) return std::unexpected(std::string("VB-Cable 安装包文件名无效"));
    const fs::path folder = stage_driver_folder(sys, program.parent_path());
    return sys.run_elevated(folder / program.filename(), parameters, folder, show);
}

Fallible<std::uint32_t> launch_vb_cable_operation(CableSystem& sys, const std::optional<fs::path>& setup,
                                                  const std::optional<fs::path>& inf, DriverOperation op) {
    const bool setup_ok = setup && is_plain_file(*setup);
    if (op == DriverOperation::Uninstall) {
        if (setup_ok) return run_bundled_setup(sys, *setup, "-u -h", false);
        return std::unexpected(std::string("找不到 VB-Cable 官方卸载程序，请重新安装本软件。"));
    }
    if (setup_ok) return run_bundled_setup(sys, *setup, "-i -h", false);
    if (inf && is_plain_file(*inf)) {
        if (!inf->has_parent_path()) return std::unexpected(std::string("VB-Cable 驱动包目录无效"));
        if (!inf->has_filename()) return std::unexpected(std::string("VB-Cable INF 文件名无效"));
        const fs::path folder = stage_driver_folder(sys, inf->parent_path());
        // The driver-store tool ships beside the client, like the package.
        fs::path pnputil = "pnputil";
        if (sys.program_path && is_plain_file(sys.program_path->parent_path() / "pnputil"))
            pnputil = sys.program_path->parent_path() / "pnputil";
        return sys.run_elevated(pnputil, "/add-driver \"" + (folder / inf->filename()).string() + "\" /install", folder,
                                true);
    }
    return std::unexpected(std::string("找不到 VB-Cable 安装程序或驱动 INF，请重新安装本软件。"));
}

Fallible<void> reboot_for_vb_cable(CableSystem& sys) {
    // The marker is read and the RunOnce entry written under the same lock
    // every other cable operation holds.
    auto attempt = sys.acquire_mutex();
    if (const std::string* e = attempt.error()) return std::unexpected(*e);
    if (attempt.busy()) return std::unexpected(std::string("声音组件正在安装或修复，请稍后再重启。"));
    if (auto marker = load_recovery_marker(sys)) {
        if (marker->phase != "waiting_reboot_after_uninstall")
            return std::unexpected(std::string("当前 VB-CABLE 恢复阶段不需要重启"));
        if (auto r = register_recovery_run_once(sys); !r) return r;
    }
    auto done = sys.reboot();
    // A refusal from the system itself is named as one.
    if (!done && done.error().starts_with("exit code: "))
        return std::unexpected("Windows 拒绝重启请求：" + done.error());
    TSR_CHECK(done);
    return {};
}

}  // namespace tsr::vb_cable
