#pragma once
// The pages of a visible run as data: which page shows, what it says, what
// the user picked, and where "next" leads. The GTK windows draw this and feed
// the clicks back; tests drive it without a display.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "setup/package/install.hpp"
#include "setup/package/maintenance.hpp"
#include "setup/package/options.hpp"
#include "platform/wizard_window.hpp"

namespace tsr::package {

enum class PageKind { Language, Welcome, Maintenance, Directory, Progress, Finish, Confirm, Done };

using PageView = platform::WizardPageView;

inline constexpr std::string_view kInstallTitle = "岚音桥 3.7.0 安装";
inline constexpr std::string_view kUninstallTitle = "岚音桥 3.7.0 卸载";

class InstallWizardModel {
  public:
    struct Deps {
        platform::Registry* registry = nullptr;
        Folders folders;
        // Runs an earlier installation's uninstaller and waits; nullopt when it
        // could not be run.
        std::function<std::optional<int>(const std::vector<std::string>& command)> run_uninstaller;
        std::function<void()> hide_window;
        std::function<void()> show_window;
        std::function<void()> launch_client;  // as the desktop user
        std::function<void()> reboot;
    };

    InstallWizardModel(const PackageOptions& options, Deps deps);

    PageKind page() const { return page_; }
    PageView view() const;
    const std::filesystem::path& install_dir() const { return install_dir_; }
    bool msi_found() const { return earlier_ && earlier_->msi; }

    void choose(int radio);
    void set_checked(bool checked);
    void set_folder(const std::filesystem::path& picked);  // "tessarin-translator" appended as the page does

    // Leaves the page forward; a message to show when the page stays.
    std::optional<std::string> next();
    void back();
    // The progress page's sections are over.
    void sections_finished(const SectionResult& result);
    void cancel();

    bool closed() const { return page_ == PageKind::Done; }
    int exit_code() const { return exit_code_; }
    const std::vector<std::string>& log() const { return log_; }
    void add_log(std::string line) { log_.push_back(std::move(line)); }
    void set_progress(double fraction) { progress_ = fraction; }

  private:
    void enter_after(PageKind from);
    bool shows(PageKind p) const;

    PackageOptions options_;
    Deps deps_;
    PageKind page_ = PageKind::Welcome;
    std::filesystem::path install_dir_;
    std::optional<EarlierInstall> earlier_;
    std::optional<MaintenancePage> maintenance_;
    int maintenance_choice_ = 0;
    bool launch_checked_ = true;
    int reboot_choice_ = 0;
    bool sections_done_ = false;
    bool aborted_ = false;
    bool reboot_required_ = false;
    int exit_code_ = 0;
    std::vector<std::string> log_;
    double progress_ = 0;
};

class UninstallWizardModel {
  public:
    struct Deps {
        std::function<void(bool remove_data)> start;  // begins the steps; finished() follows
    };
    // `language_set`: the user's "Installer Language" is recorded.
    UninstallWizardModel(const UninstallOptions& options, bool language_set, Deps deps);

    PageKind page() const { return page_; }
    PageView view() const;
    // A passive run starts on the progress page: the steps begin at once.
    void begin();
    void set_checked(bool checked) { remove_data_ = checked; }
    void next();
    void back();
    void cancel();
    void finished(int exit_code);
    bool closed() const { return page_ == PageKind::Done; }
    int exit_code() const { return exit_code_; }
    bool remove_data() const { return remove_data_; }
    const std::vector<std::string>& log() const { return log_; }
    void add_log(std::string line) { log_.push_back(std::move(line)); }
    void set_progress(double fraction) { progress_ = fraction; }

  private:
    UninstallOptions options_;
    Deps deps_;
    PageKind page_;
    bool remove_data_ = false;
    bool steps_done_ = false;
    int exit_code_ = 0;
    std::vector<std::string> log_;
    double progress_ = 0;
};

}  // namespace tsr::package
