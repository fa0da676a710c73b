// The installer's clean-up of the folder the self-updater started it from:
// only that folder with its one program goes, and nothing that merely looks
// like it.
#include "runtime/update_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace tsr {
namespace {

namespace fs = std::filesystem;

class UpdateFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tsr-update-folder-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path folder(const std::string& name, mode_t mode = 0700, bool extra = false) {
        const fs::path dir = root_ / name;
        fs::create_directory(dir);
        std::ofstream(dir / "tessarin-setup") << "installer";
        if (extra) std::ofstream(dir / "notes") << "kept";
        ::chmod(dir.c_str(), mode);
        return dir;
    }

    fs::path root_;
};

TEST_F(UpdateFolder, RemovesOnlyTheUpdatersOwnFolder) {
    const fs::path made = folder("tessarin-update-a1B2c3");
    EXPECT_TRUE(remove_update_folder_of(made / "tessarin-setup"));
    EXPECT_FALSE(fs::exists(made));

    struct Case {
        std::string name;
        mode_t mode;
        std::string program;
        const char* why;
    };
    const Case kept[] = {
        {"tessarin-update-abc", 0700, "tessarin-setup", "a name that mkdtemp did not make"},
        {"tessarin-update-abc-12", 0700, "tessarin-setup", "a longer name"},
        {"tessarin-install-abcdef", 0700, "tessarin-setup", "the install run's own folder"},
        {"tessarin-update-abcdef", 0755, "tessarin-setup", "a folder others can read"},
        {"tessarin-update-zyxwvu", 0700, "tessarin-setup-old", "another program"},
    };
    for (const auto& c : kept) {
        const fs::path dir = folder(c.name, c.mode);
        EXPECT_FALSE(remove_update_folder_of(dir / c.program)) << c.why;
        EXPECT_TRUE(fs::exists(dir / "tessarin-setup")) << c.why;
    }

    // The program goes, anything else in the folder stays, and so does the folder.
    const fs::path shared = folder("tessarin-update-qwerty", 0700, true);
    EXPECT_FALSE(remove_update_folder_of(shared / "tessarin-setup"));
    EXPECT_FALSE(fs::exists(shared / "tessarin-setup"));
    EXPECT_TRUE(fs::exists(shared / "notes"));

    // A link named like the folder is not followed.
    const fs::path target = folder("elsewhere");
    fs::create_directory_symlink(target, root_ / "tessarin-update-linked");
    EXPECT_FALSE(remove_update_folder_of(root_ / "tessarin-update-linked" / "tessarin-setup"));
    EXPECT_TRUE(fs::exists(target / "tessarin-setup"));
}

}  // namespace
}  // namespace tsr
