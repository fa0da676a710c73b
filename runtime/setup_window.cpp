/*
 * Shows the setup window and carries out what its model decides. Window events go to
 * SetupWindowModel, which answers with an Ask; act() performs it and redraws from the model's
 * view. The installation is the host program run as a child whose output goes to a file, and the
 * periodic tick feeds that file back to the model. run_setup_window loads the setup description
 * first and returns 1 if that or the window fails.
 */
#include "runtime/setup_window.hpp"

#include <fstream>
#include <sstream>

#include "platform/brand_window.hpp"
#include "platform/process.hpp"
#include "runtime/repair_window.hpp"
#include "runtime/runtime_tool.hpp"
#include "runtime/setup_window_model.hpp"

namespace tsr {

namespace fs = std::filesystem;

namespace {

class SetupWindow {
  public:
    // Keeps a reference to the options, so they must outlive the window.
    SetupWindow(const SetupWindowOptions& o, SetupInfoFile info) : o_(o), model_(std::move(info), o.update_args) {}

    int run() {
        platform::BrandWindow::Handlers h;
        h.shown = [this] {
            act(model_.shown());
            // In update mode the installation starts by itself, through the same path as a click
            // on "install".
            if (model_.update_mode()) act(model_.press_install());
        };
        h.activated = [this] { act(model_.activated()); };
        h.tick = [this] {
            // The child's end is noted before the file is read, so every line
            // it wrote counts before the window concludes there is no result.
            bool ended = true;
            // With no child started, ended stays true. A failing try_wait also counts as ended, so
            // the model is not left waiting for a child that cannot be queried.
            if (child_) {
                auto st = child_->try_wait();
                ended = !st || st->has_value();
            }
            act(model_.tick(ended, read_tool_file(o_.directory / kInstallEventsFile)));
        };
        h.clicked = [this](const std::string& id) {
            if (id == "install") act(model_.press_install());
            else if (id == "repair") act(model_.press_repair());
            else if (id == "change") {
                auto parent = fs::path(model_.view().folder).parent_path().string();
                model_.folder_picked(window_->pick_folder("选择岚音桥的安装位置", parent));
                // Picking a folder yields no Ask, so act() does not redraw and it has to be done
                // here.
                show();
            }
        };
        h.close_requested = [this] { return model_.close_allowed(); };
        window_ = platform::open_brand_window("岚音桥安装程序 · v" + version_, (o_.directory / kRuntimeIconFile).string(),
                                              300, h);
        if (!window_) return 1;
        show();
        window_->run();
        window_.reset();
        return 0;
    }

    std::string version_;

  private:
    void show() {
        // The handlers exist before window_ is assigned; until then there is nothing to draw on.
        if (window_) window_->show(setup_brand_view(model_.view()));
    }

    // Some steps yield a follow-up Ask, which is handled by calling act() again. Those branches
    // return at once because the inner call has already redrawn; the others break and reach show()
    // at the end.
    void act(SetupWindowModel::Ask ask) {
        using Ask = SetupWindowModel::Ask;
        switch (ask) {
            case Ask::Nothing:
                break;
            case Ask::RefreshRuntime:
                model_.runtime_status(host_meets_target(o_.host));
                break;
            case Ask::ConfirmClose:
                // On cancel the model is told nothing and no further step follows.
                if (window_->ask_ok_cancel("岚音桥", "安装前需要关闭岚音桥，正在进行的翻译会停止。是否继续？"))
                    act(model_.confirmed(true));
                return;
            case Ask::RunCloseClient: {
                platform::SpawnOptions s;
                s.argv = {o_.host.string(), "--native-close-running"};
                auto c = platform::spawn(s);
                // Blocks until the host has finished. A failed spawn, a failed wait and a non-zero
                // exit all reach the model as 1.
                auto st = c ? c->wait() : platform::SysResult<platform::ExitStatus>(std::unexpected(c.error()));
                act(model_.close_result(st && st->success() ? 0 : 1));
                return;
            }
            case Ask::StartInstall: {
                platform::SpawnOptions s;
                s.argv = {o_.host.string()};
                for (auto& a : model_.install_arguments()) s.argv.push_back(a);
                // This is the file that tick reads, so the child's standard output is the progress
                // channel.
                s.out = platform::Stdio::to_file(o_.directory / kInstallEventsFile);
                auto c = platform::spawn(s);
                // The child is kept so that tick can ask for its end. If the spawn failed, the
                // model learns it from the false passed below.
                if (c) child_.emplace(std::move(*c));
                model_.install_started(c.has_value());
                break;
            }
            case Ask::StartRepair:
                (void)platform::launch_detached({o_.host.string(), "--repair-webview2"});
                break;
            // Returns without a redraw, since the window is going away.
            case Ask::Close:
                window_->close();
                return;
        }
        show();
    }

    const SetupWindowOptions& o_;
    SetupWindowModel model_;
    std::unique_ptr<platform::BrandWindow> window_;
    std::optional<platform::Child> child_;
};

}  // namespace

int run_setup_window(const SetupWindowOptions& o) {
    auto text = read_tool_file(o.directory / kSetupJsonFile);
    if (!text) return 1;
    auto info = parse_setup_json(*text);
    if (!info) return 1;
    // info is copied into the window, so its version can still be read on the next line. It must
    // be set before run(), which puts it into the title.
    SetupWindow w(o, *info);
    w.version_ = info->version;
    return w.run();
}

}  // namespace tsr
