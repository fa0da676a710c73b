/*
 * Finds an earlier installation in the registry, words the wizard's maintenance page for it and
 * decides whether and how it is removed. Detection yields an EarlierInstall, which the other steps
 * take as input: its version selects the page, the page's choice decides on removal, its stored
 * command becomes an argument list, and the exit code of that run becomes a verdict. Page and
 * removal decision both rest on compare_versions, so they must agree on which choice means
 * uninstall. Nothing here starts a process or keeps state.
 */
#include "setup/package/maintenance.hpp"

#include <charconv>

#include "common/text_case.hpp"
#include "setup/package/names.hpp"
#include "setup/package/running.hpp"

namespace tsr::package {

using platform::RegistryRoot;
using platform::RegistryView;

namespace {

// Splits "3.10.0" into 3, 10, 0; nullopt if a part isn't a plain number.
std::optional<std::vector<unsigned long>> dotted(std::string_view v) {
    // An entry without a version is older than any: the page calls it "未知"
    // and suggests removing it first.
    if (v.empty()) return std::vector<unsigned long>{0};
    std::vector<unsigned long> parts;
    std::size_t start = 0;
    // "<=" lets a trailing dot yield one more, empty part, so "3.7." is rejected instead of
    // passing as 3.7.
    while (start <= v.size()) {
        std::size_t dot = v.find('.', start);
        if (dot == std::string_view::npos) dot = v.size();
        std::string_view p = v.substr(start, dot - start);
        unsigned long n = 0;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
        // The end check refuses "7a", where from_chars would stop after the 7, and the error code
        // catches a number too large for the type.
        if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
        parts.push_back(n);
        start = dot + 1;
    }
    return parts;
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
    auto pa = dotted(a), pb = dotted(b);
    // 2 lies outside the usual -1, 0, 1, so callers must test for exact values and not for
    // "greater than 0".
    if (!pa || !pb) return 2;
    for (std::size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
        unsigned long x = i < pa->size() ? (*pa)[i] : 0, y = i < pb->size() ? (*pb)[i] : 0;
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

std::optional<EarlierInstall> detect_earlier_install(platform::Registry& reg) {
    const std::string want = unicode_lower(std::string(kProductName) + std::string(kPublisher));
    if (auto subs = reg.subkeys(RegistryRoot::LocalMachine, RegistryView::View64, kUninstallRoot)) {
        for (const auto& sub : *subs) {
            const std::string key = std::string(kUninstallRoot) + "\\" + sub;
            const std::string name = reg.read_text(RegistryRoot::LocalMachine, key, "DisplayName");
            const std::string publisher = reg.read_text(RegistryRoot::LocalMachine, key, "Publisher");
            // Name and publisher are compared as one joined string, in lower case on both sides.
            if (unicode_lower(name + publisher) != want) continue;
            const std::string uninstall = reg.read_text(RegistryRoot::LocalMachine, key, "UninstallString");
            if (unicode_lower(uninstall).starts_with("msiexec"))
                return EarlierInstall{true, key, reg.read_text(RegistryRoot::LocalMachine, key, "DisplayVersion"),
                                      uninstall};
            // Only the first entry with the matching name is looked at. If it isn't an MSI one,
            // the package's own key below decides.
            break;
        }
    }
    // The package's own uninstall entry decides, not the install-folder value:
    // an uninstall that keeps user data leaves that value behind.
    const std::string own_uninstall = reg.read_text(RegistryRoot::LocalMachine, kUninstallKey, "UninstallString");
    // Either the key's default value or the uninstall command is enough to count as installed.
    if (reg.read_text(RegistryRoot::LocalMachine, kUninstallKey, "").empty() && own_uninstall.empty()) return std::nullopt;
    return EarlierInstall{false, std::string(kUninstallKey),
                          reg.read_text(RegistryRoot::LocalMachine, kUninstallKey, "DisplayVersion"), own_uninstall};
}

std::optional<MaintenancePage> maintenance_page(const EarlierInstall& found, std::string_view own_version) {
    // Own version first: 1 means the package is newer than what is installed, -1 that it is older.
    const int cmp = compare_versions(own_version, found.display_version);
    MaintenancePage page;
    page.header = "已安装";
    if (cmp == 0) {
        page.same_version = true;
        page.text = "岚音桥 " + std::string(own_version) + " 已经安装了。选择你想要执行的操作后点击下一步以继续。";
        page.first_choice = "添加/重新安装组件";
        page.second_choice = "卸载 岚音桥";
        page.subheader = "选择要执行的维护操作。";
        return page;
    }
    page.first_choice = "安装前卸载";
    page.second_choice = "请勿卸载";
    page.subheader = "选择你想要安装 岚音桥 的方式。";
    if (cmp == 1) {
        page.text = replace_text(
            "系统中已存在版本为 $R4 的 岚音桥。推荐先卸载当前版本后再进行安装。选择你想要执行的操作后点击下一步以继续。",
            "$R4", found.display_version.empty() ? "未知" : "旧的");
        return page;
    }
    if (cmp == -1) {
        page.text =
            "有一个更新版本的 岚音桥 已经安装了！不推荐你安装旧的版本。如果你真的想要安装这个旧的版本，推荐先卸载当前版本。"
            "选择你想要执行的操作后点击下一步以继续。";
        return page;
    }
    // The versions can't be compared (2), so there is no page to show.
    return std::nullopt;
}

bool maintenance_uninstalls(const EarlierInstall& found, bool update_mode, int choice) {
    // Has to come before the update check: an MSI installation is removed even in update mode.
    if (found.msi) return true;
    if (update_mode) return false;
    // Same version: the second choice is "卸载 岚音桥"; otherwise the first is "安装前卸载".
    const bool same = compare_versions(kVersion, found.display_version) == 0;
    return same ? choice == 1 : choice == 0;
}

std::vector<std::string> maintenance_uninstall_command(const EarlierInstall& found, bool passive,
                                                       std::string_view recorded_dir) {
    std::vector<std::string> cmd;
    std::string_view s = found.uninstall_string;
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    if (!s.empty() && s.front() == '"') {
        // Without a closing quote the rest of the string is taken as the program and no words
        // follow.
        std::size_t end = s.find('"', 1);
        cmd.emplace_back(s.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
        s = end == std::string_view::npos ? std::string_view() : s.substr(end + 1);
    } else {
        // An unquoted program ends at the first space. An empty command still yields one, empty,
        // element.
        std::size_t end = s.find(' ');
        cmd.emplace_back(s.substr(0, end));
        s = end == std::string_view::npos ? std::string_view() : s.substr(end);
    }
    // Further words of the stored command stay as they are.
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t end = s.find(' ', start);
        if (end == std::string_view::npos) end = s.size();
        // Skips the empty words between repeated spaces.
        if (end > start) cmd.emplace_back(s.substr(start, end - start));
        start = end + 1;
    }
    if (!found.msi) {
        if (passive) cmd.emplace_back("/P");
        // One argument even if the folder has spaces, so it needs no quotes.
        cmd.push_back("_?=" + std::string(recorded_dir));
    }
    return cmd;
}

UninstallVerdict judge_maintenance_uninstall(const EarlierInstall& found, std::optional<int> exit_code,
                                             bool client_still_there) {
    // No exit code counts as 2, which ends in StayFailed.
    const int code = exit_code.value_or(2);
    if (code == 0 && !client_still_there) return UninstallVerdict::NextPage;
    // An exit status keeps eight bits, so 1602 arrives as 1602 - 6 * 256 = 66. From the package's
    // own uninstaller 66 is a plain failure.
    if (code == 1 || (found.msi && code == 1602 % 256)) return UninstallVerdict::StayCancelled;
    return UninstallVerdict::StayFailed;
}

}  // namespace tsr::package
