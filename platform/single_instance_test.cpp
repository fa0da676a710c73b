/*
 * Runs first and later launches against each other inside one process, each as its own claim on a
 * lock in a folder made for the test. A claim that gets the lock is given a sink through listen();
 * the following claims then hand over to it, wait for it to end, or give up. Threads supply the
 * overlap where one copy must start or end while another launch is already waiting in claim().
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <cstring>
#include <mutex>

namespace tsr::platform {
namespace {

class SingleInstanceTest : public ::testing::Test {
  protected:
    // The process id and the test's name keep test programs running side by side off each other's
    // locks. The folder is emptied first, since an earlier run that crashed may have left one
    // under the same process id.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("tsr-single-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ::chmod(dir_.c_str(), 0700);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

// Collects what the listener hands over. The sink runs on the listener's thread and the test waits
// on its own, so the mutex guards the list between them.
struct Received {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<SecondLaunch> launches;

    SingleInstance::OnSecondLaunch sink() {
        return [this](SecondLaunch l) {
            std::lock_guard lock(mu);
            launches.push_back(std::move(l));
            cv.notify_all();
        };
    }
    // The count is tested before sleeping, so a launch that came before this call is not missed.
    // False means that five seconds passed with fewer than n.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return launches.size() >= n; });
    }
};

TEST_F(SingleInstanceTest, LaterLaunchHandsItsArgumentsToTheFirst) {
    auto first = SingleInstanceClaim::claim(dir_, "games.test", {{"p"}, "/"});
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->first);
    Received got;
    first->first->listen(got.sink());

    // A space, text outside ASCII and an empty argument must all come through the JSON line
    // unchanged.
    SecondLaunch launch{{"p", "--anything", "带空格 的参数", ""}, "/home/someone"};
    auto second = SingleInstanceClaim::claim(dir_, "games.test", launch);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->first);
    EXPECT_TRUE(second->handed_over);
    // serve() sends its answer before it calls the sink, so the later claim can return while the
    // launch is not yet recorded.
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.launches[0].args, launch.args);
    EXPECT_EQ(got.launches[0].cwd, launch.cwd);

    // Another id is another program.
    auto other = SingleInstanceClaim::claim(dir_, "games.other", launch);
    ASSERT_TRUE(other);
    // The id is part of the lock's file name, so games.other.lock is free while games.test.lock is
    // held.
    EXPECT_TRUE(other->first);
}

TEST_F(SingleInstanceTest, LaterLaunchWaitsForAFirstCopyThatIsStillStarting) {
    auto first = SingleInstanceClaim::claim(dir_, "games.test", {{"p"}, "/"});
    ASSERT_TRUE(first && first->first);
    Received got;
    // claim() has already bound the socket, so the later launch can connect and send before anyone
    // accepts. It then waits up to 5 s for an answer, which comes once serve() starts after about
    // 150 ms.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        first->first->listen(got.sink());
    });
    auto second = SingleInstanceClaim::claim(dir_, "games.test", {{"p", "x"}, "/"});
    late.join();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->handed_over);
    EXPECT_TRUE(got.wait_for(1));
}

TEST_F(SingleInstanceTest, ALaunchMeetingAnEndingCopyWaitsForItAndThenRunsItself) {
    auto first = SingleInstanceClaim::claim(dir_, "games.test", {{"p"}, "/"});
    ASSERT_TRUE(first && first->first);
    Received got;
    first->first->listen(got.sink());
    first->first->begin_ending();

    std::atomic<bool> gone{false};
    std::thread ending([&] {
        // Longer than the later launch's wait for a copy that is starting:
        // an ending copy is waited for as long as it says it is ending.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        // Set before the reset, because the reset releases the lock: a claim that then gets the
        // lock must find the flag true.
        gone = true;
        first->first.reset();
    });
    // The 200 ms alone would run out before the 600 ms are over. Each "ending" answer moves the
    // deadline to 30 s from then, so the launch keeps trying until the lock is free.
    auto second = SingleInstanceClaim::claim(dir_, "games.test", {{"p", "x"}, "/"}, std::chrono::milliseconds(200));
    // Read before the join; after it the flag would be true whatever the claim had done.
    const bool first_was_gone = gone.load();
    ending.join();
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(first_was_gone) << "never two copies at once";
    ASSERT_TRUE(second->first);
    EXPECT_FALSE(second->handed_over);
    EXPECT_TRUE(got.launches.empty()) << "an ending copy calls no window forward";

    // The new copy answers launches as the first one did.
    Received next;
    second->first->listen(next.sink());
    auto third = SingleInstanceClaim::claim(dir_, "games.test", {{"p"}, "/"});
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->handed_over);
    EXPECT_TRUE(next.wait_for(1));
}

TEST_F(SingleInstanceTest, UnreachableFirstCopyEndsTheLaterLaunchAnyway) {
    // Holds the lock with no socket beside it, so each connection fails. The claim tries again
    // every 50 ms, at about 0, 50, 100 and 150 ms, and gives up at the first try past 120 ms with
    // neither an instance nor a handover.
    int fd = ::open((dir_ / "games.test.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto second = SingleInstanceClaim::claim(dir_, "games.test", {{"p"}, "/"}, std::chrono::milliseconds(120));
    ::close(fd);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->first);
    EXPECT_FALSE(second->handed_over);
}

TEST_F(SingleInstanceTest, TheNextFirstCopyReplacesTheSocketOfAnEndedOne) {
    {
        auto gone = SingleInstanceClaim::claim(dir_, "games.test", {{"p"}, "/"});
        ASSERT_TRUE(gone && gone->first);
    }
    // The destructor closes the socket but leaves its name in the folder. Binding to a name that
    // exists fails, so the next claim works only because it removes the old one first.
    ASSERT_TRUE(std::filesystem::exists(dir_ / "games.test.sock"));
    auto next = SingleInstanceClaim::claim(dir_, "games.test", {{"p"}, "/"});
    ASSERT_TRUE(next) << next.error();
    ASSERT_TRUE(next->first);
    Received got;
    next->first->listen(got.sink());
    auto later = SingleInstanceClaim::claim(dir_, "games.test", {{"p"}, "/"});
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->handed_over);
}

TEST_F(SingleInstanceTest, RuntimeFolderMustBePrivate) {
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    EXPECT_EQ(private_runtime_folder(), dir_);
    ::chmod(dir_.c_str(), 0755);
    // Mode 0755 leaves group and other bits set (0755 & 077 is 055), so the folder in
    // XDG_RUNTIME_DIR is passed over for the one in /tmp.
    auto fallback = private_runtime_folder();
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ(*fallback, std::filesystem::path("/tmp") / ("tessarin-" + std::to_string(::geteuid())));
    struct stat st{};
    ASSERT_EQ(::stat(fallback->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
}  // namespace tsr::platform

namespace tsr::platform {
namespace {

// Silent connections of the same user (more than the listener keeps) must
// not hold it: a later launch is answered while they are all still open.
TEST_F(SingleInstanceTest, SilentConnectionsDoNotHoldTheListener) {
    auto first = SingleInstanceClaim::claim(dir_, "games.test", {{"p"}, "/"});
    ASSERT_TRUE(first) << first.error();
    Received got;
    first->first->listen(got.sink());

    const auto sock = dir_ / "games.test.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    std::vector<int> silent;
    // The listener keeps 16 unfinished launches, so connections 17 to 20 push out the four oldest,
    // and the real launch below pushes out a fifth. The sockets block, so connect waits when the
    // accept queue is full.
    for (int i = 0; i < 20; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        if (i % 2) {
            ASSERT_EQ(::send(fd, "{\"args\":[", 9, MSG_NOSIGNAL), 9);  // half a line
        }
        silent.push_back(fd);
    }

    SecondLaunch launch{{"p", "--again"}, "/"};
    auto second = SingleInstanceClaim::claim(dir_, "games.test", launch);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->handed_over);
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.launches[0].args, launch.args);
    for (int fd : silent) ::close(fd);
}

}  // namespace
}  // namespace tsr::platform
