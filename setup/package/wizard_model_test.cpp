/*
 * Drives both wizard models without a display, feeding them clicks and results and comparing
 * pages, texts, exit codes and the callbacks they make. Wizard supplies a fake registry and counts
 * launches, restarts and uninstaller commands. walk() and walk_to() press "next" for the tests,
 * with walk() also playing the part of the sections when it reaches Progress. Anything a test
 * wants the model to find must be in the registry before open(), since the constructor reads it.
 */
#include "setup/package/wizard_model.hpp"

#include <gtest/gtest.h>

#include "setup/package/names.hpp"

namespace tsr::package {
namespace {

using platform::RegistryRoot;
using platform::RegistryValue;
using platform::RegistryView;

// The model gets a pointer to this registry and callbacks that capture `this`, so a Wizard must
// stay in place and outlive the models it opened. hide_window and show_window stay empty, which
// the model allows.
struct Wizard {
    platform::FakeRegistry registry;
    std::vector<std::vector<std::string>> uninstalls;
    // What the pretended uninstaller returns; nullopt stands for one that could not be started.
    std::optional<int> uninstall_code = 0;
    int launches = 0;
    int reboots = 0;

    std::unique_ptr<InstallWizardModel> open(PackageOptions options) {
        InstallWizardModel::Deps deps;
        deps.registry = &registry;
        deps.folders.program_files = "/opt";
        deps.folders.program_data = "/var/lib";
        deps.run_uninstaller = [this](const std::vector<std::string>& cmd) {
            uninstalls.push_back(cmd);
            return uninstall_code;
        };
        deps.launch_client = [this] { ++launches; };
        deps.reboot = [this] { ++reboots; };
        return std::make_unique<InstallWizardModel>(options, std::move(deps));
    }
    // The folder does not exist on disk, so after an uninstall the model's check for a remaining
    // client file finds nothing and the verdict depends on uninstall_code.
    void folder_value_left() {
        (void)registry.set_value(RegistryRoot::LocalMachine, RegistryView::View64, kInstallKey, "",
                                 RegistryValue::string("/nonexistent/t"));
    }
    void installed(const char* version) {
        folder_value_left();
        (void)registry.set_value(RegistryRoot::LocalMachine, RegistryView::View64, kUninstallKey, "UninstallString",
                                 RegistryValue::string("\"/nonexistent/t/uninstall\""));
        (void)registry.set_value(RegistryRoot::LocalMachine, RegistryView::View64, kUninstallKey, "DisplayVersion",
                                 RegistryValue::string(version));
    }
};

// Records each page before leaving it. In a passive run sections_finished() already closes the
// model, which is why closed() is asked again before next(). The limit of 10 steps turns a wizard
// that never closes into a failed comparison instead of a hang.
std::vector<PageKind> walk(InstallWizardModel& m, SectionResult result = {}) {
    std::vector<PageKind> pages;
    for (int i = 0; i < 10 && !m.closed(); ++i) {
        pages.push_back(m.page());
        if (m.page() == PageKind::Progress) m.sections_finished(result);
        if (!m.closed()) m.next();
    }
    return pages;
}

// Returns false if the wizard closed or 10 steps passed without reaching the page. It does not
// report the end of the sections, so it suits pages before Progress.
bool walk_to(InstallWizardModel& m, PageKind page) {
    for (int i = 0; i < 10 && !m.closed() && m.page() != page; ++i) m.next();
    return m.page() == page;
}

TEST(InstallWizard, PageSequences) {
    using P = PageKind;
    struct Case {
        const char* name;
        bool passive;
        const char* installed;  // "" for the folder value an uninstall kept, without an uninstall entry
        std::vector<PageKind> pages;
    };
    // A folder value alone does not count as an installation, hence no Maintenance in that row.
    // Both passive rows show just Progress, with or without an earlier version.
    const Case cases[] = {
        {"fresh", false, nullptr, {P::Welcome, P::Directory, P::Progress, P::Finish}},
        {"installed", false, "3.7.0", {P::Welcome, P::Maintenance, P::Directory, P::Progress, P::Finish}},
        {"uninstalled, user data kept", false, "", {P::Welcome, P::Directory, P::Progress, P::Finish}},
        {"installed without a version", false, "-", {P::Welcome, P::Maintenance, P::Directory, P::Progress, P::Finish}},
        {"passive", true, nullptr, {P::Progress}},
        {"passive over an installation", true, "3.6.0", {P::Progress}},
    };
    for (const auto& c : cases) {
        Wizard w;
        // nullptr leaves the registry empty, "" writes the folder value only, and "-" writes an
        // uninstall entry whose version is empty.
        if (c.installed && std::string_view(c.installed).empty()) w.folder_value_left();
        else if (c.installed) w.installed(std::string_view(c.installed) == "-" ? "" : c.installed);
        PackageOptions o;
        o.passive = c.passive;
        auto m = w.open(o);
        EXPECT_EQ(walk(*m), c.pages) << c.name;
        EXPECT_EQ(m->exit_code(), 0);
        // The language is recorded in passive runs as well, because sections_finished() writes it
        // before it closes the wizard.
        EXPECT_EQ(w.registry.read_text(RegistryRoot::CurrentUser, kInstallKey, kLanguageValue), "2052") << c.name;
    }
}

// An entry whose version is empty, or not there at all, is an installation
// of unknown version: the newer-package page, and its first choice removes it.
TEST(InstallWizard, UnknownVersionGetsTheNewerPackagePage) {
    // Runs once with an empty DisplayVersion and once with the value deleted; both must lead to
    // the same page.
    for (bool value_there : {true, false}) {
        Wizard w;
        w.installed("");
        if (!value_there) {
            ASSERT_TRUE(w.registry.delete_value(RegistryRoot::LocalMachine, RegistryView::View64, kUninstallKey,
                                                "DisplayVersion"));
        }
        auto m = w.open({});
        ASSERT_TRUE(walk_to(*m, PageKind::Maintenance)) << value_there;
        const auto v = m->view();
        EXPECT_EQ(v.body, "系统中已存在版本为 未知 的 岚音桥。推荐先卸载当前版本后再进行安装。选择你想要执行的操作后点击下一步以继续。");
        EXPECT_EQ(v.radios, (std::vector<std::string>{"安装前卸载", "请勿卸载"}));
        EXPECT_EQ(v.header, "已安装");
        EXPECT_EQ(v.subheader, "选择你想要安装 岚音桥 的方式。");
        EXPECT_EQ(m->next(), std::nullopt);
        EXPECT_EQ(m->page(), PageKind::Directory);
        // No radio was clicked, so this is the default choice 0. For the same version it is choice
        // 1 that uninstalls, as the outcomes test below shows.
        EXPECT_EQ(w.uninstalls.size(), 1u) << "安装前卸载 is the first choice";
    }
}

TEST(InstallWizard, PassiveSameVersionUninstallsFirst) {
    Wizard w;
    w.installed("3.7.0");
    PackageOptions o;
    o.passive = true;
    auto m = w.open(o);
    // No next() has been called: the uninstaller ran while the model was being constructed.
    ASSERT_EQ(w.uninstalls.size(), 1u);
    // The quotes around the registered UninstallString are gone, "/P" passes the passive mode on,
    // and the last argument names the recorded folder.
    EXPECT_EQ(w.uninstalls[0], (std::vector<std::string>{"/nonexistent/t/uninstall", "/P", "_?=/nonexistent/t"}));

    Wizard older;
    older.installed("3.6.0");
    older.open(o);
    EXPECT_TRUE(older.uninstalls.empty()) << "another version is left in place";
}

TEST(InstallWizard, MaintenanceLeavingOutcomes) {
    struct Case {
        const char* name;
        bool update;
        int choice;
        std::optional<int> code;
        bool uninstall_runs;
        PageKind after;
        std::optional<std::string> message;
    };
    // The installed version equals the package's, so choice 0 keeps it and choice 1 uninstalls.
    // Exit code 1 is read as a cancel and stays silently; 2 and "not started" stay with a message.
    // In update mode the same choice 1 moves on without running anything.
    const Case cases[] = {
        {"keep", false, 0, 0, false, PageKind::Directory, std::nullopt},
        {"uninstalled", false, 1, 0, true, PageKind::Directory, std::nullopt},
        {"cancelled", false, 1, 1, true, PageKind::Maintenance, std::nullopt},
        {"failed", false, 1, 2, true, PageKind::Maintenance, "无法卸载！"},
        {"not started", false, 1, std::nullopt, true, PageKind::Maintenance, "无法卸载！"},
        {"update mode never uninstalls", true, 1, 0, false, PageKind::Directory, std::nullopt},
    };
    for (const auto& c : cases) {
        Wizard w;
        w.installed("3.7.0");
        w.uninstall_code = c.code;
        PackageOptions o;
        o.update = c.update;
        auto m = w.open(o);
        m->next();
        ASSERT_EQ(m->page(), PageKind::Maintenance) << c.name;
        m->choose(c.choice);
        EXPECT_EQ(m->next(), c.message) << c.name;
        EXPECT_EQ(m->page(), c.after) << c.name;
        EXPECT_EQ(!w.uninstalls.empty(), c.uninstall_runs) << c.name;
        // back() is only tried where the page was left, and must return to Maintenance with the
        // radio still set.
        if (c.after == PageKind::Directory) {
            m->back();
            EXPECT_EQ(m->view().selected, c.choice) << "the choice is remembered";
        }
    }
}

TEST(InstallWizard, FinishPageLaunchesOrRestarts) {
    struct Case {
        bool reboot;
        int choice;
        bool checked;
        int launches;
        int reboots;
    };
    // Each row gives reboot, choice, checked, then the expected launches and restarts. In the last
    // two rows the box is ticked but nothing is launched: a due restart takes the place of the
    // launch, and choice 1 declines the restart.
    const Case cases[] = {{false, 0, true, 1, 0}, {false, 0, false, 0, 0}, {true, 0, true, 0, 1}, {true, 1, true, 0, 0}};
    for (const auto& c : cases) {
        Wizard w;
        auto m = w.open({});
        m->next();
        m->set_folder("/data/games");
        EXPECT_EQ(m->install_dir(), std::filesystem::path("/data/games/tessarin-translator"));
        m->next();
        ASSERT_EQ(m->page(), PageKind::Progress);
        m->sections_finished({0, c.reboot});
        m->next();
        ASSERT_EQ(m->page(), PageKind::Finish);
        // The radios exist only for the restart question; the launch variant has a check box
        // instead.
        EXPECT_EQ(m->view().radios.size(), c.reboot ? 2u : 0u);
        m->choose(c.choice);
        m->set_checked(c.checked);
        m->next();
        EXPECT_TRUE(m->closed());
        EXPECT_EQ(w.launches, c.launches);
        EXPECT_EQ(w.reboots, c.reboots);
    }
}

TEST(InstallWizard, AbortAndCancel) {
    Wizard w;
    auto m = w.open({});
    m->next();
    m->next();
    m->cancel();
    // Two steps on a machine without an earlier installation lead from Welcome over Directory to
    // Progress, where the cancel has to be ignored.
    EXPECT_FALSE(m->closed()) << "the sections cannot be left halfway";
    m->sections_finished({kExitAborted, false});
    EXPECT_EQ(m->view().header, "安装中止");
    m->next();
    EXPECT_TRUE(m->closed());
    EXPECT_EQ(m->exit_code(), kExitAborted);
    // An aborted run must not record the language, so the uninstaller would not take it for a
    // finished visible install.
    EXPECT_TRUE(w.registry.read_text(RegistryRoot::CurrentUser, kInstallKey, kLanguageValue).empty());

    Wizard c;
    auto cancelled = c.open({});
    cancelled->cancel();
    // Cancelling on Welcome, before any section ran, gives the failure code rather than the
    // initial 0.
    EXPECT_EQ(cancelled->exit_code(), kExitFailed);
}

TEST(UninstallWizard, PagesAndTheDataBox) {
    struct Case {
        const char* name;
        bool language_set;
        bool passive;
        std::vector<PageKind> pages;
    };
    using P = PageKind;
    const Case cases[] = {
        {"after a visible install", true, false, {P::Confirm, P::Progress, P::Finish}},
        {"after a silent install", false, false, {P::Language, P::Confirm, P::Progress, P::Finish}},
        {"passive", true, true, {P::Progress}},
    };
    for (const auto& c : cases) {
        std::optional<bool> started_with;
        UninstallOptions o;
        o.passive = c.passive;
        UninstallWizardModel m(o, c.language_set, {[&](bool data) { started_with = data; }});
        // Called for each row, but it may start the steps only in the passive one, which opens on
        // Progress.
        m.begin();
        std::vector<PageKind> pages;
        for (int i = 0; i < 6 && !m.closed(); ++i) {
            pages.push_back(m.page());
            if (m.page() == P::Confirm) {
                EXPECT_EQ(m.view().check_label, "删除应用程序数据");
                EXPECT_FALSE(m.view().checked) << "unchecked at start";
                m.set_checked(true);
            }
            if (m.page() == P::Progress) {
                // The steps must have been started by the time Progress shows, whether by begin()
                // or by next() from Confirm.
                ASSERT_TRUE(started_with) << c.name;
                m.finished(0);
                // finished(0) has already moved to Finish or closed, so a next() here would skip
                // recording the Finish page.
                continue;
            }
            m.next();
        }
        EXPECT_EQ(pages, c.pages) << c.name;
        // The visible rows ticked the box on Confirm, so start received true; the passive row
        // never saw the box and received false.
        EXPECT_EQ(started_with, !c.passive) << c.name;
    }
    // Stopped at the running-program question: the page says so, and stays.
    UninstallWizardModel aborted({}, true, {[](bool) {}});
    // With the language recorded the wizard opens on Confirm, so one step is enough to reach
    // Progress.
    aborted.next();
    ASSERT_EQ(aborted.page(), P::Progress);
    EXPECT_EQ(aborted.view().header, "正在卸载");
    EXPECT_EQ(aborted.view().subheader, "岚音桥 正在卸载，请稍候。");
    EXPECT_FALSE(aborted.view().next_enabled);
    aborted.finished(kExitAborted);
    EXPECT_EQ(aborted.page(), P::Progress);
    EXPECT_EQ(aborted.view().header, "卸载中止");
    EXPECT_EQ(aborted.view().subheader, "卸载程序未能完成卸载。");
    EXPECT_TRUE(aborted.view().next_enabled);
    aborted.next();
    EXPECT_TRUE(aborted.closed());
    EXPECT_EQ(aborted.exit_code(), kExitAborted);

    // Opens on Language because none is recorded; cancelling there must close without calling
    // start.
    UninstallWizardModel cancelled({}, false, {[](bool) { FAIL() << "nothing may start"; }});
    cancelled.cancel();
    EXPECT_TRUE(cancelled.closed());
    EXPECT_EQ(cancelled.exit_code(), kExitFailed);
}

}  // namespace
}  // namespace tsr::package
