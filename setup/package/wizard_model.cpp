/*
 * Decides page by page how a visible or passive install and uninstall proceed, and calls back into
 * its owner for everything outside the window. The install model looks up folder and earlier
 * installation once, in its constructor, and then moves along a fixed page order, leaving out
 * pages that do not apply. The sections run elsewhere: the owner reports their end through
 * sections_finished(), and next() leads on from there. The uninstall model works the same way with
 * start and finished(). In both, page_ is the state that the clicks test, and Done means closed.
 */
#include "setup/package/wizard_model.hpp"

#include <system_error>

#include "setup/package/names.hpp"

namespace tsr::package {

namespace fs = std::filesystem;
using platform::RegistryRoot;
using platform::RegistryValue;
using platform::RegistryView;

namespace {

// Both directions walk this order: enter_after() looks for the next page that shows, back() for
// the last one before the current page. Language and Confirm are absent because only the
// uninstaller uses them.
constexpr PageKind kInstallOrder[] = {PageKind::Welcome, PageKind::Maintenance, PageKind::Directory,
                                      PageKind::Progress, PageKind::Finish};

}  // namespace

InstallWizardModel::InstallWizardModel(const PackageOptions& options, Deps deps)
    : options_(options), deps_(std::move(deps)) {
    install_dir_ = resolve_install_dir(options_, *deps_.registry, deps_.folders);
    // Once the window exists and before the first page.
    install_dir_ = normalize_install_dir(install_dir_, *deps_.registry, deps_.folders);
    earlier_ = detect_earlier_install(*deps_.registry);
    // maintenance_ is filled only together with earlier_, so code that has checked maintenance_,
    // or stands on the Maintenance page, may dereference earlier_.
    if (earlier_) maintenance_ = maintenance_page(*earlier_, kVersion);
    page_ = PageKind::Done;
    // Start just before the first page.
    for (PageKind p : kInstallOrder) {
        // A passive run reaches this entry first, since Welcome is not shown. Handing over to
        // enter_after(Welcome) makes it pass Maintenance, where an earlier version may be
        // uninstalled, skip Directory and stop at Progress. The uninstaller can therefore run
        // inside this constructor, so the callbacks in deps must be usable by then.
        if (p == PageKind::Maintenance && options_.passive) {
            enter_after(PageKind::Welcome);
            return;
        }
        if (shows(p)) {
            page_ = p;
            return;
        }
    }
}

// Progress is the one install page a passive run shows. Maintenance also needs an earlier
// installation to talk about.
bool InstallWizardModel::shows(PageKind p) const {
    switch (p) {
        case PageKind::Welcome:
        case PageKind::Directory:
        case PageKind::Finish: return !options_.passive;
        case PageKind::Maintenance: return maintenance_.has_value() && !options_.passive;
        case PageKind::Progress: return true;
        default: return false;
    }
}

// Opens the first page behind `from` that shows, or closes the wizard when none is left. From
// Welcome on a fresh machine it passes over Maintenance and lands on Directory; from Finish it
// ends at Done.
void InstallWizardModel::enter_after(PageKind from) {
    bool after = false;
    for (PageKind p : kInstallOrder) {
        if (p == from) {
            after = true;
            continue;
        }
        if (!after) continue;
        if (p == PageKind::Maintenance && maintenance_ && options_.passive) {
            // Decided without being shown: the second choice.
            maintenance_choice_ = 1;
            // Nobody can answer here, so the outcome is only logged: a failed, cancelled or
            // unstarted uninstall does not stop the passive run, unlike the visible page, which
            // judges the code in next().
            if (maintenance_uninstalls(*earlier_, options_.update, 1)) {
                const std::string recorded = deps_.registry->read_text(RegistryRoot::LocalMachine, kInstallKey, "");
                auto code = deps_.run_uninstaller
                                ? deps_.run_uninstaller(maintenance_uninstall_command(*earlier_, true, recorded))
                                : std::nullopt;
                add_log("uninstall: " + (code ? std::to_string(*code) : std::string("not started")));
            }
            continue;
        }
        if (shows(p)) {
            page_ = p;
            return;
        }
    }
    page_ = PageKind::Done;
}

// Maintenance and Finish keep separate choices, so the answer given on one page does not preset
// the other. On other pages the click is dropped.
void InstallWizardModel::choose(int radio) {
    if (page_ == PageKind::Maintenance) maintenance_choice_ = radio;
    if (page_ == PageKind::Finish) reboot_choice_ = radio;
}

void InstallWizardModel::set_checked(bool checked) {
    if (page_ == PageKind::Finish) launch_checked_ = checked;
}

void InstallWizardModel::set_folder(const fs::path& picked) {
    // An empty path leaves the folder as it was. A picked "/data/games" becomes
    // "/data/games/tessarin-translator".
    if (page_ == PageKind::Directory && !picked.empty()) install_dir_ = picked_install_dir(picked);
}

std::optional<std::string> InstallWizardModel::next() {
    switch (page_) {
        case PageKind::Maintenance: {
            if (maintenance_uninstalls(*earlier_, options_.update, maintenance_choice_)) {
                // Read before the uninstaller starts, because the command needs the folder and the
                // check afterwards must look in the same place even if the uninstaller has removed
                // the value.
                const std::string recorded = deps_.registry->read_text(RegistryRoot::LocalMachine, kInstallKey, "");
                if (deps_.hide_window) deps_.hide_window();
                auto code = deps_.run_uninstaller
                                ? deps_.run_uninstaller(maintenance_uninstall_command(*earlier_, options_.passive, recorded))
                                : std::nullopt;
                if (deps_.show_window) deps_.show_window();
                std::error_code ec;
                // The exit code alone does not settle the outcome, so the verdict also learns
                // whether the client file is still there. An empty record counts as gone, and the
                // error_code overload keeps a file system error from throwing.
                const bool still = !recorded.empty() && fs::exists(fs::path(recorded) / kClientFile, ec);
                switch (judge_maintenance_uninstall(*earlier_, code, still)) {
                    case UninstallVerdict::NextPage: break;
                    // Staying without a message means the user cancelled; the text in the next
                    // case is for an uninstall that failed or could not be started.
                    case UninstallVerdict::StayCancelled: return std::nullopt;
                    case UninstallVerdict::StayFailed: return std::string(text::kCannotUninstall);
                }
            }
            enter_after(page_);
            return std::nullopt;
        }
        case PageKind::Progress:
            // An aborted run has no Finish page: the button closes the wizard and exit_code_ keeps
            // the value from the sections.
            if (aborted_) {
                page_ = PageKind::Done;
                return std::nullopt;
            }
            enter_after(page_);
            return std::nullopt;
        case PageKind::Finish:
            // When a restart is due the page shows radios instead of the check box, so
            // launch_checked_ is not looked at, even though it starts out true. Choice 0 restarts,
            // choice 1 just closes.
            if (reboot_required_) {
                if (reboot_choice_ == 0 && deps_.reboot) deps_.reboot();
            } else if (launch_checked_ && deps_.launch_client) {
                deps_.launch_client();
            }
            page_ = PageKind::Done;
            return std::nullopt;
        case PageKind::Done: return std::nullopt;
        default: enter_after(page_); return std::nullopt;
    }
}

// Keeps the last shown page met before the current one: from Directory that is Maintenance if
// there is an earlier installation, otherwise Welcome. Progress and Finish have no way back, as
// the sections have started by then.
void InstallWizardModel::back() {
    if (page_ != PageKind::Maintenance && page_ != PageKind::Directory) return;
    PageKind before = PageKind::Done;
    for (PageKind p : kInstallOrder) {
        if (p == page_) break;
        if (shows(p)) before = p;
    }
    if (before != PageKind::Done) page_ = before;
}

// Must be called once the sections end, because until then the Progress page offers no "next" and
// cancel() is ignored. The language value is written only when the run was not aborted. A passive
// run closes here without waiting for a click; a visible one stays on Progress until next().
void InstallWizardModel::sections_finished(const SectionResult& result) {
    sections_done_ = true;
    aborted_ = result.ended();
    reboot_required_ = result.reboot_required;
    exit_code_ = result.exit_code;
    if (!aborted_)
        (void)deps_.registry->set_value(RegistryRoot::CurrentUser, RegistryView::View64, kInstallKey, kLanguageValue,
                                        RegistryValue::string(std::string(kLanguageId)));
    if (options_.passive) page_ = PageKind::Done;
}

void InstallWizardModel::cancel() {
    if (page_ == PageKind::Progress && !sections_done_) return;  // the sections cannot be stopped halfway
    // Leaving before the sections ran counts as a failure. On Progress and Finish the sections
    // have already set the exit code, and closing the window there must not overwrite it.
    if (page_ != PageKind::Progress && page_ != PageKind::Finish) exit_code_ = kExitFailed;
    page_ = PageKind::Done;
}

PageView InstallWizardModel::view() const {
    PageView v;
    switch (page_) {
        case PageKind::Welcome:
            v.picture = true;
            v.title = "欢迎安装岚音桥";
            v.body =
                "岚音桥帮你在游戏里听懂外服队友，也把你的话翻译给他们。\n\n"
                "安装通常不到一分钟；完成后登录账号，跟着「使用帮助」做一次声音设置即可开始。\n\n"
                "点击「下一步」继续。";
            break;
        case PageKind::Maintenance:
            v.header = maintenance_->header;
            v.subheader = maintenance_->subheader;
            v.body = maintenance_->text;
            v.radios = {maintenance_->first_choice, maintenance_->second_choice};
            v.selected = maintenance_choice_;
            v.focus = platform::WizardFocus::FirstRadio;
            v.back_enabled = shows(PageKind::Welcome);
            break;
        case PageKind::Directory:
            v.header = "选择安装位置";
            v.subheader = "选择 岚音桥 的安装文件夹。";
            v.body = "安装程序将把 岚音桥 安装到下面的文件夹。要安装到其他文件夹，点击「浏览」选择。点击「安装」开始安装。";
            v.folder = true;
            v.folder_text = install_dir_.string();
            v.next_label = "安装(&I)";
            v.back_enabled = shows(PageKind::Welcome) || shows(PageKind::Maintenance);
            break;
        case PageKind::Progress:
            v.header = !sections_done_ ? "正在安装" : aborted_ ? "安装中止" : "安装完成";
            v.subheader = !sections_done_ ? "岚音桥 正在安装，请稍候。"
                          : aborted_      ? "安装程序未能完成安装。"
                                          : "岚音桥已经准备好了。";
            v.log = true;
            // The bar jumps to full only on success; after an abort it stays where the last
            // set_progress() left it.
            v.progress = sections_done_ && !aborted_ ? 1.0 : progress_;
            if (sections_done_) v.status = aborted_ ? "安装中止" : "已完成";
            // After an abort there is no further page: the button closes.
            if (sections_done_ && aborted_) v.next_label = "关闭(&L)";
            v.next_enabled = sections_done_;
            v.cancel_enabled = false;
            break;
        case PageKind::Finish:
            v.picture = true;
            v.title = "安装完成";
            v.next_label = "完成(&F)";
            v.cancel_enabled = false;
            if (reboot_required_) {
                v.body = "必须重新启动本机才能完成 岚音桥 的安装。是否立即重新启动？";
                v.radios = {"是，立即重新启动(&Y)", "否，我会在之后重新启动(&N)"};
                v.selected = reboot_choice_;
                v.focus = platform::WizardFocus::FirstRadio;
            } else {
                v.body = "岚音桥已安装到你的电脑。\n\n关闭窗口时可以选择最小化到任务栏，翻译会在后台继续。";
                v.check_label = "立即启动岚音桥";
                v.checked = launch_checked_;
                v.focus = platform::WizardFocus::Check;
            }
            break;
        default: break;
    }
    return v;
}

// ---- the uninstaller --------------------------------------------------------

UninstallWizardModel::UninstallWizardModel(const UninstallOptions& options, bool language_set, Deps deps)
    : options_(options), deps_(std::move(deps)) {
    // The language page comes first even in a passive run when no language is recorded; only with
    // one recorded does a passive run start directly on Progress.
    if (!language_set)
        page_ = PageKind::Language;
    else if (!options_.passive)
        page_ = PageKind::Confirm;
    else
        page_ = PageKind::Progress;
}

void UninstallWizardModel::next() {
    switch (page_) {
        case PageKind::Language:
            if (!options_.passive) {
                page_ = PageKind::Confirm;
                return;
            }
            // A passive run skips the confirmation, so choosing the language starts the steps at
            // once. remove_data_ is still false unless set_checked() was called, and the user's
            // data is then not asked to be removed.
            [[fallthrough]];
        case PageKind::Confirm:
            page_ = PageKind::Progress;
            if (deps_.start) deps_.start(remove_data_);
            return;
        case PageKind::Progress:
        case PageKind::Finish: page_ = PageKind::Done; return;
        default: return;
    }
}

// Does something only when the wizard opened on Progress. On Language or Confirm the steps wait
// for next(), so the owner can call this after every construction without starting them too early.
void UninstallWizardModel::begin() {
    if (page_ == PageKind::Progress && deps_.start) deps_.start(remove_data_);
}

void UninstallWizardModel::back() {}

// Once the steps have started, cancelling is ignored: only Language and Confirm can be left this
// way, with the failure code.
void UninstallWizardModel::cancel() {
    if (page_ == PageKind::Language || page_ == PageKind::Confirm) {
        exit_code_ = kExitFailed;
        page_ = PageKind::Done;
    }
}

// Passive and update runs close whatever the code is, so the caller learns of a failure from
// exit_code(). Otherwise 0 leads to Finish, while any other code stays on Progress, where view()
// now shows the abort and next() closes.
void UninstallWizardModel::finished(int exit_code) {
    exit_code_ = exit_code;
    steps_done_ = true;
    if (options_.passive || options_.update)
        page_ = PageKind::Done;
    else if (exit_code == 0)
        page_ = PageKind::Finish;
    else
        log_.push_back("卸载中止");
}

PageView UninstallWizardModel::view() const {
    PageView v;
    switch (page_) {
        case PageKind::Language:
            v.header = "Installer Language";
            v.body = "Please select a language.";
            v.radios = {"中文(简体)"};
            v.next_label = "确定";
            break;
        case PageKind::Confirm:
            v.header = "卸载 岚音桥";
            v.subheader = "从本机卸载 岚音桥 。";
            v.body = "岚音桥 将从你的电脑卸载。点击「卸载」开始卸载。";
            v.check_label = "删除应用程序数据";
            v.checked = remove_data_;
            v.next_label = "卸载(&U)";
            break;
        case PageKind::Progress:
            v.header = !steps_done_ ? "正在卸载" : exit_code_ != 0 ? "卸载中止" : "卸载完成";
            v.subheader = !steps_done_        ? "岚音桥 正在卸载，请稍候。"
                          : exit_code_ != 0 ? "卸载程序未能完成卸载。"
                                            : "卸载程序成功完成卸载。";
            v.log = true;
            v.progress = steps_done_ && exit_code_ == 0 ? 1.0 : progress_;
            if (steps_done_) v.status = exit_code_ != 0 ? "卸载中止" : "已完成";
            if (steps_done_ && exit_code_ != 0) v.next_label = "关闭(&L)";
            // "Next" is locked while the steps run. next() itself would close from Progress at any
            // time, so this flag is what holds the user on the page.
            v.next_enabled = steps_done_;
            v.cancel_enabled = false;
            break;
        case PageKind::Finish:
            v.picture = true;
            v.header = "卸载完成";
            v.subheader = "卸载程序成功完成卸载。";
            v.title = "岚音桥 卸载已完成";
            v.body = "岚音桥 已从你的电脑卸载。\n\n点击「完成」关闭此向导。";
            v.next_label = "完成(&F)";
            v.cancel_enabled = false;
            break;
        default: break;
    }
    return v;
}

}  // namespace tsr::package
