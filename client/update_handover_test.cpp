// The installer handed over from a private folder, started directly as the
// administrator with the updater flags and the client's arguments.
#include "client/update_handover.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tsr {
namespace {

namespace fs = std::filesystem;

TEST(UpdateHandOver, StartsTheInstallerFromAPrivateFolder) {
    // The updater flags come first and the client's own arguments follow "/ARGS". "a b" stays one
    // element, so its space needs no quoting here.
    EXPECT_EQ(update_installer_arguments({"--minimized", "a b"}),
              (std::vector<std::string>{"/UPDATE", "/NS", "/R", "/ARGS", "--minimized", "a b"}));
    // Without root the test ends here, after the argument check above has already run.
    if (::geteuid() != 0) GTEST_SKIP() << "the private folder's parent must be root's";
    std::string tmpl = (fs::temp_directory_path() / "tsr-handover-XXXXXX").string();
    // mkdtemp writes the generated name over the X's in place, so the template has to be a mutable
    // string.
    const fs::path root = ::mkdtemp(tmpl.data());
    ::chmod(root.c_str(), 0755);
    ::setenv("TESSARIN_TEMP", root.c_str(), 1);
    ::setenv("TESSARIN_TEST_ADMIN", "1", 1);
    const fs::path log = root / "started";
    const std::string installer = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + log.string() + ".tmp' && mv '" +
                                  log.string() + ".tmp' '" + log.string() + "'\n";
    ASSERT_TRUE(hand_over_update(installer, {"--minimized", "a b"}));
    EXPECT_TRUE(testing::wait_until([&] { return fs::exists(log); }));
    std::stringstream got;
    got << std::ifstream(log).rdbuf();
    std::vector<std::string> lines;
    for (std::string line; std::getline(got, line);) lines.push_back(line);
    // One line for the program's path and six for the arguments; splitting "a b" would give eight.
    ASSERT_EQ(lines.size(), 7u) << got.str();
    const fs::path program = lines[0];
    EXPECT_EQ(program.filename(), "tessarin-setup");
    EXPECT_EQ(program.parent_path().parent_path(), root);
    EXPECT_TRUE(program.parent_path().filename().string().starts_with("tessarin-update-"));
    // Comparing all permission bits for equality proves mode 0700: the owner has everything, group
    // and others nothing.
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(program.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"/UPDATE", "/NS", "/R", "/ARGS", "--minimized", "a b"}));
    ::unsetenv("TESSARIN_TEMP");
    ::unsetenv("TESSARIN_TEST_ADMIN");
    fs::remove_all(root);
}

}  // namespace
}  // namespace tsr
