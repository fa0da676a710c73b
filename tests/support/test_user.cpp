/*
 * Makes a throwaway system account with its own session bus and unlocked keyring, and runs
 * commands as that account. A caller asks first whether the machine allows this, then makes the
 * shared folder, then the user inside it; the folder has to outlive the user, whose home and
 * runtime folders lie there. The constructor records a failed step in `error`, and the destructor
 * undoes what was reached.
 */
#include "tests/support/test_user.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/support/client_process.hpp"
#include "tests/support/wait.hpp"

namespace tsr::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the reason accounts cannot be made here, or nullopt when they can. The checks are chained
// with &&, so one missing program is enough to fail.
std::optional<std::string> why_no_accounts() {
    if (::geteuid() != 0) return "accounts can only be made as root";
    if (!command_output({"sh", "-c", "command -v useradd && command -v userdel && command -v runuser"}))
        return "useradd, userdel or runuser is missing";
    if (!command_output({"sh", "-c", "command -v dbus-daemon && command -v gnome-keyring-daemon && command -v gdbus"}))
        return "dbus-daemon, gnome-keyring-daemon or gdbus is missing";
    return std::nullopt;
}

SharedRoot::SharedRoot() {
    char tmpl[] = "/tmp/tsr-user-session.XXXXXX";
    // mkdtemp makes the folder with mode 0700; opening it to 0755 lets the new account reach its
    // home below.
    path = ::mkdtemp(tmpl);
    ::chmod(path.c_str(), 0755);
}

SharedRoot::~SharedRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
}

TestUser::TestUser(const fs::path& root) {
    static int made = 0;
    // The pid keeps names of parallel test programs apart, the counter those within one: pid
    // 1234567 gives "tsrus234567x1" first.
    name = "tsrus" + std::to_string(::getpid() % 1000000) + "x" + std::to_string(++made);
    home = root / "home";
    runtime = root / "run";
    if (!command_output({"useradd", "-m", "-d", home.string(), "-s", "/bin/sh", "-U", name})) {
        error = "useradd failed";
        return;
    }
    // Set only once useradd succeeded, so the destructor deletes no account that this object did
    // not make.
    made_ = true;
    passwd* pw = ::getpwnam(name.c_str());
    if (!pw) {
        error = "the new account cannot be found";
        return;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    // Root makes the folder, then hands it to the account, which must be able to create its socket
    // and pid file there.
    fs::create_directory(runtime);
    ::chown(runtime.c_str(), uid, gid);
    ::chmod(runtime.c_str(), 0700);
    bus = "unix:path=" + (runtime / "bus").string();

    const fs::path pids = runtime / "session.pids";
    const fs::path script = root / "session.sh";
    // The stream is a temporary, so the file is written and closed before the script runs. The
    // script waits up to 200 times 0.05 s, ten seconds, for the bus socket, because the keyring
    // needs the bus.
    std::ofstream(script) << "set -e\n"
                             "dbus-daemon --session --nofork --address=\"$BUS\" >/dev/null 2>&1 &\n"
                             "echo $! > \"$PIDS\"\n"
                             "i=0; while [ ! -S \"$XDG_RUNTIME_DIR/bus\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                             "export DBUS_SESSION_BUS_ADDRESS=\"$BUS\"\n"
                             "printf tessarin-user-keyring | gnome-keyring-daemon --foreground --unlock "
                             "--components=secrets >/dev/null 2>&1 &\n"
                             "echo $! >> \"$PIDS\"\n";
    ::chmod(script.c_str(), 0644);
    auto ran = run_as_user({"sh", script.string()}, {{"PIDS", pids.string()}, {"BUS", bus}});
    std::ifstream in(pids);
    for (pid_t p; in >> p;) session_.push_back(p);
    // Two pids are expected, the bus and the keyring. Those read are kept even on failure, for the
    // destructor to end.
    if (!ran || session_.size() != 2) {
        error = "the session bus or the keyring did not start";
        return;
    }
    // A started keyring process may not be on the bus yet, so this asks the bus whether the
    // secrets name has an owner.
    const bool keyring = wait_until(
        [&] {
            std::this_thread::sleep_for(50ms);
            auto owner = run_as_user({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                      "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                                      "org.freedesktop.secrets"});
            return owner && owner->find("true") != std::string::npos;
        },
        15s);
    if (!keyring) error = "the keyring did not appear on the user's bus";
}

TestUser::~TestUser() {
    for (pid_t p : session_) ::kill(p, SIGTERM);
    if (!made_) return;
    // Whatever still runs as the account was started by this test (a
    // stand-in script that is ending, a bus the keyring activated): it
    // ends before the account does.
    for (int round = 0; round < 50 && kill_processes_of_account(); ++round) std::this_thread::sleep_for(20ms);
    (void)command_output({"userdel", "-f", name});
}

bool TestUser::kill_processes_of_account() const {
    // With uid 0 the scan below would match and kill root's own processes.
    if (uid == 0) return false;
    bool any = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (!line.starts_with("Uid:")) continue;
            // The first number after "Uid:" is the real uid; stoul skips the tab before it and
            // stops at the next one.
            if (std::stoul(line.substr(4)) == uid) {
                ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
                any = true;
            }
            break;
        }
    }
    // True asks the destructor for another round, up to 50 with 20 ms between, as a killed process
    // can stay listed for a moment.
    return any;
}

std::optional<std::string> TestUser::run_as_user(std::vector<std::string> args,
                                                 std::map<std::string, std::string> extra) const {
    // env -i drops root's environment, so the command sees just these variables and `extra`, which
    // comes later and wins for a repeated name.
    std::vector<std::string> cmd{"runuser", "-u", name, "--", "env", "-i", "HOME=" + home.string(),
                                 "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime.string(),
                                 "DBUS_SESSION_BUS_ADDRESS=" + bus};
    for (const auto& [k, v] : extra) cmd.push_back(k + "=" + v);
    cmd.insert(cmd.end(), args.begin(), args.end());
    return command_output(cmd);
}

}  // namespace tsr::testing
