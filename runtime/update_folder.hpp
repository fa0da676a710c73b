#pragma once
// The private folder the self-updater starts the new installer from.
#include <filesystem>
#include <string_view>

namespace tsr {

inline constexpr std::string_view kUpdateFolderPrefix = "tessarin-update-";
inline constexpr std::string_view kUpdateProgramName = "tessarin-setup";

// Called by the installer once its update work is over: when `program` is
// "tessarin-setup" directly inside a 0700 folder "tessarin-update-" + six
// letters or digits, removes that file and then the folder if it is empty
// (nothing else in it is touched). Anything else is left alone. True when
// the folder is gone.
bool remove_update_folder_of(const std::filesystem::path& program);

}  // namespace tsr
