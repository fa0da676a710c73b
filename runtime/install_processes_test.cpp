#include "runtime/install_processes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/process.hpp"

namespace tsr {
namespace {

namespace fs = std::filesystem;

class InstallProcesses : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("tsr-install-procs-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(dir_ = root_ / "tessarin-translator");
        fs::create_directories(dir_ / "sub");
        fs::create_directories(root_ / "other");
    }
    void TearDown() override {
        children_.clear();
        fs::remove_all(root_);
    }
    // A copy of sleep under a family name, running from `folder`.
    platform::Child& run_copy(const fs::path& folder, const std::string& name) {
        fs::copy_file("/bin/sleep", folder / name, fs::copy_options::overwrite_existing);
        platform::SpawnOptions o;
        o.argv = {(folder / name).string(), "30"};
        auto c = platform::spawn(o);
        EXPECT_TRUE(c.has_value());
        children_.push_back(std::move(*c));
        // Until the exec has happened, /proc shows the test's own program.
        for (int i = 0; i < 200; ++i) {
            std::error_code ec;
            if (fs::read_symlink("/proc/" + std::to_string(children_.back().pid()) + "/exe", ec) == folder / name) break;
            ::usleep(5000);
        }
        return children_.back();
    }
    std::vector<pid_t> found(const fs::path& dir) {
        std::vector<pid_t> out;
        auto r = find_install_processes(dir, false);
        EXPECT_TRUE(r.has_value());
        if (r)
            for (auto& p : *r) out.push_back(p.pid);
        return out;
    }

    fs::path root_, dir_;
    std::vector<platform::Child> children_;
};

TEST_F(InstallProcesses, FoundInTheFolderOnlyAndStopped) {
    EXPECT_EQ(install_processes_running(dir_), false);
    EXPECT_TRUE(stop_install_processes(dir_)) << "nothing to stop";
    pid_t in = run_copy(dir_, "TESSARIN-CLIENT").pid();  // the name rule ignores ASCII case
    pid_t renderer = run_copy(dir_, "tessarin-subtitle").pid();
    pid_t sub = run_copy(dir_ / "sub", "tessarin-client").pid();
    pid_t other = run_copy(root_ / "other", "tessarin-client").pid();
    pid_t stranger = run_copy(dir_, "tessarin-clientx").pid();

    auto f = found(dir_);
    std::sort(f.begin(), f.end());
    std::vector<pid_t> want{in, renderer};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(f, want);
    // The same folder by another path: a trailing "/" and a link.
    fs::create_directory_symlink(dir_, root_ / "link");
    EXPECT_EQ(found(root_ / "link/").size(), 2u);

    EXPECT_TRUE(stop_install_processes(dir_));
    EXPECT_EQ(install_processes_running(dir_), false);
    for (auto& c : children_) {
        auto st = c.try_wait();
        ASSERT_TRUE(st.has_value());
        const bool stopped = st->has_value();
        EXPECT_EQ(stopped, c.pid() == in || c.pid() == renderer) << c.pid();
    }
    (void)sub, (void)other, (void)stranger;
}

TEST(InstallProcessText, ErrnoInHexadecimal) {
    EXPECT_EQ(process_error_text(13), std::string(std::strerror(13)) + " (0x0000000D)");
}

}  // namespace
}  // namespace tsr
