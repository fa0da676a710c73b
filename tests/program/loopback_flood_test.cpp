// Idle connections from anywhere on the machine against the loopback
// transport of the real client: more of them than its descriptors allow must
// neither make it spin nor starve its own files, and a page command works
// once they are gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "tests/support/client_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/run.hpp"

namespace tsr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Seconds of processor time the process has used, all threads together.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

std::size_t open_descriptors(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// Idle TCP connections that send nothing.
class IdleConnections {
  public:
    IdleConnections(const std::string& url, std::size_t count) {
        const unsigned short port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(fd);
                break;
            }
            fds_.push_back(fd);
        }
    }
    ~IdleConnections() { close_all(); }
    std::size_t made() const { return fds_.size(); }

    // How many the client has closed (end of stream or reset).
    std::size_t closed_by_peer() {
        std::size_t n = 0;
        for (int fd : fds_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) {
                char c;
                if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) ++n;
            }
        }
        return n;
    }
    void close_all() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }

  private:
    std::vector<int> fds_;
};

// Enough descriptors in this process for the flood.
bool raise_own_limit(rlim_t want) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_cur >= want) return true;
    lim.rlim_cur = want;
    if (lim.rlim_max < want) lim.rlim_max = want;
    return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

bool limit_descriptors(pid_t pid, rlim_t n) {
    rlimit lim{n, n};
    return ::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr) == 0;
}

void expect_settings_save(LoopbackPage& main, ClientProcess& p) {
    auto settings = main.reply(main.send("get_settings"));
    ASSERT_TRUE(settings && settings->contains("ok")) << p.err();
    auto saved = main.reply(main.send("save_settings", {{"settings", (*settings)["ok"]}}));
    EXPECT_TRUE(saved && saved->contains("ok")) << (saved ? saved->dump() : "no reply") << p.err();
}

// Processor share of the client while `done` is awaited.
double cpu_share_until(pid_t pid, const std::function<bool()>& done, bool& reached) {
    const double cpu0 = cpu_seconds(pid);
    const auto t0 = std::chrono::steady_clock::now();
    reached = wait_until(done, 60s);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return wall > 0 ? (cpu_seconds(pid) - cpu0) / wall : 0;
}

TEST(LoopbackFlood, MoreIdleConnectionsThanDescriptorsNeitherSpinNorStarveTheClient) {
    ASSERT_TRUE(raise_own_limit(4096)) << "this test needs 1,100 descriptors of its own";
    ClientHome home;
    auto run = start_loopback_client(home);
    ASSERT_TRUE(run) << run.error();
    const pid_t pid = run->process.pid();
    ASSERT_TRUE(limit_descriptors(pid, 1024));

    IdleConnections flood(run->info.url, 1100);
    ASSERT_EQ(flood.made(), 1100u);
    // Over its cap the client drops the oldest silent ones at once, so it
    // still has descriptors for its own files while they are open.
    ASSERT_TRUE(wait_until([&] { return flood.closed_by_peer() >= 1000; }, 60s));
    expect_settings_save(*run->main, run->process);

    // The rest are closed for their silence; meanwhile the client rests.
    bool all_closed = false;
    const double share = cpu_share_until(pid, [&] { return flood.closed_by_peer() == flood.made(); }, all_closed);
    EXPECT_TRUE(all_closed) << "silent connections stay open";
    std::cout << "processor share while idle connections were held: " << share * 100 << " %\n";
    EXPECT_LT(share, 0.25);
    expect_settings_save(*run->main, run->process);
}

TEST(LoopbackFlood, AnAcceptOutOfDescriptorsBacksOffAndServesAgainOnceTheyClose) {
    ASSERT_TRUE(raise_own_limit(1024));
    ClientHome home;
    auto run = start_loopback_client(home);
    ASSERT_TRUE(run) << run.error();
    const pid_t pid = run->process.pid();
    // The client opens more as it finishes starting (library threads make
    // their wake-up descriptors on first use, and abort when they cannot):
    // the limit is set only once a command has been served and the count
    // has stopped moving.
    expect_settings_save(*run->main, run->process);
    std::size_t settled = 0;
    int same = 0;
    ASSERT_TRUE(wait_until([&] {
        const std::size_t now = open_descriptors(pid);
        same = now == settled ? same + 1 : 0;
        settled = now;
        return same >= 10;
    }, 60s, 100ms)) << "the client's descriptors never settled";
    // Fewer free descriptors than the connection cap: accepting runs out.
    const std::size_t limit = settled + 16;
    ASSERT_TRUE(limit_descriptors(pid, limit));

    IdleConnections flood(run->info.url, 200);
    ASSERT_EQ(flood.made(), 200u);
    ASSERT_TRUE(wait_until([&] { return open_descriptors(pid) >= limit; }, 30s))
        << open_descriptors(pid) << run->process.err();
    // Until the first silent connection is closed the client can only wait.
    bool closing = false;
    const double share = cpu_share_until(pid, [&] { return flood.closed_by_peer() > 0; }, closing);
    EXPECT_TRUE(closing) << "silent connections stay open";
    ASSERT_TRUE(run->process.running()) << run->process.err();
    std::cout << "processor share with no descriptor left: " << share * 100 << " %\n";
    EXPECT_LT(share, 0.25);

    flood.close_all();
    ASSERT_TRUE(wait_until([&] { return open_descriptors(pid) + 8 < limit; }, 60s)) << open_descriptors(pid);
    expect_settings_save(*run->main, run->process);
}

}  // namespace
}  // namespace tsr::testing
