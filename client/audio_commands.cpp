// The page commands of the device lists and the default devices. Enumeration
// and Core Audio calls block, so each runs on the blocking pool while its
// coroutine waits without holding a worker.
#include "client/audio.hpp"
#include "client/commands.hpp"
#include "common/task_runtime.hpp"
#include "common/text.hpp"

namespace tsr {

namespace {

// The list as JSON. The writer cannot fail: text that is not UTF-8 (a name
// the system gave broken) is written with U+FFFD.
CommandResult list_reply(const Fallible<std::vector<AudioDevice>>& list, bool output) {
    TSR_CHECK(list);
    return audio_devices_to_json(*list, output);
}

boost::asio::awaitable<CommandResult> answer_device_list(CommandCall& call, pa::Host& host, bool output) {
    auto joined = co_await call.co_blocking(output ? "播放设备枚举" : "音频设备枚举", [&host, output] {
        return output ? list_output_devices(host) : list_input_devices(host);
    });
    co_return list_reply(TSR_CO_TRY(joined), output);
}

boost::asio::awaitable<CommandResult> set_default_device(CommandCall& call, pa::Host& host, bool output,
                                                         std::string name) {
    auto joined = co_await call.co_blocking(output ? "默认播放设备设置" : "默认麦克风设置",
                                            [&host, output, &name]() -> Fallible<void> {
                                                if (trim_unicode_white_space(name).empty())
                                                    return std::unexpected(std::string(output ? "未选择播放设备" : "未选择麦克风设备"));
                                                return set_default_audio_device(host, output, name);
                                            });
    TSR_CO_TRY(TSR_CO_TRY(joined));
    co_return ordered_json(nullptr);
}

AsyncCommandHandler list_handler(pa::Host& host, bool output) {
    return [&host, output](CommandCall& call) { return answer_device_list(call, host, output); };
}

AsyncCommandHandler default_handler(pa::Host& host, bool output) {
    return [&host, output](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        auto name = call.args.get<std::string>("deviceName");
        if (!name) return fail_now(name.error());
        return set_default_device(call, host, output, std::move(*name));
    };
}

}  // namespace

void register_audio_device_commands(CommandDispatcher& dispatcher, pa::Host& host) {
    dispatcher.set_async_handler("list_audio_devices", list_handler(host, false));
    dispatcher.set_async_handler("list_output_audio_devices", list_handler(host, true));
    dispatcher.set_async_handler("set_default_input_audio_device", default_handler(host, false));
    dispatcher.set_async_handler("set_default_output_audio_device", default_handler(host, true));
}

}  // namespace tsr
