// A client elevated for a desktop user (root, PKEXEC_UID naming the user)
// writes into the user's folders, where anything of the user's can plant
// links. Every case plants a link to a root-owned file where a file or its
// temporary goes, runs the client's writer as root for the user, and checks
// that the root-owned file kept its owner, mode and bytes, and that a refusal
// was said aloud. The served user is the unprivileged "nobody" account.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <csignal>
#include <map>

#include "tests/support/client_process.hpp"
#include "tests/support/file_facts.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/plants.hpp"
#include "tests/support/run.hpp"

namespace tsr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kUser = 65534;

std::optional<std::string> why_not_elevated() {
    if (::geteuid() != 0) return "the elevated client runs as root";
    if (!::getpwuid(kUser)) return "no account with uid 65534";
    return std::nullopt;
}

// A client home whose local data folder belongs to the served user, and a
// root-only folder beside it holding root's files.
struct ElevatedHome {
    ClientHome home;
    fs::path user_data, downloads, root_only;
    gid_t user_gid = 0;

    ElevatedHome() {
        user_gid = ::getpwuid(kUser)->pw_gid;
        ::chmod(home.root().c_str(), 0755);
        user_data = home.local_data();
        downloads = home.root() / "downloads";
        root_only = home.root() / "root-only";
        fs::create_directories(downloads);
        fs::create_directories(root_only);
        fs::create_directories(home.root() / "roaming");
        ::chmod(root_only.c_str(), 0755);
        for (const fs::path& p : {user_data, downloads, home.root() / "roaming", home.runtime_dir()})
            (void)::chown(p.c_str(), kUser, user_gid);
        home.env["PKEXEC_UID"] = std::to_string(kUser);
        home.env["TESSARIN_DOWNLOADS"] = downloads.string();
        home.env["TESSARIN_ROAMINGAPPDATA"] = (home.root() / "roaming").string();
        home.env["TESSARIN_REGISTRY_USER"] = (home.root() / "registry-user").string();
    }

    // A root-owned 0600 file in the root-only folder.
    fs::path root_file(const std::string& name) {
        const fs::path p = root_only / name;
        std::ofstream(p) << "root's own " << name << "\n";
        ::chmod(p.c_str(), 0600);
        return p;
    }

    // A link the user plants, in folders of the user's.
    void plant(const fs::path& where, const fs::path& to) {
        fs::create_directories(where.parent_path());
        for (fs::path dir = where.parent_path(); dir != home.root(); dir = dir.parent_path())
            (void)::chown(dir.c_str(), kUser, user_gid);
        fs::create_symlink(to, where);
        (void)::lchown(where.c_str(), kUser, user_gid);
    }
};

fs::path probe_program() {
    const char* build = std::getenv("TSR_BUILD_DIR");
    return fs::path(build ? build : "build") / "tests" / "tsr-user-files-probe";
}

struct ProbeRun {
    std::optional<int> code;
    std::string out, err;
};

ProbeRun run_probe(ElevatedHome& h, std::vector<std::string> args) {
    static int runs = 0;
    auto p = ClientProcess::start(h.home, std::move(args), "probe" + std::to_string(++runs), probe_program());
    if (!p) return {std::nullopt, "", p.error()};
    auto code = p->wait(20s);
    return {code, p->out(), p->err()};
}

TEST(ElevatedFiles, WritersRunForTheUserNeverFollowALinkIntoRootsFiles) {
    if (auto why = why_not_elevated()) GTEST_SKIP() << *why;
    struct Case {
        const char* what;
        std::string plant_at;  // relative to the user's data folder, or "downloads/…"
        bool plant_folder;     // the link stands for a folder: it points at the root-only folder
        std::vector<std::string> args;  // after the operation; {FILE} is the written path
        std::string op;
        bool succeeds;
        std::string refusal;  // in the error output when it fails
    };
    const std::vector<Case> cases{
        {"a link at the temporary is replaced", "store/settings.json.tmp", false, {"{FILE}", "{\"a\":1}"}, "replace",
         true, ""},
        {"a link at the file itself is replaced", "store/settings.json", false, {"{FILE}", "{\"a\":2}"}, "replace",
         true, ""},
        {"a folder swapped for a link to root's folder is refused", "store", true, {"{FILE}", "{\"a\":3}"}, "replace",
         false, "is a symbolic link, which is never followed"},
        {"an appended log that is a link is refused", "store/logs/client.log", false, {"{FILE}", "a line\n"}, "append",
         false, "is a symbolic link, which is never followed"},
        {"a share save whose name is taken by a link takes the next name", "downloads/shot.png", false,
         {"{DOWNLOADS}", "shot.png", "png bytes"}, "share", true, ""},
        {"a Downloads folder swapped for a link to root's folder is refused", "downloads/inner", true,
         {"{DOWNLOADS}/inner", "shot.png", "png bytes"}, "share", false, "is a symbolic link, which is never followed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ElevatedHome h;
        const fs::path secret = h.root_file("secret");
        const FileFacts before = facts_of(secret);
        const std::vector<fs::path> root_files_before{fs::directory_iterator(h.root_only), fs::directory_iterator()};
        const fs::path planted =
            c.plant_at.starts_with("downloads/") ? h.home.root() / c.plant_at : h.user_data / c.plant_at;
        h.plant(planted, c.plant_folder ? h.root_only : secret);

        const fs::path file = h.user_data / "store" / (c.op == "append" ? "logs/client.log" : "settings.json");
        std::vector<std::string> args{c.op};
        for (std::string a : c.args) {
            if (a == "{FILE}") a = file.string();
            if (a.starts_with("{DOWNLOADS}")) a = h.downloads.string() + a.substr(11);
            args.push_back(a);
        }
        const ProbeRun run = run_probe(h, args);
        ASSERT_TRUE(run.code.has_value()) << run.err;
        EXPECT_EQ(*run.code == 0, c.succeeds) << run.err;
        if (!c.succeeds) {
            EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
        }

        EXPECT_EQ(facts_of(secret), before);
        const std::vector<fs::path> root_files_after{fs::directory_iterator(h.root_only), fs::directory_iterator()};
        EXPECT_EQ(root_files_after.size(), root_files_before.size()) << "a file was made in root's folder";
        if (c.succeeds) {
            // What was written is a file of the user's own, with the bytes.
            const fs::path written = c.op == "share" ? fs::path(run.out.substr(0, run.out.find('\n'))) : file;
            struct stat st{};
            ASSERT_EQ(::lstat(written.c_str(), &st), 0) << written;
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, kUser);
            EXPECT_EQ(read_text(written), (c.op == "share" ? std::string("\x89PNG\r\n\x1a\n") : "") + args.back());
            EXPECT_FALSE(fs::exists(fs::symlink_status(h.user_data / "store/settings.json.tmp")));
        }
    }
}

// The attack as reported, against the built client: links planted at the
// settings' temporary file, the log and the loopback information's temporary
// file, then one start, one settings save and one page log line.
TEST(ElevatedFiles, AnElevatedClientLeavesRootsFilesBehindPlantedLinksAlone) {
    if (auto why = why_not_elevated()) GTEST_SKIP() << *why;
    ElevatedHome h;
    const fs::path storage = h.home.storage_folder();
    const fs::path info = h.user_data / "loopback.json";
    const std::vector<std::pair<fs::path, fs::path>> plants{
        {storage / "settings.json.tmp", h.root_file("settings-target")},
        {storage / "logs" / "client.log", h.root_file("log-target")},
        {h.user_data / "loopback.tmp", h.root_file("info-target")},
    };
    std::vector<FileFacts> before;
    for (const auto& [at, to] : plants) {
        before.push_back(facts_of(to));
        h.plant(at, to);
    }
    h.home.env["TESSARIN_LOOPBACK_INFO"] = info.string();
    auto client = ClientProcess::start(h.home, {});
    ASSERT_TRUE(client) << client.error();
    auto reached = wait_loopback_info(info, 30s);
    ASSERT_TRUE(reached) << reached.error() << client->err();
    auto page = LoopbackPage::connect(*reached, "main");
    ASSERT_TRUE(page) << page.error() << client->err();
    LoopbackPage& main = **page;

    auto settings = main.reply(main.send("get_settings"));
    ASSERT_TRUE(settings && settings->contains("ok")) << client->err();
    auto saved = main.reply(main.send("save_settings", {{"settings", (*settings)["ok"]}}));
    ASSERT_TRUE(saved && saved->contains("ok")) << (saved ? saved->dump() : "no reply") << client->err();
    auto logged =
        main.reply(main.send("record_diagnostic_event", {{"kind", "probe"}, {"message", "a page's log line"}}));
    ASSERT_TRUE(logged && logged->contains("ok"));

    // The log's refusal is said on the error output.
    EXPECT_TRUE(wait_until([&] { return client->err().find("is a symbolic link") != std::string::npos; }, 20s))
        << client->err();
    for (std::size_t i = 0; i < plants.size(); ++i) EXPECT_EQ(facts_of(plants[i].second), before[i]) << plants[i].first;
    // What the client did write is the user's.
    for (const fs::path& p : {storage / "settings.json", info}) {
        struct stat st{};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
        EXPECT_EQ(st.st_uid, kUser) << p;
    }
    struct stat st{};
    ASSERT_EQ(::stat(info.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the information file carries the token";

    main.send("quit_app");
    EXPECT_EQ(client->wait(20s), 0) << client->err();
}


std::uint64_t status_kib(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1));
    return 0;
}

// Every name of the user's that the client touches, in three sets, each run
// on its own: a plant at a folder takes the names inside it away, and one at
// the cable's recovery marker keeps the recovery entry from being registered
// (so the registry and the autostart folder are not reached).
struct UserNames {
    std::vector<fs::path> files;         // with a valid marker
    std::vector<fs::path> folders;       // the marker planted too
    std::vector<fs::path> key_folders;   // with a valid marker
};

UserNames user_names(ElevatedHome& h, const fs::path& info) {
    const fs::path storage = h.home.storage_folder();
    const fs::path app = h.user_data / "games.tessarin.client";
    const fs::path roaming = h.home.root() / "roaming";
    const fs::path registry = roaming / "tessarin" / "registry";
    const fs::path run_once = registry / "Software" / "Microsoft" / "Windows" / "CurrentVersion" / "RunOnce";
    UserNames n;
    n.files = {storage / "settings.json", storage / "settings.json.tmp", storage / "subtitle-position.json",
               storage / "subtitle-position.json.tmp", storage / "logs" / "client.log", info,
               info.parent_path() / "loopback.tmp", h.home.runtime_dir() / "games.tessarin.client.lock",
               h.home.runtime_dir() / "games.tessarin.client.sock", h.downloads / "card.png",
               h.downloads / "card (1).png", roaming / "autostart" / "games.tessarin.client-recovery.desktop",
               roaming / "autostart" / "games.tessarin.client-recovery.desktop.tmp", registry / ".lock",
               run_once / "values.json", run_once / "values.json.tmp"};
    // The name a damaged settings file is moved aside to, for the seconds
    // the run can take.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    for (auto t = now; t < now + 30; ++t) n.files.push_back(storage / ("settings.json.bad-" + std::to_string(t)));
    n.folders = {app / "audio-install.pending.json", app / "audio-install.pending.json.tmp", storage / "logs",
                 roaming / "autostart", registry, h.downloads};
    n.key_folders = {registry / "Software" / "Microsoft", roaming / "autostart" / "games.tessarin.client-recovery.desktop"};
    return n;
}

// The folders above a name, made as the user's.
void user_parents(ElevatedHome& h, const fs::path& at) {
    fs::create_directories(at.parent_path());
    for (fs::path dir = at.parent_path(); dir != h.home.root(); dir = dir.parent_path())
        (void)::chown(dir.c_str(), kUser, h.user_gid);
}

void plant(ElevatedHome& h, const fs::path& at, Plant kind, const fs::path& root_file) {
    user_parents(h, at);
    std::error_code ec;
    fs::remove_all(at, ec);
    switch (kind) {
        case Plant::LinkToRootFile: fs::create_symlink(root_file, at); break;
        case Plant::DanglingIntoRootFolder: fs::create_symlink(h.root_only / ("made-" + at.filename().string()), at); break;
        case Plant::LinkToDevZero: fs::create_symlink("/dev/zero", at); break;
        case Plant::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at; break;
        case Plant::LinkToRootFolder: FAIL() << "a folder link is planted by the installer's test"; break;
        case Plant::Oversized: {
            // Sparse: far over any file the client reads, on no disk.
            { std::ofstream(at) << "{"; }
            fs::resize_file(at, 400u << 20);
            break;
        }
    }
    (void)::lchown(at.c_str(), kUser, h.user_gid);
}

// The attack from outside: for every kind of plant, set at every name the
// client touches in the user's folders, an elevated client (root, serving
// uid 65534) is started and driven through a start, a settings save, the
// position file, the cable status and the recovery registration, a share
// save, a log line and a logout. Root's files keep their owner, mode and
// bytes; nothing appears in root's folder; the client starts as fast as
// without the plants, answers every command, and its memory stays within
// 64 MiB of its idle figure. The voice file enrolment reads is the probe's,
// as a login would be needed to reach it through the client.
TEST(ElevatedFiles, PlantsAtEveryNameTheClientTouchesLeaveRootsFilesAloneAndEveryCommandIsAnswered) {
    if (auto why = why_not_elevated()) GTEST_SKIP() << *why;

    auto run_client = [&](ElevatedHome& h, const fs::path& info, std::chrono::milliseconds& started_in,
                          std::string& transcript) -> ::testing::AssertionResult {
        h.home.env["TESSARIN_LOOPBACK_INFO"] = info.string();
        h.home.env["TESSARIN_REBOOT_COMMAND"] = "/bin/true";
        h.home.env["TESSARIN_PROGRAMDATA"] = (h.home.root() / "programdata").string();
        const auto t0 = std::chrono::steady_clock::now();
        auto client = ClientProcess::start(h.home, {});
        if (!client) return ::testing::AssertionFailure() << client.error();
        auto reached = wait_loopback_info(info, kPatience);
        if (!reached) return ::testing::AssertionFailure() << reached.error() << client->err();
        auto page = LoopbackPage::connect(*reached, "main");
        if (!page) return ::testing::AssertionFailure() << page.error() << client->err();
        LoopbackPage& main = **page;
        auto first = main.reply(main.send("get_settings"));
        started_in = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        if (!first) return ::testing::AssertionFailure() << "no settings at start" << client->err();

        const std::uint64_t idle_kib = status_kib(client->pid(), "VmRSS:");
        {
            // The peak from here on.
            std::ofstream clear("/proc/" + std::to_string(client->pid()) + "/clear_refs");
            clear << "5";
        }
        const std::string png = std::string("\x89PNG\r\n\x1a\n") + std::string(4096, 'p');
        json png_bytes = json::array();
        for (unsigned char c : png) png_bytes.push_back(c);
        const std::vector<std::pair<std::string, json>> commands{
            {"get_settings", json::object()},
            {"save_settings", json{{"settings", (*first).contains("ok") ? json::parse((*first)["ok"].dump()) : json()}}},
            {"reset_overlay_position", json::object()},
            {"check_vb_cable", json::object()},
            {"request_vb_cable_reboot", json::object()},
            {"save_share_image", json{{"fileName", "card"}, {"data", png_bytes}}},
            {"record_diagnostic_event", json{{"kind", "probe"}, {"message", "a page's log line"}}},
            {"logout", json::object()},
        };
        for (const auto& [cmd, args] : commands) {
            auto reply = main.reply(main.send(cmd, args));
            if (!reply) return ::testing::AssertionFailure() << cmd << " was not answered" << client->err();
            if (reply->contains("err") && !((*reply)["err"].is_string() && !(*reply)["err"].get<std::string>().empty()))
                return ::testing::AssertionFailure() << cmd << " failed without a text: " << reply->dump();
            transcript += cmd + ": " + reply->dump().substr(0, 160) + "\n";
        }
        const std::uint64_t peak_kib = status_kib(client->pid(), "VmHWM:");
        transcript += "idle " + std::to_string(idle_kib / 1024) + " MiB, peak " + std::to_string(peak_kib / 1024) +
                      " MiB\n";
        if (peak_kib > idle_kib + 64 * 1024)
            return ::testing::AssertionFailure() << "memory peaked at " << peak_kib << " KiB, idle " << idle_kib;
        main.send("quit_app");
        if (client->wait(kPatience) != 0) return ::testing::AssertionFailure() << "no clean end" << client->err();
        return ::testing::AssertionSuccess();
    };

    // The same run without plants: what a start takes on this machine now.
    std::chrono::milliseconds baseline{};
    {
        ElevatedHome h;
        std::string transcript;
        ASSERT_TRUE(run_client(h, h.user_data / "loopback.json", baseline, transcript));
    }
    std::printf("an elevated start without plants: %lld ms\n", static_cast<long long>(baseline.count()));

    for (Plant kind : {Plant::LinkToRootFile, Plant::DanglingIntoRootFolder, Plant::Fifo, Plant::LinkToDevZero,
                       Plant::Oversized}) {
        for (int set = 0; set < 3; ++set) {
            static constexpr const char* kSets[] = {", at the files", ", at the marker and the folders",
                                                    ", at a key folder and the autostart entry"};
            SCOPED_TRACE(std::string(plant_name(kind)) + kSets[set]);
            ElevatedHome h;
            const fs::path secret = h.root_file("secret");
            ::chmod(secret.c_str(), 0640);
            (void)::chown(h.root_only.c_str(), 0, 0);
            const fs::path info = h.user_data / "loopback.json";
            UserNames names = user_names(h, info);
            if (set != 1) {
                // A marker of a removal waiting for a restart, so that the
                // restart request registers the recovery entry.
                const fs::path marker = h.user_data / "games.tessarin.client" / "audio-install.pending.json";
                const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch()).count();
                user_parents(h, marker);
                std::ofstream(marker) << R"({"version":3,"phase":"waiting_reboot_after_uninstall","created_unix":)"
                                      << now << "}";
                (void)::chown(marker.c_str(), kUser, h.user_gid);
            }
            for (const fs::path& at : set == 0 ? names.files : set == 1 ? names.folders : names.key_folders)
                plant(h, at, kind, secret);
            const auto root_before = folder_facts(h.root_only);

            std::chrono::milliseconds started_in{};
            std::string transcript;
            EXPECT_TRUE(run_client(h, info, started_in, transcript)) << transcript;
            std::printf("%s, set %d: started in %lld ms\n%s", plant_name(kind), set,
                        static_cast<long long>(started_in.count()), transcript.c_str());
            EXPECT_LE(started_in, std::max(std::chrono::milliseconds(10000), 3 * baseline))
                << "the start was held up";
            EXPECT_EQ(folder_facts(h.root_only), root_before) << "root's folder changed";
            if (set != 1) {
                // The settings the client saved are a file of the user's.
                struct stat st{};
                ASSERT_EQ(::lstat(h.home.storage_folder().append("settings.json").c_str(), &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_uid, kUser);
            }
        }
    }

    // The voice file enrolment reads, chosen by the user: each plant, run as
    // root for the user, is refused with the command's text, unread.
    for (Plant kind : {Plant::LinkToRootFile, Plant::DanglingIntoRootFolder, Plant::Fifo, Plant::LinkToDevZero,
                       Plant::Oversized}) {
        SCOPED_TRACE(plant_name(kind));
        ElevatedHome h;
        const fs::path secret = h.root_file("voice-secret");
        std::ofstream(secret, std::ios::app) << std::string(8192, 'v');
        ::chmod(secret.c_str(), 0640);
        const auto root_before = folder_facts(h.root_only);
        const fs::path clip = h.user_data / "clips" / "clip.wav";
        plant(h, clip, kind, secret);
        const ProbeRun run = run_probe(h, {"voice", clip.string()});
        ASSERT_TRUE(run.code.has_value()) << "the probe did not end: " << run.err;
        EXPECT_EQ(*run.code, 1) << run.out;
        EXPECT_FALSE(run.err.empty());
        std::printf("voice file, %s: %s", plant_name(kind), run.err.c_str());
        EXPECT_EQ(folder_facts(h.root_only), root_before);
    }
}

// A share save killed at any moment, above all the moment its file appears,
// never leaves part of a file under a share file's name: the file is whole
// and on disk before it has a name.
TEST(ShareSaves, KilledMidSaveNeverLeaveAPartialFileUnderAFinalName) {
    ClientHome home;
    const fs::path downloads = home.root() / "Downloads";
    fs::create_directories(downloads);
    home.env["TESSARIN_DOWNLOADS"] = downloads.string();
    const std::string chunk(64 * 1024, 'c');
    const std::size_t times = 256;  // 16 MiB: a write that takes a while
    const std::uintmax_t whole = 8 + chunk.size() * times;
    int killed_after_naming = 0;
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("save " + std::to_string(run));
        const std::size_t before = std::distance(fs::directory_iterator(downloads), {});
        auto p = ClientProcess::start(home, {"share", downloads.string(), "card.png", chunk, std::to_string(times)},
                                      "share" + std::to_string(run), probe_program());
        ASSERT_TRUE(p) << p.error();
        // Every other save is killed the moment a new name shows; the rest
        // after a delay that falls somewhere in the write.
        if (run % 2 == 0) {
            (void)wait_until([&] {
                return !p->running() || std::size_t(std::distance(fs::directory_iterator(downloads), {})) > before;
            }, kPatience, std::chrono::milliseconds(0));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * run));
        }
        const bool named = std::size_t(std::distance(fs::directory_iterator(downloads), {})) > before;
        ::kill(p->pid(), SIGKILL);
        (void)p->wait(kPatience);
        killed_after_naming += named;
        for (const auto& e : fs::directory_iterator(downloads)) {
            const std::string name = e.path().filename().string();
            if (!name.starts_with("card")) continue;
            EXPECT_EQ(fs::file_size(e.path()), whole) << name << " is under a final name but not whole";
        }
    }
    std::printf("%d of 20 saves were killed once their file had a name\n", killed_after_naming);
}

}  // namespace
}  // namespace tsr::testing
