// The installer window's context and commands, without a window: the
// permission decisions, the page as the shell serves it, and the commands
// over a registry and folders of their own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <future>
#include <thread>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "common/result.hpp"
#include "setup/install_dir.hpp"
#include "setup/setup_commands.hpp"
#include "setup/setup_context.hpp"
#include "tests/support/wait.hpp"

namespace tsr::setup {
namespace {

namespace fs = std::filesystem;
using platform::PageOrigin;

TEST(SetupPermissions, TheTableAndItsDecisions) {
    // Repeats the order used by the lookup in setup_builtin_allowed. The two must change together,
    // as a table sorted in another way says nothing about that search.
    auto less = [](const BuiltinGrant& a, const BuiltinGrant& b) {
        return a.facility != b.facility ? a.facility < b.facility : a.command < b.command;
    };
    EXPECT_TRUE(std::is_sorted(kSetupBuiltinGrants.begin(), kSetupBuiltinGrants.end(), less));
    std::map<std::string_view, int> per_facility;
    for (const auto& g : kSetupBuiltinGrants) {
        // Fewer than 97 initializers would still compile and leave empty entries at the end, which
        // this check finds.
        ASSERT_FALSE(g.command.empty()) << "an entry left out";
        ++per_facility[g.facility];
    }
    // The counts add up to the table's size: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 33 = 97. An entry
    // moved to another facility changes two of them.
    const std::map<std::string_view, int> want{{"app", 8},  {"event", 4}, {"image", 5},  {"menu", 22},   {"path", 8},
                                               {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 33}};
    EXPECT_EQ(per_facility, want);
    // is_sorted lets equal neighbours pass. A strict comparison of each pair rules out duplicates
    // too.
    for (std::size_t i = 1; i < kSetupBuiltinGrants.size(); ++i)
        EXPECT_TRUE(less(kSetupBuiltinGrants[i - 1], kSetupBuiltinGrants[i])) << kSetupBuiltinGrants[i].command;

    // Every entry is allowed to the installer's own page in "main".
    for (const auto& g : kSetupBuiltinGrants) {
        const std::string op = "plugin:" + std::string(g.facility) + "|" + std::string(g.command);
        EXPECT_TRUE(setup_builtin_allowed(op, "main", PageOrigin::Local)) << op;
        EXPECT_FALSE(setup_builtin_allowed(op, "history", PageOrigin::Local)) << op;
        EXPECT_FALSE(setup_builtin_allowed(op, "main", PageOrigin::Remote)) << op;
    }
    // Near misses of several kinds: operations not in the table though their facility is,
    // facilities it does not have, a wrong case, a trailing space, a missing bar, a missing
    // prefix, and one of the installer's own commands.
    for (const char* refused :
         {"plugin:window|maximize", "plugin:window|hide", "plugin:window|show", "plugin:window|set_resizable",
          "plugin:window|toggle_maximize", "plugin:window|set_title", "plugin:window|set_focus",
          "plugin:window|set_always_on_top", "plugin:window|set_decorations", "plugin:webview|set_webview_zoom",
          "plugin:app|exit", "plugin:updater|install", "plugin:process|restart", "plugin:window|CLOSE",
          "plugin:window|close ", "plugin:window", "window|close", "setup_info"})
        EXPECT_FALSE(setup_builtin_allowed(refused, "main", PageOrigin::Local)) << refused;
}

TEST(SetupPage, ServedWithItsHashAndAFreshNonce) {
    const platform::ShellOptions o = setup_shell_options(setup_page_assets());
    ASSERT_EQ(o.windows.size(), 1u);
    EXPECT_EQ(o.windows[0].title, "岚音桥安装程序");
    EXPECT_EQ(o.windows[0].width, 600);
    EXPECT_EQ(o.windows[0].height, 420);
    EXPECT_FALSE(o.windows[0].resizable);
    EXPECT_FALSE(o.windows[0].decorations);
    EXPECT_TRUE(o.windows[0].transparent);
    // The length of the whole policy text, which notices an edit that changes it even where the
    // searches below do not look.
    EXPECT_EQ(kSetupContentPolicy.size(), 109u);

    const auto scripts = o.assets->script_hashes("/index.html");
    ASSERT_EQ(scripts.size(), 1u) << "the page has one inline script";
    // The same page is served twice so that the two policies can be compared at the end.
    auto first = platform::serve_asset(o, "/index.html", {});
    auto second = platform::serve_asset(o, "/index.html", {});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->asset.content_type, "text/html");
    for (const auto* page : {&*first, &*second}) {
        const std::string& policy = page->content_policy;
        // The hash of the inline script is added after the sources that the fixed policy names, so
        // the served policy is longer than the constant.
        EXPECT_NE(policy.find("script-src 'self' 'unsafe-inline' " + scripts[0]), std::string::npos) << policy;
        auto at = policy.find("'nonce-");
        ASSERT_NE(at, std::string::npos) << policy;
        // "'nonce-" has 7 characters, so the value starts at at + 7. Its length is the position of
        // the closing quote minus that start.
        const std::string nonce = policy.substr(at + 7, policy.find('\'', at + 7) - at - 7);
        EXPECT_GE(nonce.size(), 22u);
        // The style tag must carry the nonce of this very policy. Once a nonce is listed, browsers
        // ignore 'unsafe-inline' for styles, and a tag with a different value would not be
        // applied.
        EXPECT_NE(page->asset.bytes.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
        EXPECT_EQ(page->asset.bytes.find(platform::kStyleNoncePlaceholder), std::string::npos);
        EXPECT_TRUE(policy.starts_with("default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' "))
            << policy;
    }
    EXPECT_NE(first->content_policy, second->content_policy) << "a nonce per load";

    // `page` marks the replies that carry a content policy.
    struct Case {
        const char* path;
        const char* type;
        bool page;
    };
    // An unknown path and a known name in the wrong case both get the index page with its policy.
    // The image is served under its own type and without one.
    for (const Case& c : {Case{"/app_icon.png", "image/png", false}, Case{"/index.html", "text/html", true},
                          Case{"/no/such/page", "text/html", true}, Case{"/app_icon.PNG", "text/html", true}}) {
        auto got = platform::serve_asset(o, c.path, {});
        ASSERT_TRUE(got) << c.path;
        EXPECT_EQ(got->asset.content_type, c.type) << c.path;
        EXPECT_EQ(got->content_policy.empty(), !c.page) << c.path;
    }
}

// Calls the commands directly, with a fake registry and callbacks that note what they were asked.
// The host holds pointers to setup_ and chosen_, so a test can change either between calls and the
// next call sees it.
class SetupCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tsr-setup-commands-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        fs::create_directories(root_ / "desktop");
        ::setenv("TESSARIN_PROGRAMFILES", (root_ / "opt").c_str(), 1);
        setup_.registry = std::make_shared<platform::FakeRegistry>();
        // The first source gives the installed version and the second the target, as the runtime
        // status test shows.
        setup_.runtime_sources = {[] { return std::optional<std::string>("160.0.0.0"); },
                                  [] { return tsr::Result<std::string>("154.0.0.0"); }};
        host_.setup = &setup_;
        host_.chosen = &chosen_;
        host_.public_desktop = root_ / "desktop";
        host_.vendor_site = "https://cable.example";
        // Each start becomes one string, the program and its arguments joined by spaces. It is
        // noted before the answer is given, so a start that is made to fail appears in the list
        // too.
        host_.start_as_user = [this](const fs::path& program, std::vector<std::string> args) {
            started_.push_back(program.string());
            for (auto& a : args) started_.back() += " " + a;
            return start_ok_;
        };
        host_.exit = [this](int code) { exit_code_ = code; };
        // The file does not exist yet. Tests write it later, which relies on the picker reading it
        // when a dialog is asked for and not when it is made.
        host_.pick_folder = scripted_folder_picker(root_ / "picks");
    }
    void TearDown() override {
        ::unsetenv("TESSARIN_PROGRAMFILES");
        fs::remove_all(root_);
    }

    // The reply of one call, answered at once.
    platform::CallResult call(std::string cmd, json args = json::object(), bool* handled = nullptr) {
        std::optional<platform::CallResult> got;
        platform::PageCall c;
        c.window = "main";
        c.cmd = std::move(cmd);
        c.args = std::move(args);
        // Writes into a local of this function, so a reply has to come before the function
        // returns. When none came, the caller gets the error "no reply".
        c.reply = platform::Reply([&got](platform::CallResult r) { got = std::move(r); });
        const bool h = handle_setup_command(host_, c);
        if (handled) *handled = h;
        c.reply = {};
        return got.value_or(std::unexpected(std::string("no reply")));
    }
    // Records an installation as the commands look for it: the unnamed value of the install key,
    // in the 64-bit view of the machine root.
    void record(const fs::path& dir) {
        (void)setup_.registry->set_value(platform::RegistryRoot::LocalMachine, platform::RegistryView::View64,
                                         kInstallKey, "", platform::RegistryValue::string(dir.string()));
    }

    fs::path root_;
    SetupHost setup_;
    ChosenInstallDir chosen_;
    SetupWindowHost host_;
    std::vector<std::string> started_;
    bool start_ok_ = true;
    std::optional<int> exit_code_;
};

TEST_F(SetupCommands, StandardInstallLeavesNoWizardCopyBehind) {
    // The wizard stand-in notes each run and ends at once.
    fs::create_directories(root_ / "tmp");
    ::chmod((root_ / "tmp").c_str(), 0755);
    ::setenv("TESSARIN_TEMP", (root_ / "tmp").c_str(), 1);
    // Kept outside "tmp", which has to be empty at the end.
    const fs::path runs = root_ / "runs";
    setup_.install.write_package = [&](const fs::path& out) -> tsr::Result<void> {
        // The script appends its own path and its first argument, one line for each run. The
        // stream is a temporary, so the file is closed before it is made executable and started.
        std::ofstream(out) << "#!/bin/sh\necho \"$0 $1\" >> '" << runs.string() << "'\n";
        ::chmod(out.c_str(), 0755);
        return {};
    };
    // The second click has to make a copy of its own and must not leave it behind either.
    for (int click = 1; click <= 2; ++click) {
        // Cleared so that the second pass cannot succeed on the first one's exit code.
        exit_code_.reset();
        auto r = call("standard_install");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(exit_code_, 0);
    }
    auto count_lines = [&] {
        std::ifstream in(runs);
        return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    };
    auto tmp_empty = [&] { return fs::is_empty(root_ / "tmp"); };
    (void)tsr::testing::wait_until([&] { return count_lines() >= 2 && tmp_empty(); }, tsr::testing::kPatience,
                                   std::chrono::milliseconds(20));
    EXPECT_EQ(count_lines(), 2);
    EXPECT_TRUE(tmp_empty()) << "each wizard copy goes when its wizard ends";
    std::ifstream in(runs);
    std::string line;
    std::getline(in, line);
    // The line is the copy's path, a space and the first argument it was started with.
    EXPECT_TRUE(line.ends_with("/tessarin-translator-setup-3.7.0 /WEBVIEWATTEMPTED")) << line;
    ::unsetenv("TESSARIN_TEMP");
}

TEST_F(SetupCommands, SetupInfoInItsOrderAndAfterAPick) {
    auto info = call("setup_info");
    ASSERT_TRUE(info) << info.error();
    const std::string dflt = (root_ / "opt" / "tessarin-translator").string();
    // Compared as text because the order of the keys is part of the check.
    EXPECT_EQ(info->dump(), "{\"test_build\":false,\"version\":\"3.7.0\",\"install_dir\":\"" + dflt +
                                "\",\"upgrade\":false,\"running\":false,\"auto_update\":false}");

    // Placed under "apps" while the default lies under "opt", so the answers below show which of
    // the two was used.
    const fs::path recorded = root_ / "apps" / "tessarin-translator";
    fs::create_directories(recorded);
    std::ofstream(recorded / "tessarin-client") << "client";
    record(recorded);
    // "Elsewhere" is not the install folder's own name, so the pick gains "tessarin-translator"
    // below it.
    std::ofstream(root_ / "picks") << root_.string() << "/Elsewhere\n";
    auto picked = call("pick_install_dir");
    ASSERT_TRUE(picked);
    EXPECT_EQ(*picked, (root_ / "Elsewhere" / "tessarin-translator").string());
    EXPECT_EQ(selected_install_dir(host_), root_ / "Elsewhere" / "tessarin-translator");
    info = call("setup_info");
    // The two answers differ here: selected_install_dir gives the pick for the next run, while the
    // page is still told where the installation is.
    EXPECT_EQ((*info)["install_dir"], recorded.string()) << "the recorded folder, not the pick";
    EXPECT_EQ((*info)["upgrade"], true);

    // In update mode the pick is neither offered nor used.
    setup_.install.flags.update = true;
    EXPECT_EQ(*call("pick_install_dir"), nullptr);
    // chosen_ still holds the earlier pick, so getting the recorded folder shows that update mode
    // passes over it.
    EXPECT_EQ(selected_install_dir(host_), recorded);
    EXPECT_EQ((*call("setup_info"))["auto_update"], true);
}

// Checks each case twice, by the rule itself and through the command with a scripted dialog. The
// script's lines follow the order of the table, and each call uses up one.
TEST_F(SetupCommands, PickRule) {
    struct Case {
        std::string picked;
        std::string target;
    };
    // A match returns the pick as it was written, capitals included, without a trailing slash. "ř"
    // takes two bytes in UTF-8, so that name has 18 + 2 = 20 bytes and is treated as an ordinary
    // folder.
    const Case cases[] = {
        {"/srv/TESSARIN-TRANSLATOR", "/srv/TESSARIN-TRANSLATOR"},
        {"/srv/tessarin-translator/", "/srv/tessarin-translator"},
        {"/srv/tessarin-translator-old", "/srv/tessarin-translator-old/tessarin-translator"},
        {"/srv/tessarin-translatoř", "/srv/tessarin-translatoř/tessarin-translator"},  // 20 bytes
        {"/srv/games", "/srv/games/tessarin-translator"},
        {"/", "/tessarin-translator"},
    };
    std::ofstream picks(root_ / "picks");
    for (const auto& c : cases) picks << c.picked << "\n";
    picks << "\n";  // cancelled
    // Closing writes out the buffered lines before the picker reads the file.
    picks.close();
    for (const auto& c : cases) {
        EXPECT_EQ(install_dir_for_pick(c.picked), fs::path(c.target)) << c.picked;
        EXPECT_EQ(*call("pick_install_dir"), c.target) << c.picked;
    }
    EXPECT_EQ(*call("pick_install_dir"), nullptr) << "a cancelled dialog";
    EXPECT_EQ(chosen_.get(), fs::path("/tessarin-translator")) << "kept after a cancel";
}

TEST_F(SetupCommands, ShortcutLinksAndTheEnd) {
    const fs::path shortcut = root_ / "desktop" / "岚音桥.desktop";
    struct Case {
        json enabled;
        bool update;
        bool removed;
    };
    // Only `false` outside update mode removes the file. In update mode the same request succeeds
    // and leaves it in place.
    for (const Case& c : {Case{true, false, false}, Case{false, true, false}, Case{false, false, true}}) {
        // Written anew for each case, so the result does not depend on the case before it.
        std::ofstream(shortcut) << "[Desktop Entry]";
        setup_.install.flags.update = c.update;
        auto r = call("set_desktop_shortcut", {{"enabled", c.enabled}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, nullptr);
        EXPECT_EQ(!fs::exists(shortcut), c.removed) << c.enabled << c.update;
    }
    EXPECT_TRUE(call("set_desktop_shortcut", {{"enabled", false}})) << "no file to remove is no failure";
    setup_.install.flags.update = false;

    // A missing value, a string and a number. None may count as false, because false would delete
    // the shortcut.
    for (json bad : {json::object(), json{{"enabled", "false"}}, json{{"enabled", 0}}}) {
        std::ofstream(shortcut) << "[Desktop Entry]";
        EXPECT_FALSE(call("set_desktop_shortcut", bad)) << bad;
        EXPECT_TRUE(fs::exists(shortcut)) << bad;
    }
    EXPECT_FALSE(call("open_vb_audio_page"));
    EXPECT_TRUE(started_.empty()) << "a bad argument opens nothing";

    EXPECT_EQ(*call("open_vb_audio_page", {{"support", false}}), nullptr);
    EXPECT_EQ(*call("open_vb_audio_page", {{"support", true}}), nullptr);
    // The failing start is still noted by the callback, which is why the licensing page stands
    // twice in the expected list.
    start_ok_ = false;
    auto failed = call("open_vb_audio_page", {{"support", true}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "无法打开浏览器，请稍后重试");

    // The client is started whether or not it is there, and the installer ends.
    EXPECT_EQ(*call("launch_app"), nullptr);
    EXPECT_EQ(exit_code_, 0);
    const std::vector<std::string> want{"xdg-open https://cable.example/Cable/",
                                        "xdg-open https://cable.example/Services/licensing.htm",
                                        "xdg-open https://cable.example/Services/licensing.htm",
                                        (root_ / "opt" / "tessarin-translator" / "tessarin-client").string()};
    EXPECT_EQ(started_, want);
}

// Uses the process check as a probe: it runs on the install thread, measures that thread's stack
// and then fails, which ends the run.
TEST_F(SetupCommands, StartInstallRunsOnAThreadWithATwoMebibyteStack) {
    std::promise<std::size_t> stack;
    // A plain pointer to the registry that setup_ owns, so that the run sees the same one as the
    // commands.
    setup_.install.registry = setup_.registry.get();
    setup_.install.processes_running = [&](const fs::path&) -> tsr::Result<bool> {
        pthread_attr_t attr;
        std::size_t size = 0;
        // Asks for the attributes of the running thread. If that fails, size stays 0 and the
        // comparison at the end fails.
        if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
            ::pthread_attr_getstacksize(&attr, &size);
            ::pthread_attr_destroy(&attr);
        }
        stack.set_value(size);
        return std::unexpected(std::string("进程检查失败"));
    };
    std::promise<json> done;
    host_.emit = [&](std::string_view event, const json& payload) {
        // Other events are passed over. A promise takes one value only, so a second "install-done"
        // would throw.
        if (event == "install-done") done.set_value(payload);
    };
    EXPECT_EQ(*call("start_install"), nullptr);
    // The run may have ended before this line; the shared state keeps the value until the future
    // asks for it.
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The probe's own error text does not reach the page, which gets the request to close the
    // software. On failure "code" is a text, where a successful run gives the number 0.
    EXPECT_EQ(result.get(), (json{{"code", "岚音桥正在运行，请关闭软件后继续安装。"}, {"ok", false}}));
    EXPECT_EQ(stack.get_future().get(), 2u * 1024 * 1024);
}

TEST_F(SetupCommands, NamesCloseHookAndRuntimeStatus) {
    for (const char* name : {"Setup_info", "setup_info ", "setup_infos", "install", ""}) {
        // Starts as true, so that false can only come from the handler's answer.
        bool handled = true;
        (void)call(name, json::object(), &handled);
        EXPECT_FALSE(handled) << name;
    }
    auto status = call("webview_runtime_status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dump(), "{\"installedVersion\":\"160.0.0.0\",\"targetVersion\":\"154.0.0.0\",\"meetsTarget\":true}");

    using platform::WindowEventKind;
    EXPECT_FALSE(block_close_while_installing(WindowEventKind::CloseRequested));
    // The lock is shared with the close hook and does not belong to the fixture. Left set, it
    // would go on refusing close requests in tests that run later in this process.
    install_lock().store(true);
    EXPECT_TRUE(block_close_while_installing(WindowEventKind::CloseRequested));
    // The lock is held here as well; only a close request is refused, not other window events.
    EXPECT_FALSE(block_close_while_installing(WindowEventKind::Focused));
    install_lock().store(false);
    EXPECT_FALSE(block_close_while_installing(WindowEventKind::CloseRequested));
}

}  // namespace
}  // namespace tsr::setup
