#pragma once
// The wizard's maintenance page: an earlier installation found in the
// uninstall entries, what the page says about it, and whether leaving it
// uninstalls that installation first.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.hpp"

namespace tsr::package {

// 1 when a is newer, -1 when older, 0 when equal; 2 when either is not a
// dotted version. An empty version is older than every other.
int compare_versions(std::string_view a, std::string_view b);

struct EarlierInstall {
    bool msi = false;
    std::string key;  // below HKLM
    std::string display_version;
    std::string uninstall_string;
};

std::optional<EarlierInstall> detect_earlier_install(platform::Registry& registry);

struct MaintenancePage {
    bool same_version = false;
    std::string text;
    std::string first_choice;
    std::string second_choice;
    std::string header;
    std::string subheader;
};

std::optional<MaintenancePage> maintenance_page(const EarlierInstall& found, std::string_view own_version);

// choice: 0 for the first radio button, 1 for the second.
bool maintenance_uninstalls(const EarlierInstall& found, bool update_mode, int choice);

// The program and arguments to run for the uninstall: the quoted or bare
// program of the UninstallString, then "/P" in a passive run and "_?=" with
// the recorded folder.
std::vector<std::string> maintenance_uninstall_command(const EarlierInstall& found, bool passive,
                                                       std::string_view recorded_dir);

enum class UninstallVerdict { NextPage, StayCancelled, StayFailed };
UninstallVerdict judge_maintenance_uninstall(const EarlierInstall& found, std::optional<int> exit_code,
                                             bool client_still_there);

}  // namespace tsr::package
