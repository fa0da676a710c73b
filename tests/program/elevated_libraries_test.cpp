// A client elevated for a desktop user runs libraries (the sound library,
// X11, GTK, WebKit, D-Bus) that open files by what the environment names,
// with root's rights. Here a real account's session is handed to the
// elevated copy the way pkexec starts it, and the user has made the files it
// is pointed at (the sound server's cookie, the display's authority) links
// to root's files, a link to a missing name in a root-only folder, or a
// FIFO. Every run is traced with strace, and no file call under the user's
// home or runtime folder may be made with root's file-system identity.
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "setup/package/names.hpp"
#include "setup/package/testing/test_package.hpp"
#include "tests/support/client_process.hpp"
#include "tests/support/fifo_reader.hpp"
#include "tests/support/file_facts.hpp"
#include "tests/support/fsuid_trace.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/test_user.hpp"

namespace tsr::testing {
namespace elevated_libraries_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tracker itself, on a log written the way strace writes one: threads
// take their creator's identity, a clone's child may speak before its
// creator's clone returns, names relative to a descriptor are joined to its
// folder, and only the calls under the watched folder are listed.
TEST(FsuidTrace, FollowsEachThreadsFileIdentityThroughClonesAndIdChanges) {
    const std::string log =
        "100  openat(AT_FDCWD, \"/home/u/a\", O_RDONLY) = 3</home/u/a>\n"
        "100  setfsuid(1000)                    = 0\n"
        "100  clone3({flags=CLONE_VM|CLONE_THREAD}, 88 <unfinished ...>\n"
        "101  openat(AT_FDCWD, \"/home/u/b\", O_RDWR|O_CREAT, 0600) = 4</home/u/b>\n"
        "100  <... clone3 resumed> => {parent_tid=[101]}, 88) = 101\n"
        "100  setfsuid(-1)                      = 1000\n"
        "100  setfsuid(0)                       = 1000\n"
        "100  clone(child_stack=NULL, flags=SIGCHLD) = 102\n"
        "102  openat(5</home/u/.config>, \"pulse/cookie\", O_RDWR|O_CREAT|O_NOCTTY, 0600) = 6\n"
        "102  setresuid(-1, 1000, -1)           = 0\n"
        "102  mkdir(\"/home/u/c\", 0700)          = 0\n"
        "102  renameat2(AT_FDCWD, \"/tmp/x\", 7</home/u>, \"d\", RENAME_NOREPLACE <unfinished ...>\n"
        "101  +++ exited with 0 +++\n"
        "100  openat(AT_FDCWD, \"/etc/passwd\", O_RDONLY) = 3</etc/passwd>\n";
    struct Seen {
        pid_t tid;
        uid_t fsuid;
        std::string path;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    for (const auto& c : file_calls_in(log, {"/home/u"})) seen.push_back({c.tid, c.fsuid, c.path.string()});
    const std::vector<Seen> expect{{100, 0, "/home/u/a"},
                                   {101, 1000, "/home/u/b"},
                                   {102, 0, "/home/u/.config/pulse/cookie"},
                                   {102, 1000, "/home/u/c"},
                                   {102, 1000, "/home/u/d"}};
    EXPECT_EQ(seen.size(), expect.size());
    for (std::size_t i = 0; i < std::min(seen.size(), expect.size()); ++i) {
        EXPECT_EQ(seen[i], expect[i]) << "call " << i << ": " << seen[i].tid << " " << seen[i].fsuid << " "
                                      << seen[i].path;
    }
}

std::optional<std::string> why_not_traced() {
    if (auto why = why_no_accounts()) return why;
    if (!command_output({"sh", "-c", "command -v strace && command -v pulseaudio"}))
        return "strace or pulseaudio is missing";
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return "no display";
    return std::nullopt;
}

// Bytes no other file holds, so any 16 of them in a row give them away.
std::string distinct_bytes(std::size_t n, unsigned seed) {
    std::string out;
    unsigned x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out += static_cast<char>((x >> 16) & 0xff);
    }
    return out;
}

bool shows_any_of(const std::string& haystack, const std::string& secret) {
    for (std::size_t i = 0; i + 16 <= secret.size(); i += 8)
        if (haystack.find(secret.substr(i, 16)) != std::string::npos) return true;
    return false;
}

// A socket of the user's where a sound server would listen, keeping every
// byte any connection sends it (a sound library's first packet carries the
// cookie) and answering nothing.
class ListeningSocket {
  public:
    ListeningSocket(const fs::path& path, uid_t uid, gid_t gid) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        (void)::chown(path.c_str(), uid, gid);
        ::listen(fd_, 8);
        thread_ = std::thread([this] {
            while (true) {
                int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) return;
                timeval limit{2, 0};
                ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                // The first packet is all a client sends before an answer:
                // a 20-byte frame head, its length first, then the rest.
                std::string packet;
                char buf[4096];
                ssize_t n;
                auto whole = [&] {
                    if (packet.size() < 20) return false;
                    const auto* b = reinterpret_cast<const unsigned char*>(packet.data());
                    const std::size_t length = std::size_t(b[0]) << 24 | std::size_t(b[1]) << 16 |
                                               std::size_t(b[2]) << 8 | std::size_t(b[3]);
                    return packet.size() >= std::min<std::size_t>(20 + length, 65536);
                };
                while (!whole() && (n = ::recv(conn, buf, sizeof buf, 0)) > 0) packet.append(buf, std::size_t(n));
                {
                    std::lock_guard lock(mu_);
                    bytes_ += packet;
                }
                ::close(conn);
                ++connections_;
            }
        });
    }
    ~ListeningSocket() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    std::string bytes() {
        std::lock_guard lock(mu_);
        return bytes_;
    }
    int connections() const { return connections_; }

  private:
    fs::path path_;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mu_;
    std::string bytes_;
    std::atomic<int> connections_{0};
};

// An X authority file of one entry for `display` (":N"): what a display
// manager writes for the session.
std::string authority_entry(const std::string& display) {
    auto field = [](const std::string& s) {
        return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + s;
    };
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string number = display.substr(display.find(':') + 1, display.find('.') - display.find(':') - 1);
    return std::string{'\x01', '\x00'} + field(host) + field(number) + field("MIT-MAGIC-COOKIE-1") +
           field(distinct_bytes(16, 7));
}

// The account with its session, a sound server of its own (a pipe sink the
// test reads, "Phones"), and a root-only folder with root's files beside it.
struct Desk {
    SharedRoot root;
    TestUser user{root.path};
    fs::path root_only, secret_422, secret_217, cookie, authority, phones, busless_runtime;
    std::string error;
    std::optional<FifoReader> phones_out;

    Desk() {
        if (!user.error.empty()) {
            error = user.error;
            return;
        }
        busless_runtime = root.path / "run-without-bus";
        fs::create_directory(busless_runtime);
        (void)::chown(busless_runtime.c_str(), user.uid, user.gid);
        ::chmod(busless_runtime.c_str(), 0700);
        root_only = root.path / "root-only";
        fs::create_directory(root_only);
        ::chmod(root_only.c_str(), 0700);
        secret_422 = root_only / "secret-422";
        secret_217 = root_only / "secret-217";
        std::ofstream(secret_422, std::ios::binary) << distinct_bytes(422, 1);
        std::ofstream(secret_217, std::ios::binary) << distinct_bytes(217, 2);
        ::chmod(secret_422.c_str(), 0600);
        ::chmod(secret_217.c_str(), 0600);
        cookie = user.home / ".config" / "pulse" / "cookie";
        authority = user.home / ".Xauthority";
        phones = user.runtime / "phones";
        std::ofstream(authority, std::ios::binary) << authority_entry(std::getenv("DISPLAY"));
        (void)::chown(authority.c_str(), user.uid, user.gid);
        ::chmod(authority.c_str(), 0600);
        auto started = user.run_as_user(
            {"pulseaudio", "--daemonize=yes", "-n", "--exit-idle-time=-1", "--disable-shm=yes",
             "--load=module-native-protocol-unix",
             "--load=module-pipe-sink sink_name=phones file=" + phones.string() +
                 " format=s16le rate=48000 channels=1 use_system_clock_for_timing=yes "
                 "sink_properties=device.description=Phones"});
        if (!started || !wait_until([&] { return fs::exists(cookie) && fs::exists(phones); })) {
            error = "the user's sound server did not start";
            return;
        }
        phones_out.emplace(phones.string());
    }

    ~Desk() {
        phones_out.reset();
        std::ifstream pid_file(user.runtime / "pulse" / "pid");
        if (pid_t pid = 0; pid_file >> pid && pid > 0) ::kill(pid, SIGTERM);
    }

    // Replaces the user's cookie by a plant, as the user could.
    void plant_cookie(const std::function<void(const fs::path&)>& make) {
        fs::remove(cookie);
        make(cookie);
        (void)::lchown(cookie.c_str(), user.uid, user.gid);
    }

    // A home whose every place a library of a root program would open under
    // a home of the user's leads into root's: the cookie, GTK's settings
    // folder, the recently used list and the caches.
    void plant_library_places() {
        plant_cookie([&](const fs::path& at) { fs::create_symlink(secret_422, at); });
        for (const auto& [at, target] : std::vector<std::pair<fs::path, fs::path>>{
                 {user.home / ".config" / "gtk-3.0", root_only},
                 {user.home / ".local" / "share" / "recently-used.xbel", secret_217},
                 {user.home / ".cache", root_only}}) {
            std::error_code ec;
            fs::remove_all(at, ec);
            fs::create_directories(at.parent_path());
            for (fs::path p = at.parent_path(); p != user.home; p = p.parent_path())
                (void)::lchown(p.c_str(), user.uid, user.gid);
            fs::create_symlink(target, at);
            (void)::lchown(at.c_str(), user.uid, user.gid);
        }
    }
};

struct TracedRun {
    std::string trace, out, err;
    std::optional<int> code;
};

// What the elevated program is handed, beside PKEXEC_UID naming the caller
// and root's HOME and PATH.
struct RootStart {
    fs::path program = client_program();
    std::vector<std::string> args;
    // The sound server named, with the user's cookie, as the client's own
    // elevation hands on the session; without it the display alone, as the
    // package's relaunch hands it.
    std::optional<std::string> sound_server;
    bool loopback = false;
    // Without the bus: no session bus handed on, and a runtime folder of the
    // user's that holds none.
    bool bus = true;
    std::map<std::string, std::string> env;  // the machine's folders, for the installers
};

// Every process below `pid`, children before their own children.
std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child = 0; children >> child;) {
            out.push_back(child);
            for (pid_t below : descendants(child)) out.push_back(below);
        }
    }
    return out;
}

// A root program as pkexec starts it for the user (PKEXEC_UID naming the
// caller, root's HOME and PATH, the session handed on as env arguments),
// under strace.
class TracedProgram {
  public:
    TracedProgram(Desk& desk, const std::string& name, RootStart start)
        : trace_(desk.root.path / (name + ".trace")),
          info_((start.bus ? desk.user.runtime : desk.busless_runtime) / "loopback.json") {
        std::map<std::string, std::string> env{
            {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
            {"HOME", "/root"},
            {"USER", "root"},
            {"LOGNAME", "root"},
            {"SHELL", "/bin/sh"},
            // pkexec keeps the caller's language: window titles are UTF-8 in it.
            {"LANG", std::getenv("LANG") && *std::getenv("LANG") ? std::getenv("LANG") : "C.UTF-8"},
            {"PKEXEC_UID", std::to_string(desk.user.uid)},
            {"DISPLAY", std::getenv("DISPLAY")},
            {"XAUTHORITY", desk.authority.string()},
        };
        if (start.sound_server) {
            env["XDG_RUNTIME_DIR"] = (start.bus ? desk.user.runtime : desk.busless_runtime).string();
            env["PULSE_SERVER"] = "unix:" + *start.sound_server;
            env["PULSE_COOKIE"] = desk.cookie.string();
            if (start.bus) env["DBUS_SESSION_BUS_ADDRESS"] = desk.user.bus;
        }
        for (const char* n : {"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER"})
            if (const char* v = std::getenv(n)) env[n] = v;
        if (start.loopback) env["TESSARIN_LOOPBACK_INFO"] = info_.string();
        for (const auto& [k, v] : start.env) env[k] = v;
        fs::remove(info_);
        std::vector<std::string> args{"-f", "-qq", "-y", "--seccomp-bpf", "-o", trace_.string(), "-e",
                                      std::string("trace=") + kTracedCalls, "-e", "signal=none",
                                      start.program.string()};
        args.insert(args.end(), start.args.begin(), start.args.end());
        auto p = ClientProcess::start_as(outputs_, {0, 0}, "/usr/bin/strace", args, env, name);
        if (!p) error = p.error();
        else process_.emplace(std::move(*p));
    }

    // A program that hangs must not outlive the test untraced: it goes
    // before strace does.
    ~TracedProgram() {
        if (process_ && process_->running()) end_traced();
    }

    std::optional<ClientProcess>& process() { return process_; }

    // The loopback page of the main window.
    tsr::Result<std::unique_ptr<LoopbackPage>> main_page() {
        auto info = wait_loopback_info(info_, kPatience);
        if (!info) return std::unexpected(info.error() + process_->err());
        return LoopbackPage::connect(*info, "main");
    }

    // The program itself: strace's child.
    std::optional<pid_t> program_pid() {
        std::ifstream children("/proc/" + std::to_string(process_->pid()) + "/task/" +
                               std::to_string(process_->pid()) + "/children");
        pid_t pid = 0;
        if (children >> pid && pid > 0) return pid;
        return std::nullopt;
    }

    // Whether a process below the program runs under this name (as the
    // kernel shortens it).
    bool runs_below(std::string_view comm) {
        for (pid_t pid : descendants(process_->pid())) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string id, name;
            if (stat >> id >> name && name == "(" + std::string(comm) + ")") return true;
        }
        return false;
    }

    TracedRun finish(bool end_program) {
        TracedRun r;
        if (end_program) end_traced();
        r.code = process_->wait(kPatience);
        r.out = process_->out();
        r.err = process_->err();
        r.trace = read_text(trace_);
        return r;
    }

    std::string error;

  private:
    // The program and whatever it started that still runs (a window
    // program of its own, WebKit's processes).
    void end_traced() {
        (void)wait_until([&] {
            const auto below = descendants(process_->pid());
            for (pid_t pid : below) ::kill(pid, SIGKILL);
            return below.empty();
        });
    }

    ClientHome outputs_;  // only where strace's output goes
    fs::path trace_, info_;
    std::optional<ClientProcess> process_;
};

// No file call under the user's folders with root's identity; and the
// tracking saw the user's own ones (the settings the client wrote as the
// user), so the check did look.
void expect_no_root_file_calls(const Desk& desk, const TracedRun& run) {
    const auto calls = file_calls_in(run.trace, {desk.user.home, desk.user.runtime, desk.busless_runtime});
    std::size_t as_user = 0;
    for (const auto& c : calls) {
        if (c.fsuid == desk.user.uid) ++as_user;
        EXPECT_NE(c.fsuid, 0u) << c.call << " of " << c.path << " as root: " << c.line;
    }
    EXPECT_GT(as_user, 0u) << "the trace shows no call the client made as the user";
}

bool is_pipe(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// The attack as reported, for each plant at the cookie (the display's
// authority a link to root's file all the while): root's files keep owner,
// mode and bytes, nothing is made in root's folder, no byte of root's files
// (nor of root's own cookie) reaches the user's socket, and the client,
// still up, says why it left the cookie alone.
TEST(ElevatedLibraries, PlantsAtTheCookieAndTheAuthorityGiveTheUserNothingOfRoots) {
    if (auto why = why_not_traced()) GTEST_SKIP() << *why;
    Desk desk;
    ASSERT_TRUE(desk.error.empty()) << desk.error;
    fs::remove(desk.authority);
    fs::create_symlink(desk.secret_422, desk.authority);
    (void)::lchown(desk.authority.c_str(), desk.user.uid, desk.user.gid);
    const std::string root_cookie = read_text("/root/.config/pulse/cookie");

    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* refusal;
        bool bus;  // the user's session bus handed on; without it no library may start one as root
    };
    const std::vector<Case> cases{
        {"a link to a 422-byte root-only file", [&](const fs::path& at) { fs::create_symlink(desk.secret_422, at); },
         "is a symbolic link", true},
        {"a link to a 217-byte root-only file", [&](const fs::path& at) { fs::create_symlink(desk.secret_217, at); },
         "is a symbolic link", true},
        {"a link to a missing name in a root-only folder",
         [&](const fs::path& at) { fs::create_symlink(desk.root_only / "made-by-root", at); }, "is a symbolic link",
         true},
        {"a FIFO, and no session bus", [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         "is a pipe", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        desk.plant_cookie(c.make);
        const auto root_before = folder_facts(desk.root_only);
        const fs::path listening = (c.bus ? desk.user.runtime : desk.busless_runtime) / "listening";
        ListeningSocket server(listening, desk.user.uid, desk.user.gid);

        TracedProgram client(desk, "planted" + std::to_string(++n),
                             {.sound_server = listening.string(), .loopback = true, .bus = c.bus});
        ASSERT_TRUE(client.error.empty()) << client.error;
        auto page = client.main_page();
        ASSERT_TRUE(page) << page.error();
        LoopbackPage& main = **page;
        auto listed = main.reply(main.send("list_output_audio_devices"));
        ASSERT_TRUE(listed) << client.process()->err();
        EXPECT_TRUE(wait_until([&] { return server.connections() > 0; })) << "the sound library never connected";
        main.send("quit_app");
        const TracedRun run = client.finish(false);
        EXPECT_EQ(run.code, 0) << run.err;

        EXPECT_EQ(folder_facts(desk.root_only), root_before) << "root's folder changed";
        const std::string sent = server.bytes();
        EXPECT_GE(sent.size(), 256u);
        EXPECT_FALSE(shows_any_of(sent, read_text(desk.secret_422))) << "root's 422-byte file reached the user";
        EXPECT_FALSE(shows_any_of(sent, read_text(desk.secret_217))) << "root's 217-byte file reached the user";
        if (root_cookie.size() >= 16) {
            EXPECT_FALSE(shows_any_of(sent, root_cookie)) << "root's own cookie reached the user";
        }
        EXPECT_NE(run.err.find(desk.cookie.string() + " " + c.refusal), std::string::npos) << run.err;
        // The plant is still what the user made.
        EXPECT_EQ(is_pipe(desk.cookie), !c.bus);
        expect_no_root_file_calls(desk, run);
    }
}

// With the user's real cookie the client plays through the user's own
// server: the headphone check's tone arrives at the user's pipe sink. Then
// the windowed client (GTK, WebKit and its processes) starts under the same
// trace. Neither opens anything of the user's as root.
TEST(ElevatedLibraries, WithTheRealCookieTheClientPlaysThroughTheUsersServerAndTouchesNothingAsRoot) {
    if (auto why = why_not_traced()) GTEST_SKIP() << *why;
    Desk desk;
    ASSERT_TRUE(desk.error.empty()) << desk.error;
    const fs::path server = desk.user.runtime / "pulse" / "native";
    {
        TracedProgram client(desk, "sound", {.sound_server = server.string(), .loopback = true});
        ASSERT_TRUE(client.error.empty()) << client.error;
        auto page = client.main_page();
        ASSERT_TRUE(page) << page.error();
        LoopbackPage& main = **page;
        auto listed = main.reply(main.send("list_output_audio_devices"));
        ASSERT_TRUE(listed && listed->contains("ok")) << (listed ? listed->dump() : "no reply") << client.process()->err();
        EXPECT_NE(listed->dump().find("Phones"), std::string::npos) << listed->dump();
        auto played = main.reply(main.send("play_headphone_test_sound", {{"outputDeviceName", "Phones"}}));
        ASSERT_TRUE(played && played->contains("ok")) << (played ? played->dump() : "no reply");
        const bool heard = wait_until([&] {
            const auto bytes = desk.phones_out->bytes();
            std::size_t loud = 0;
            for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
                loud += std::abs(static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8)) > 1000;
            return loud > 4800;
        });
        EXPECT_TRUE(heard) << "no tone reached the user's sound server";
        main.send("quit_app");
        const TracedRun run = client.finish(false);
        EXPECT_EQ(run.code, 0) << run.err;
        expect_no_root_file_calls(desk, run);
    }
    {
        TracedProgram client(desk, "window", {.sound_server = server.string()});
        ASSERT_TRUE(client.error.empty()) << client.error;
        // Up once its window shows and WebKit's page process runs for it.
        const bool up = wait_until(
            [&] {
                auto pid = client.program_pid();
                if (!pid || !client.runs_below("WebKitWebProces")) return false;
                auto shown = command_output({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(*pid)});
                return shown && !shown->empty();
            },
            kPatience, 100ms);
        EXPECT_TRUE(up) << client.process()->err();
        const TracedRun run = client.finish(true);
        expect_no_root_file_calls(desk, run);
    }
}

fs::path built(const fs::path& file) {
    const char* b = std::getenv("TSR_BUILD_DIR");
    return fs::path(b ? b : "build") / file;
}

// The machine's folders the installers write (programs, data, menu entries,
// temporary files, the machine's registry), below the shared root where the
// user reaches what the package stages for it. The user's own folders are
// the user's home, as on a desk.
std::map<std::string, std::string> machine_folders(const Desk& desk) {
    const fs::path machine = desk.root.path / "machine";
    std::map<std::string, std::string> env;
    for (const auto& [name, folder] : std::vector<std::pair<std::string, std::string>>{
             {"TESSARIN_PROGRAMFILES", "opt"}, {"TESSARIN_PROGRAMDATA", "data"}, {"TESSARIN_APPLICATIONS", "apps"},
             {"TESSARIN_TEMP", "tmp"}, {"TESSARIN_REGISTRY_MACHINE", "registry"}}) {
        fs::create_directories(machine / folder);
        ::chmod((machine / folder).c_str(), 0755);
        env[name] = (machine / folder).string();
    }
    return env;
}

// The distinct threads that opened `file` with the user's identity.
std::size_t readers_as_user(const Desk& desk, const TracedRun& run, const fs::path& file) {
    std::set<pid_t> threads;
    for (const auto& c : file_calls_in(run.trace, {file}))
        if (c.fsuid == desk.user.uid) threads.insert(c.tid);
    return threads.size();
}

// The display was reached through the private copy of its authority (the
// X library opened it), so the program's toolkit did come up on it.
bool reached_the_display_through_the_copy(const TracedRun& run) {
    return run.trace.find("memfd:tessarin-display-authority") != std::string::npos;
}

// A desk whose home is planted (plant_library_places), root's folder as it
// was before the run, and the machine's folders for the installers.
class ElevatedInstallers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = why_not_traced()) GTEST_SKIP() << *why;
        desk_.emplace();
        ASSERT_TRUE(desk_->error.empty()) << desk_->error;
        desk_->plant_library_places();
        root_before = folder_facts(desk_->root_only);
        env = machine_folders(*desk_);
    }

    Desk& desk() { return *desk_; }
    void expect_root_folder_unchanged() {
        EXPECT_EQ(folder_facts(desk_->root_only), root_before) << "root's folder changed";
    }

    std::map<std::string, FileFacts> root_before;
    std::map<std::string, std::string> env;

  private:
    std::optional<Desk> desk_;
};

// The installer elevated for the user with the session handed on as the
// client's elevation hands it, in a planted home: its own page (GTK and
// WebKit), and without a web runtime the runtime window and the fallback
// window, which the repair program it starts as root draws. No file call
// under the user's folders is made as root, root's folder stays as it was,
// and the repair program reads the display's authority as the user itself
// rather than through the installer's copy, which ends with the installer.
TEST_F(ElevatedInstallers, TheInstallersWindowsComeUpForTheUserAndTouchNothingOfTheUsersAsRoot) {
    Desk& desk = this->desk();
    env["TESSARIN_RUNTIME_UPDATER"] = "none";

    struct Case {
        const char* what;
        const char* web_runtime;
        const char* title;
        bool repair_program;  // drawn by the repair program, a root child of the installer
    };
    const std::vector<Case> cases{
        {"its own page", "160.0.0.0", "^岚音桥安装程序$", false},
        {"the fallback window", "none", "^岚音桥安装程序 · v3.7.0$", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env["TESSARIN_TEST_WEB_RUNTIME"] = c.web_runtime;
        TracedProgram setup(desk, "setup" + std::to_string(++n),
                            {.program = built("setup/tessarin-setup"),
                             .sound_server = (desk.user.runtime / "pulse" / "native").string(),
                             .env = env});
        ASSERT_TRUE(setup.error.empty()) << setup.error;
        const bool up = wait_until(
            [&] {
                if (!c.repair_program && !setup.runs_below("WebKitWebProces")) return false;
                auto shown = command_output({"xdotool", "search", "--onlyvisible", "--name", c.title});
                return shown && !shown->empty();
            },
            kPatience, 100ms);
        EXPECT_TRUE(up) << setup.process()->err();
        const TracedRun run = setup.finish(true);
        expect_no_root_file_calls(desk, run);
        EXPECT_TRUE(reached_the_display_through_the_copy(run));
        expect_root_folder_unchanged();
        if (c.repair_program) {
            EXPECT_GE(readers_as_user(desk, run, desk.authority), 2u)
                << "the repair program did not read the authority itself" << run.err;
        }
    }
}

// The package's wizard in a passive run, elevated by its own relaunch (the
// display alone handed on), installs for the user of a planted home and
// starts the client as the user (/R); then the installed uninstaller's
// passive run removes it all. Neither run makes a file call under the user's
// folders as root. The desktop entry on the user's desktop is the user's.
// The client started as the user has the environment the package was given;
// the set-up mode the package runs as root has the prepared one, with what
// the package was given beside it.
TEST_F(ElevatedInstallers, ThePackagesWizardAndItsUninstallerWorkForTheUserAndTouchNothingOfTheUsersAsRoot) {
    Desk& desk = this->desk();
    const fs::path starts = desk.root.path / "starts";
    fs::create_directory(starts);
    ::chmod(starts.c_str(), 01777);
    env["TSR_FAKE_VB"] = "done";
    env["TSR_FAKE_ENVIRONMENT"] = starts.string();
    const fs::path packages = desk.root.path / "packages";
    fs::create_directory(packages);
    const fs::path package = tsr::package::testing::make_test_package(packages);
    ASSERT_FALSE(package.empty());
    const fs::path dir = fs::path(env["TESSARIN_PROGRAMFILES"]) / std::string(tsr::package::kDefaultFolderName);
    const fs::path entry = desk.user.home / "Desktop" / std::string(tsr::package::kShortcutFile);

    {
        TracedProgram install(desk, "package",
                              {.program = package, .args = {"/P", "/R", "/WEBVIEWATTEMPTED", "/D=" + dir.string()},
                               .env = env});
        ASSERT_TRUE(install.error.empty()) << install.error;
        const TracedRun run = install.finish(false);
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_TRUE(reached_the_display_through_the_copy(run)) << "the wizard did not come up";
        expect_no_root_file_calls(desk, run);
        struct stat st{};
        ASSERT_EQ(::lstat(entry.c_str(), &st), 0) << entry;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, desk.user.uid) << "the desktop entry is not the user's";
    }
    auto lines_of = [](const fs::path& file) {
        std::set<std::string> lines;
        std::istringstream in(read_text(file));
        for (std::string line; std::getline(in, line);) lines.insert(line);
        return lines;
    };
    const auto as_user = lines_of(starts / "client.env");
    ASSERT_FALSE(as_user.empty()) << "the client was not started as the user";
    EXPECT_TRUE(as_user.contains("XAUTHORITY=" + desk.authority.string()));
    EXPECT_TRUE(as_user.contains("HOME=" + desk.user.home.string()));
    for (const auto& line : as_user) {
        EXPECT_FALSE(line.starts_with("TESSARIN_GIVEN_") || line.starts_with("GSETTINGS_BACKEND=") ||
                     line.starts_with("PULSE_COOKIE=") || line.find("/proc/") != std::string::npos)
            << line;
    }
    const auto as_root = lines_of(starts / "--setup-vb-cable.env");
    ASSERT_FALSE(as_root.empty()) << "the cable's set-up mode did not run";
    EXPECT_TRUE(as_root.contains("HOME=/root"));
    EXPECT_TRUE(as_root.contains("TESSARIN_GIVEN_XAUTHORITY=set:" + desk.authority.string()));
    EXPECT_TRUE(std::any_of(as_root.begin(), as_root.end(),
                            [](const std::string& l) { return l.starts_with("XAUTHORITY=/proc/"); }));

    {
        TracedProgram uninstall(desk, "uninstall", {.program = dir / std::string(tsr::package::kUninstallerFile),
                                                    .args = {"/P"}, .env = env});
        ASSERT_TRUE(uninstall.error.empty()) << uninstall.error;
        const TracedRun run = uninstall.finish(false);
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_TRUE(reached_the_display_through_the_copy(run)) << "the uninstaller's wizard did not come up";
        expect_no_root_file_calls(desk, run);
        EXPECT_FALSE(fs::exists(dir / std::string(tsr::package::kClientFile)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(entry))) << "the desktop entry stayed";
    }
    expect_root_folder_unchanged();
}

}  // namespace elevated_libraries_test
}  // namespace tsr::testing
