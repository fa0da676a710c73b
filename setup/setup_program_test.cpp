// The built installer as a program: its modes, and one install run with the
// real package it carries, in private folders and registry roots.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/process.hpp"
#include "setup/carried.hpp"

namespace tsr::setup {
namespace setup_program_test {

namespace fs = std::filesystem;

// With TSR_BUILD_DIR unset the path is relative, so the tests then have to run from the build
// folder.
fs::path installer() {
    const char* b = std::getenv("TSR_BUILD_DIR");
    return (b ? fs::path(b) : fs::path(".")) / "setup" / "tessarin-setup";
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets a new root with its own folders and registry roots. The variables that point
// there are handed to the child processes and are not set in the test process itself.
class SetupProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a writable string and
        // not a temporary's constant text.
        std::string tmpl = (fs::temp_directory_path() / "tsr-setup-program-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        for (const char* d : {"opt", "data", "apps", "desktop", "userdesk", "tmp", "local", "roaming", "reg-m", "reg-u"})
            fs::create_directories(root_ / d);
        ::chmod((root_ / "tmp").c_str(), 0755);
        env_ = {{"TESSARIN_PROGRAMFILES", (root_ / "opt").string()},
                {"TESSARIN_PROGRAMDATA", (root_ / "data").string()},
                {"TESSARIN_APPLICATIONS", (root_ / "apps").string()},
                {"TESSARIN_PUBLIC_DESKTOP", (root_ / "desktop").string()},
                {"TESSARIN_DESKTOP", (root_ / "userdesk").string()},
                {"TESSARIN_TEMP", (root_ / "tmp").string()},
                {"TESSARIN_LOCALAPPDATA", (root_ / "local").string()},
                {"TESSARIN_ROAMINGAPPDATA", (root_ / "roaming").string()},
                {"TESSARIN_REGISTRY_MACHINE", (root_ / "reg-m").string()},
                {"TESSARIN_REGISTRY_USER", (root_ / "reg-u").string()},
                {"TESSARIN_TEST_ADMIN", "1"},
                {"TESSARIN_TEST_WEB_RUNTIME", "none"}};
    }
    void TearDown() override { fs::remove_all(root_); }

    // `code` stays empty when the wait failed or the limit passed first, so a comparison with an
    // expected code then fails.
    struct Ran {
        std::optional<int> code;
        std::string out;
    };
    // Runs the installer to its end and collects its standard output. The output goes to a file
    // read after the wait, so a long one cannot fill a pipe and stall the child.
    Ran run(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(20)) {
        platform::SpawnOptions o;
        o.argv = {installer().string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        for (const auto& [k, v] : env_) o.env[k] = v;
        o.out = platform::Stdio::to_file(root_ / "out");
        auto child = platform::spawn(o);
        EXPECT_TRUE(child.has_value());
        if (!child) return {};
        auto st = child->wait_for(limit);
        Ran r;
        if (st && *st) r.code = (*st)->code;
        r.out = read(root_ / "out");
        return r;
    }

    fs::path root_;
    std::map<std::string, std::string> env_;
};

TEST_F(SetupProgram, CarriesThePackageAndTheRepairProgram) {
    auto index = read_carried_index(installer());
    ASSERT_TRUE(index) << index.error();
    EXPECT_TRUE(index->entries.contains("package"));
    EXPECT_TRUE(index->entries.contains("tessarin-runtime-repair"));
    EXPECT_TRUE(index->entries.contains("tessarin-shell-gtk"));
    EXPECT_EQ(index->installed_size.find_first_not_of("0123456789"), std::string::npos);
    ASSERT_TRUE(write_carried(installer(), index->entries["tessarin-runtime-repair"], root_ / "repair"));
    // The written size must equal the length in the index, which shows a copy cut short or one
    // that ran on into the next entry.
    EXPECT_EQ(fs::file_size(root_ / "repair"), index->entries["tessarin-runtime-repair"].length);
}

// A library in the dynamic section is loaded before main runs. With WebKit listed there, a machine
// without it could not start the installer at all, and the fallback window would never get its
// turn.
TEST_F(SetupProgram, StartsWithoutTheWebViewLibraries) {
    // Only the window module names WebKit; the program loads it to open a window.
    platform::SpawnOptions o;
    o.argv = {"readelf", "-d", installer().string()};
    o.out = platform::Stdio::to_file(root_ / "dynamic");
    auto child = platform::spawn(o);
    ASSERT_TRUE(child.has_value());
    auto st = child->wait();
    ASSERT_TRUE(st && st->success());
    const std::string needed = read(root_ / "dynamic");
    // GTK has to be found, which also proves that readelf gave a real list: the two checks for
    // absence would pass on empty output.
    EXPECT_NE(needed.find("libgtk-3.so"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("webkit"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("javascriptcore"), std::string::npos) << needed;
}

TEST_F(SetupProgram, CommandLineModes) {
    // The status needs no rights and names no runtime when none can be loaded.
    env_["TESSARIN_TEST_ADMIN"] = "0";
    // The second flag asks for a repair, which would need rights. Exit code 0 without them shows
    // that the first flag alone chose the mode.
    auto status = run({"--webview2-status", "--repair-webview2"});
    EXPECT_EQ(status.code, 0);
    EXPECT_TRUE(status.out.starts_with("{\"installedVersion\":null,\"targetVersion\":\"")) << status.out;
    EXPECT_TRUE(status.out.ends_with("\",\"meetsTarget\":false}\n")) << status.out;
    env_["TESSARIN_TEST_ADMIN"] = "1";

    // Output with nowhere to go is dropped: a closed stream, a pipe whose
    // reader is gone.
    for (bool pipe_end : {false, true}) {
        // The read end is closed before the fork, so no process holds it. In the pipe case the
        // child's first write then meets a pipe without a reader, which by default raises SIGPIPE;
        // in the other case descriptor 1 is not open at all.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ::close(fds[0]);
        // Forked by hand because run() always gives the child a file for its output. Code 127
        // means that execl itself failed.
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            if (pipe_end) ::dup2(fds[1], 1);
            else ::close(1);
            for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
            ::execl(installer().c_str(), "tessarin-setup", "--webview2-status", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        int st = 0;
        ASSERT_EQ(::waitpid(child, &st, 0), child);
        // Death by a signal such as SIGPIPE makes WIFEXITED false, so it fails here as a wrong
        // exit code does.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << (pipe_end ? "closed pipe: " : "closed output: ") << st;
    }

    // No folder, a relative folder, and a flag in the folder's place. "/UPDATE" begins with a
    // slash and must still not be taken for an absolute path.
    for (std::vector<std::string> bad : {std::vector<std::string>{"--native-install"},
                                         {"--native-install", "opt/x"},
                                         {"--native-install", "/UPDATE", "/R"}}) {
        auto r = run(bad);
        EXPECT_EQ(r.code, 1) << bad.back();
        EXPECT_EQ(r.out, "") << bad.back();
    }
    EXPECT_EQ(run({"--native-close-running"}).code, 0) << "nothing runs from the folder";
}

TEST_F(SetupProgram, NativeInstallWithTheRealPackage) {
    const fs::path target = root_ / "opt" / "tessarin-translator";
    // The real package takes over a minute on a quiet machine (its audio step
    // waits); a loaded one needs more.
    auto r = run({"--native-install", target.string()}, std::chrono::seconds(240));
    EXPECT_EQ(r.code, 0) << r.out;
    // Only the end is compared, since the run may print other event lines before its result.
    EXPECT_TRUE(r.out.ends_with("{\"event\":\"install-done\",\"payload\":{\"code\":0,\"ok\":true}}\n")) << r.out;
    EXPECT_TRUE(fs::is_regular_file(target / "tessarin-client"));
    EXPECT_TRUE(fs::is_regular_file(target / "tessarin-runtime-repair"));
    EXPECT_TRUE(fs::is_regular_file(target / "uninstall"));
    // The run's temporary folder is redirected to "tmp", so a name with this prefix would be a
    // working folder left behind.
    for (const auto& e : fs::directory_iterator(root_ / "tmp"))
        EXPECT_FALSE(e.path().filename().string().starts_with("tessarin-install-")) << e.path();
}

}  // namespace
}  // namespace tsr::setup
