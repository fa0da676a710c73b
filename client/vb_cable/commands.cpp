#include "client/vb_cable/commands.hpp"

#include "client/commands.hpp"
#include "client/settings/commands.hpp"
#include "client/vb_cable/driver_ops.hpp"
#include "client/vb_cable/repair.hpp"

namespace tsr::vb_cable {

namespace {

using Body = std::function<Fallible<VbCableStatus>(CableSystem&, const CommandArgs&)>;

struct StatusCommand {
    const char* name;
    const char* action;  // before "线程失败："
    Body body;
};

const std::vector<StatusCommand>& status_commands() {
    static const std::vector<StatusCommand> table{
        {"check_vb_cable", "VB-Cable 检查",
         [](CableSystem& s, const CommandArgs&) -> Fallible<VbCableStatus> { return check_vb_cable_status(s); }},
        {"install_vb_cable", "VB-Cable 安装",
         [](CableSystem& s, const CommandArgs&) { return install_or_continue_vb_cable(s); }},
        {"uninstall_vb_cable", "VB-CABLE 卸载",
         [](CableSystem& s, const CommandArgs&) { return uninstall_vb_cable_official(s); }},
        {"cleanup_vb_cable", "VB-Cable 清理",
         [](CableSystem& s, const CommandArgs&) { return confirm_vb_cable_cleanup(s); }},
        {"open_vb_cable_setup", "VB-Cable 安装工具",
         [](CableSystem& s, const CommandArgs&) { return open_official_vb_cable_setup(s); }},
        {"set_vb_cable_default_render_endpoint", "VB-Cable 播放设备修复",
         [](CableSystem& s, const CommandArgs& args) -> Fallible<VbCableStatus> {
             auto id = args.get<std::string>("deviceId");
             if (!id) return std::unexpected(id.error());
             return repair_listen_target(s, *id);
         }},
    };
    return table;
}

}  // namespace

void register_vb_cable_commands(CommandDispatcher& d, CableSystem& sys, SettingsSource settings) {
    for (const StatusCommand& c : status_commands()) {
        d.set_async_handler(c.name, [&sys, settings, &c](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
            // The argument is read before the body starts, so a bad one
            // changes nothing.
            if (std::string_view(c.name) == "set_vb_cable_default_render_endpoint")
                if (auto id = call.args.get<std::string>("deviceId"); !id) co_return std::unexpected(id.error());
            CommandArgs args = call.args;
            auto done = co_await call.co_blocking(c.action, [&sys, &c, args] { return c.body(sys, args); });
            if (!done) co_return std::unexpected(done.error());
            if (!*done) co_return std::unexpected(done->error());
            auto synced = sync_settings_with_cable_status(*settings(), **done);
            if (!synced) co_return std::unexpected(synced.error());
            co_return vb_cable_status_to_json(**done);
        });
    }
    d.set_async_handler("request_vb_cable_reboot", [&sys](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        auto done = co_await call.co_blocking("VB-Cable 重启请求", [&sys] { return reboot_for_vb_cable(sys); });
        if (!done) co_return std::unexpected(done.error());
        if (!*done) co_return std::unexpected(done->error());
        co_return ordered_json(nullptr);
    });
}

}  // namespace tsr::vb_cable
