/*
 * Drives launch_vb_cable_operation on the fake cable system with a set-up program under a
 * non-ASCII path, then looks at the real folders left on disk. The path decides that a copy is
 * made, and the program recorded in launches shows whether the copy or the original was started.
 */
#include "client/vb_cable/driver_ops.hpp"

#include <sys/stat.h>

#include "client/vb_cable/test_cable.hpp"

namespace tsr::vb_cable {
namespace {

using testing::FakeCableTest;
namespace fs = std::filesystem;

class Staging : public FakeCableTest {};

// Sorted because directory_iterator gives no fixed order; comparing whole lists also shows up any
// leftover file.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(Staging, NonAsciiFolderRunsFromOneStagingFolderThatDoesNotPileUp) {
    const fs::path app = dir / "程序" / "岚音桥";
    fs::create_directories(app / "_up_" / "vendor" / "vbcable");
    const fs::path setup = app / "_up_" / "vendor" / "vbcable" / "VBCABLE_Setup_x64.exe";
    ASSERT_TRUE(platform::replace_file_atomically(setup, "vendor", "tmp"));
    ASSERT_TRUE(platform::replace_file_atomically(setup.parent_path() / "vbMmeCable64_win10.inf", "inf", "tmp"));

    // Left by earlier versions, and a link someone laid where the staging goes.
    const fs::path parent = dir / "programdata" / "tessarin-translator";
    fs::create_directories(parent / "vbcable-Ab12Cd");
    fs::create_directories(dir / "elsewhere");
    ASSERT_TRUE(platform::replace_file_atomically(dir / "elsewhere" / "keep", "k", "tmp"));
    fs::create_directory_symlink(dir / "elsewhere", parent / "vbcable");

    const fs::path staged = parent / "vbcable";
    // The first round meets the link and the old vbcable-Ab12Cd folder, the later two a real
    // folder filled by the round before. Both files are expected each time, since the package
    // folder is copied whole.
    for (auto op : {DriverOperation::Install, DriverOperation::Install, DriverOperation::Uninstall}) {
        ASSERT_TRUE(launch_vb_cable_operation(sys, setup, std::nullopt, op));
        ASSERT_FALSE(launches.empty());
        EXPECT_EQ(launches.back().program, staged / "VBCABLE_Setup_x64.exe");
        EXPECT_EQ(names_in(staged), (std::vector<std::string>{"VBCABLE_Setup_x64.exe", "vbMmeCable64_win10.inf"}));
        EXPECT_EQ(names_in(parent), std::vector<std::string>{"vbcable"});
    }
    EXPECT_FALSE(fs::is_symlink(staged));
    EXPECT_EQ(fs::status(staged).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "keep")) << "the link was not followed";

    // A parent others may write into is not trusted: the set-up runs unstaged.
    ::chmod(parent.c_str(), 0777);
    // Mode 0777 has the group and other write bits (0777 & 022 = 022), so is_own_folder refuses
    // the parent and the original folder is used.
    ASSERT_TRUE(launch_vb_cable_operation(sys, setup, std::nullopt, DriverOperation::Install));
    EXPECT_EQ(launches.back().program, setup);
}

}  // namespace
}  // namespace tsr::vb_cable
