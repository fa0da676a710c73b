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

#include "tests/support/client_process.hpp"
#include "tests/support/loopback_client.hpp"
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

struct FileFacts {
    uid_t owner = 0;
    mode_t mode = 0;
    std::string bytes;
    bool operator==(const FileFacts&) const = default;
};

FileFacts facts_of(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return {};
    return {st.st_uid, st.st_mode, read_text(p)};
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

}  // namespace
}  // namespace tsr::testing
