// A user who starts the client gets the elevated copy working in the user's
// own session. The test makes an unprivileged account with its own session
// bus and unlocked gnome-keyring, and puts a stand-in for pkexec first on the
// user's PATH: it records its arguments and has the test (root) run them with
// the environment pkexec gives, PKEXEC_UID naming the caller. Skipped where
// accounts cannot be made (not root, or no useradd).
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <fstream>
#include <mutex>
#include <thread>

#include "client/runtime_config.hpp"
#include "common/json.hpp"
#include "tests/support/client_process.hpp"
#include "tests/support/run.hpp"
#include "tests/support/test_user.hpp"

namespace tsr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path build_file(const char* rel) {
    const char* build = std::getenv("TSR_BUILD_DIR");
    return fs::path(build ? build : "build") / rel;
}

// The stand-in for pkexec: a script on the user's PATH hands its arguments to
// this server over a socket; the server records them and runs them as root
// with the environment pkexec gives its program, then answers the exit code.
class PkexecStandin {
  public:
    fs::path folder, socket;
    std::map<std::string, std::string> display_env;  // what the test display needs (not the user's session)

    explicit PkexecStandin(const fs::path& root) : folder(root / "bin"), socket(root / "pkexec.sock"), out_(root) {
        fs::create_directory(folder);
        ::chmod(folder.c_str(), 0755);
        const fs::path script = folder / "pkexec";
        std::ofstream(script) << "#!/usr/bin/python3\n"
                                 "import json, os, socket, sys\n"
                                 "s = socket.socket(socket.AF_UNIX)\n"
                                 "s.connect(os.environ['TSR_PKEXEC_STANDIN'])\n"
                                 "s.sendall((json.dumps(sys.argv[1:]) + '\\n').encode())\n"
                                 "reply = s.makefile().readline().strip()\n"
                                 "sys.exit(int(reply) if reply else 127)\n";
        ::chmod(script.c_str(), 0755);
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::chmod(socket.c_str(), 0666);
        ::listen(listen_fd_, 8);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~PkexecStandin() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (pid_t p : children_) ::kill(p, SIGKILL);
        }
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        for (auto& t : handlers_) t.join();
        ::close(listen_fd_);
    }

    std::vector<std::vector<std::string>> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<pid_t> children() {
        std::lock_guard lock(mutex_);
        return children_;
    }

  private:
    void accept_loop() {
        while (true) {
            int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) return;
            std::lock_guard lock(mutex_);
            handlers_.emplace_back([this, conn] { handle(conn); });
        }
    }

    void handle(int conn) {
        ucred peer{};
        socklen_t len = sizeof peer;
        ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len);
        std::string line;
        char c = 0;
        while (::read(conn, &c, 1) == 1 && c != '\n') line += c;
        std::vector<std::string> argv;
        if (json parsed = json::parse(line, nullptr, false); parsed.is_array())
            for (const auto& a : parsed)
                if (a.is_string()) argv.push_back(a.get<std::string>());
        std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root", "LOGNAME=root",
                                     "SHELL=/bin/sh", "PKEXEC_UID=" + std::to_string(peer.uid)};
        for (const auto& [k, v] : display_env) env.push_back(k + "=" + v);
        pid_t pid = -1;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(argv);
            if (!stopping_ && !argv.empty()) {
                const fs::path err = out_ / ("elevated-" + std::to_string(calls_.size()) + ".err");
                std::vector<char*> a, e;
                for (auto& s : argv) a.push_back(s.data());
                a.push_back(nullptr);
                for (auto& s : env) e.push_back(s.data());
                e.push_back(nullptr);
                pid = ::fork();
                if (pid == 0) {
                    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    if (fd >= 0) ::dup2(fd, 2);
                    ::execve(a[0], a.data(), e.data());
                    ::_exit(127);
                }
                if (pid > 0) children_.push_back(pid);
            }
        }
        int code = 127, status = 0;
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) code = WEXITSTATUS(status);
        const std::string reply = std::to_string(code) + "\n";
        (void)!::write(conn, reply.data(), reply.size());
        ::close(conn);
    }

    fs::path out_;
    int listen_fd_ = -1;
    std::thread acceptor_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::thread> handlers_;
    std::vector<std::vector<std::string>> calls_;
    std::vector<pid_t> children_;
};

// Copies a built program where the test account can run it.
fs::path shared_copy(const fs::path& program, const fs::path& root) {
    const fs::path to = root / program.filename();
    fs::copy_file(program, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
    return to;
}

TEST(UserSession, ACopyElevatedForAUserReachesTheUsersKeyringAndStartsProgramsAsTheUser) {
    if (auto why = why_no_accounts()) GTEST_SKIP() << *why;
    SharedRoot root;
    TestUser user(root.path);
    ASSERT_TRUE(user.error.empty()) << user.error;
    const fs::path probe = shared_copy(build_file("tests/tsr-session-probe"), root.path);

    // As root on the user's behalf, the way pkexec starts the elevated copy.
    const std::string value = "kept for " + user.name;
    auto wrote = command_output({"env", "-i", "PATH=/usr/bin:/bin", "HOME=/root", "PKEXEC_UID=" + std::to_string(user.uid),
                                 "DBUS_SESSION_BUS_ADDRESS=" + user.bus, probe.string(), "write", "tessarin-probe",
                                 value});
    ASSERT_TRUE(wrote) << "the elevated vault could not store into the user's keyring";

    // The user, on the user's own bus, finds it.
    EXPECT_EQ(user.run_as_user({probe.string(), "read", "tessarin-probe"}), value);

    // What the elevated copy starts for the user (a browser for a link) runs
    // as the user, in the user's home.
    auto ids = command_output({"env", "-i", "PATH=/usr/bin:/bin", "HOME=/root", "PKEXEC_UID=" + std::to_string(user.uid),
                               probe.string(), "run", "sh", "-c", "echo $(id -u) $(id -g) $(id -G) $HOME $(pwd)"});
    const std::string home = user.home.string();
    EXPECT_EQ(ids, std::to_string(user.uid) + " " + std::to_string(user.gid) + " " + std::to_string(user.gid) + " " +
                       home + " " + home);
}

bool owned_by(const fs::path& p, uid_t uid) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && st.st_uid == uid;
}

TEST(UserSession, AnElevatedClientUsesTheUsersFoldersAndIsTheUsersOneInstance) {
    if (auto why = why_no_accounts()) GTEST_SKIP() << *why;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no display";
    SharedRoot root;
    TestUser user(root.path);
    ASSERT_TRUE(user.error.empty()) << user.error;
    PkexecStandin pkexec(root.path);
    for (const char* name : {"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER"})
        if (const char* v = std::getenv(name)) pkexec.display_env[name] = v;
    const fs::path client = shared_copy(client_program(), root.path);

    ClientHome outputs;  // only where the processes' output goes
    const std::map<std::string, std::string> session{
        {"DISPLAY", display},
        {"HOME", user.home.string()},
        {"USER", user.name},
        {"LOGNAME", user.name},
        {"PATH", pkexec.folder.string() + ":/usr/bin:/bin"},
        {"XDG_RUNTIME_DIR", user.runtime.string()},
        {"DBUS_SESSION_BUS_ADDRESS", user.bus},
        {"TSR_PKEXEC_STANDIN", pkexec.socket.string()},
        // The shared test display may name root's accessibility bus, which
        // this user cannot open; the bridge's failed start leaks in GTK's
        // accessibility library, not here.
        {"NO_AT_BRIDGE", "1"},
    };
    auto launch = [&](std::map<std::string, std::string> env, const char* name) {
        std::vector<std::string> args;
        return ClientProcess::start_as(outputs, {user.uid, user.gid}, client, args, env, name);
    };

    auto first = launch(session, "first");
    ASSERT_TRUE(first) << first.error();
    const fs::path storage = user.home / ".local/share" / load_runtime_config(kEditionNormal).storage_id;
    const fs::path instance_socket = user.runtime / "games.tessarin.client.sock";
    ASSERT_TRUE(wait_until([&] { return fs::exists(storage / "settings.json") && fs::exists(instance_socket); }))
        << first->err();

    // pkexec was given the user's session as env arguments, no shell, and
    // nothing that names the user: that comes from pkexec itself.
    auto calls = pkexec.calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& argv = calls[0];
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv.front(), "/usr/bin/env");
    EXPECT_EQ(argv.back(), client.string());
    for (const auto& pair : {"DISPLAY=" + std::string(display), "XDG_RUNTIME_DIR=" + user.runtime.string(),
                             "DBUS_SESSION_BUS_ADDRESS=" + user.bus})
        EXPECT_NE(std::find(argv.begin(), argv.end(), pair), argv.end()) << pair;
    for (const auto& a : argv) EXPECT_EQ(a.find("PKEXEC_UID"), std::string::npos) << a;

    // Settings, log and every folder made for them belong to the user.
    for (const auto& entry : fs::recursive_directory_iterator(user.home / ".local"))
        EXPECT_TRUE(owned_by(entry.path(), user.uid)) << entry.path();
    EXPECT_TRUE(owned_by(user.home / ".local", user.uid));
    EXPECT_TRUE(fs::exists(storage / "logs" / "client.log"));
    EXPECT_TRUE(owned_by(instance_socket, user.uid));

    // The user's own unelevated copy is the same instance: it hands over and
    // ends, and so does a second elevated start.
    auto plain_env = session;
    plain_env["TESSARIN_TEST_ADMIN"] = "1";
    auto plain = launch(plain_env, "plain");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->wait(30s), 0) << plain->err();
    auto again = launch(session, "again");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->wait(40s), 0) << again->err();
    EXPECT_EQ(pkexec.calls().size(), 2u);
    const auto children = pkexec.children();
    ASSERT_FALSE(children.empty());
    EXPECT_EQ(::kill(children.front(), 0), 0) << "the first elevated copy should still run";
}

}  // namespace
}  // namespace tsr::testing
