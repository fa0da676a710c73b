#include "client/vb_cable/commands.hpp"

#include "client/commands.hpp"
#include "client/settings/commands.hpp"
#include "client/vb_cable/driver_ops.hpp"
#include "client/vb_cable/repair.hpp"

namespace tsr::vb_cable {

namespace {

// The second argument is deviceId, for the one command that takes it.
using Body = std::function<Fallible<VbCableStatus>(CableSystem&, const std::string&)>;

struct StatusCommand {
    const char* name;
    const char* action;  // before "线程失败："
    Body body;
};

const std::vector<StatusCommand>& status_commands() {
    static const std::vector<StatusCommand> table{
        {"check_vb_cable", "VB-Cable 检查",
         [](CableSystem& s, const std::string&) -> Fallible<VbCableStatus> { return check_vb_cable_status(s); }},
        {"install_vb_cable", "VB-Cable 安装",
         [](CableSystem& s, const std::string&) { return install_or_continue_vb_cable(s); }},
        {"uninstall_vb_cable", "VB-CABLE 卸载",
         [](CableSystem& s, const std::string&) { return uninstall_vb_cable_official(s); }},
        {"cleanup_vb_cable", "VB-Cable 清理",
         [](CableSystem& s, const std::string&) { return confirm_vb_cable_cleanup(s); }},
        {"open_vb_cable_setup", "VB-Cable 安装工具",
         [](CableSystem& s, const std::string&) { return open_official_vb_cable_setup(s); }},
        {"set_vb_cable_default_render_endpoint", "VB-Cable 播放设备修复",
         [](CableSystem& s, const std::string& device_id) { return repair_listen_target(s, device_id); }},
    };
    return table;
}

// Coroutines of their own, so that nothing they use lives in a handler
// object that may be gone when they resume. Their parameters and the jobs
// they hand on hold only pointers: g++ 12 mishandles coroutine parameters
// that own memory.
boost::asio::awaitable<CommandResult> run_status_command(CommandCall& call, CableSystem* sys,
                                                         const SettingsSource* settings, const StatusCommand* command) {
    // The argument is read before the body starts, so a bad one changes nothing.
    std::string device_id;
    if (std::string_view(command->name) == "set_vb_cable_default_render_endpoint") {
        auto id = TSR_CO_TRY(call.args.get<std::string>("deviceId"));
        device_id = std::move(id);
    }
    const std::string* id = &device_id;
    // The inputs as they stand after the command tell whether the cable check
    // was done on the own receive endpoint.
    std::vector<AudioDevice> inputs;
    auto* seen = &inputs;
    auto done = co_await call.co_blocking(command->action, [sys, command, id, seen] {
        auto status = command->body(*sys, *id);
        if (auto listed = sys->list_inputs ? sys->list_inputs() : Fallible<std::vector<AudioDevice>>{}; listed)
            *seen = std::move(*listed);
        return status;
    });
    TSR_CO_CHECK(done);
    TSR_CO_CHECK(*done);
    TSR_CO_TRY(sync_settings_with_cable_status(*(*settings)(), **done, inputs));
    co_return vb_cable_status_to_json(**done);
}

boost::asio::awaitable<CommandResult> run_reboot_command(CommandCall& call, CableSystem* sys) {
    auto done = co_await call.co_blocking("VB-Cable 重启请求", [sys] { return reboot_for_vb_cable(*sys); });
    TSR_CO_TRY(TSR_CO_TRY(done));
    co_return ordered_json(nullptr);
}

}  // namespace

void register_vb_cable_commands(CommandDispatcher& d, CableSystem& sys, SettingsSource settings) {
    auto source = std::make_shared<const SettingsSource>(std::move(settings));
    for (const StatusCommand& c : status_commands())
        d.set_async_handler(c.name, [sys = &sys, source, command = &c](CommandCall& call) {
            return run_status_command(call, sys, source.get(), command);
        });
    d.set_async_handler("request_vb_cable_reboot", [sys = &sys](CommandCall& call) { return run_reboot_command(call, sys); });
}

}  // namespace tsr::vb_cable
