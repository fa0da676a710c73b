#include "client/audio.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "client/commands.hpp"
#include "client/test_audio_world.hpp"
#include "common/task_runtime.hpp"

namespace tsr {
namespace {

using namespace testing;
using pa::FakeAudio;
using pa::Flow;

// Keeps the order of the list, so one comparison covers names, order and count.
std::vector<std::string> names(const std::vector<AudioDevice>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds) out.push_back(d.name);
    return out;
}

TEST(DeviceLists, RecordsJoinTheDeviceLayerWithIdentity) {
    FakeAudio f;
    standard_world(f);
    // This format comes back in the JSON below as channels 1 and rate 44100.
    f.find("mic")->format = {44100, 1, pa::SampleFormat::I16};
    // Two faults on one endpoint: the failed format leaves channels and rate at zero, the failed
    // id leaves the endpoint id empty and fills identity_error. The device keeps its place in the
    // list all the same.
    f.find("send-out")->format_error = pa::make_error(pa::kFail, "no format");
    f.find("send-out")->id_error = pa::make_error(pa::kFail, "no id");
    // The unreadable name is replaced by a placeholder, yet the role is still found as "receive",
    // so the role does not depend on the name.
    f.find("recv-out")->name_error = pa::make_error(pa::kFail, "no name");

    auto inputs = list_input_devices(f).value();
    EXPECT_EQ(names(inputs), (std::vector<std::string>{"Microphone", "CABLE Output", "Tessarin Send Output", "(未知设备)"}));
    EXPECT_EQ(audio_device_to_json(inputs[0], false).dump(),
              R"({"index":0,"name":"Microphone","hostApi":"Wasapi","channels":1,"rate":44100,"isVbCable":false,)"
              R"("audioRole":null,"endpointId":"wasapi:mic","identityError":null})");
    EXPECT_TRUE(inputs[1].is_vb_cable);
    EXPECT_EQ(inputs[2].channels + inputs[2].rate, 0u);
    EXPECT_EQ(inputs[2].endpoint_id, "");
    // The message joins a fixed prefix, the planted text and the error code in hexadecimal.
    EXPECT_EQ(inputs[2].identity_error, "音频设备 ID 读取失败：no id (0x80004005)");
    EXPECT_EQ(inputs[3].audio_role, "receive");
    // The index is the position in the returned list, counted from zero.
    EXPECT_EQ(inputs[3].index, 3u);

    auto outputs = list_output_devices(f).value();
    ASSERT_EQ(outputs.size(), 6u);
    // Passing true adds isDefault; the input record above was written with false and has no such
    // key.
    EXPECT_EQ(audio_device_to_json(outputs[0], true).dump(),
              R"({"index":0,"name":"Speakers","hostApi":"Wasapi","channels":2,"rate":48000,"isDefault":true,)"
              R"("isVbCable":false,"audioRole":null,"endpointId":"wasapi:speakers","identityError":null})");
    EXPECT_FALSE(outputs[1].is_default);
    EXPECT_EQ(outputs[4].audio_role, "send");
}

TEST(DeviceLists, FailuresStayPerDeviceOrNameTheList) {
    FakeAudio f;
    standard_world(f);
    // Another device with the default's name is default too.
    f.add(pa::FakeEndpoint(testing::physical("speakers2", Flow::Render, "Speakers")));
    auto outputs = list_output_devices(f).value();
    EXPECT_TRUE(outputs[0].is_default && outputs.back().is_default);

    // Losing the endpoint enumeration does not lose the list: the four inputs still come back,
    // each carrying the enumeration's error. The cable flag and the role stay unset, as they rest
    // on the identity that could not be read.
    f.enum_error = pa::make_error(pa::kFail, "enumeration broke");
    auto inputs = list_input_devices(f).value();
    ASSERT_EQ(inputs.size(), 4u);
    for (const auto& d : inputs) {
        EXPECT_EQ(d.identity_error, "enumeration broke (0x80004005)");
        EXPECT_FALSE(d.is_vb_cable || d.audio_role);
    }
    // Without the devices themselves the whole list fails. The prefix tells inputs from outputs,
    // and the planted text "no devices" gives way to a general phrase.
    f.devices_error = pa::make_error(pa::kFail, "no devices");
    EXPECT_EQ(list_input_devices(f).error(), "设备枚举失败：设备出错");
    EXPECT_EQ(list_output_devices(f).error(), "播放设备枚举失败：设备出错");

    FakeAudio empty;
    // Having no devices is a success with an empty array, not an error.
    auto none = list_input_devices(empty).value();
    EXPECT_EQ(audio_devices_to_json(none, false).dump(), "[]");
}

TEST(DeviceChecks, MessagesForEachRefusal) {
    struct Case {
        const char* what;
        std::function<void(FakeAudio&)> setup;
        std::function<std::string(FakeAudio&)> run;  // the device id, or the error
        std::string expect;
    };
    // Folds success and refusal into one string, so `expect` can hold either a device id or a
    // message.
    auto id_of = [](const Fallible<pa::Device>& d) { return d ? d->id.value() : d.error(); };
    // Returns a function for the table; the name is captured by value because it is used after
    // this call has returned.
    auto headphones = [id_of](std::string name) {
        return [id_of, name](FakeAudio& f) { return id_of(validate_headphone_device(f, name)); };
    };
    auto nothing = [](FakeAudio&) {};
    // One text answers both several matches and no match, so the two cases below share it.
    const std::string duplicate = "所选播放设备不可用或名称重复，请重新选择耳机或扬声器。";
    // Names are matched after trimming and without regard to ASCII case: "  HEADPHONES " finds
    // "Headphones". Other letters must agree exactly, so "KOPFHÖRER" does not find "Kopfhörer" and
    // is refused as unavailable.
    const std::vector<Case> cases{
        {"blank headphones", nothing, headphones(" "), "请先选择耳机或扬声器。"},
        {"headphones in another case with blanks", nothing, headphones("  HEADPHONES "), "headphones"},
        {"two outputs with the name", [](FakeAudio& f) { f.add(testing::physical("h2", Flow::Render, "Headphones")); },
         headphones("Headphones"), duplicate},
        {"a non-ASCII letter in another case", [](FakeAudio& f) { f.find("headphones")->text(pa::keys::kFriendlyName, "Kopfhörer"); },
         headphones("KOPFHÖRER"), duplicate},
        {"headphones of unknown identity", [](FakeAudio& f) { f.find("headphones")->text(pa::keys::kMatchingDeviceId, ""); },
         headphones("Headphones"), "无法确认所选音频设备的身份，请刷新设备后重试。"},
        {"the cable as headphones", nothing, headphones("CABLE Input"), "耳机或扬声器不能选择虚拟音频端点，请选择实际播放声音的设备。"},
        {"the game voice send endpoint", nothing, [id_of](FakeAudio& f) { return id_of(find_game_voice_send_endpoints(f)); },
         "send-in"},
        {"two send render endpoints", [](FakeAudio& f) {
             // A second render endpoint with the send connection makes the choice ambiguous, and
             // that is refused with the text for an unavailable endpoint instead of picking one.
             f.add(testing::own("send-in2", Flow::Render, "Send 2", testing::connected("topologysendrender")));
         }, [id_of](FakeAudio& f) { return id_of(find_game_voice_send_endpoints(f)); },
         "游戏语音发送端点不可用：请安装并启用 Tessarin 音频驱动后重新检测。"},
        {"no send capture endpoint", [](FakeAudio& f) { f.find("send-out")->state = pa::kStateDisabled; },
         [id_of](FakeAudio& f) { return id_of(find_game_voice_send_endpoints(f)); },
         "游戏语音麦克风端点不可用：请安装并启用 Tessarin 音频驱动后重新检测。"},
        {"an endpoint text without a host", nothing, [id_of](FakeAudio& f) { return id_of(check_endpoint_identity(f, "mic")); },
         "音频端点标识无效，请刷新设备。"},
        {"an unplugged endpoint", [](FakeAudio& f) { f.find("mic")->state = pa::kStateUnplugged; },
         [id_of](FakeAudio& f) { return id_of(check_endpoint_identity(f, "wasapi:mic")); }, "音频端点已经断开，请重新检测设备。"},
        {"a microphone unplugged before opening", [](FakeAudio& f) { f.find("mic")->state = pa::kStateUnplugged; },
         [id_of](FakeAudio& f) { return id_of(resolve_selected_device(f, "Microphone")); }, "音频设备已经变化，请重新选择后再开始。"},
        {"a microphone by name", nothing, [id_of](FakeAudio& f) { return id_of(resolve_selected_device(f, " microphone")); }, "mic"},
        {"the receive render endpoint", nothing, [](FakeAudio& f) { return find_receive_render_endpoint(f).value(); },
         "wasapi:recv-in"},
        {"no receive render endpoint", [](FakeAudio& f) { f.find("recv-in")->state = pa::kStateDisabled; },
         [](FakeAudio& f) { return find_receive_render_endpoint(f).error(); }, "Tessarin 接收播放端点不可用，请重新检测音频驱动。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh world for each case, so one case's change cannot reach the next.
        FakeAudio f;
        standard_world(f);
        c.setup(f);
        EXPECT_EQ(c.run(f), c.expect);
    }
}

TEST(DeviceChecks, ReceiveEndpointListensToTheHeadphones) {
    FakeAudio f;
    standard_world(f);
    auto inputs = list_input_devices(f).value();
    // The positions are those of the standard input list: 2 is the send endpoint, 3 the receive
    // endpoint.
    const AudioDevice& send = inputs[2];
    const AudioDevice& receive = inputs[3];
    EXPECT_EQ(validate_receive_endpoint(f, send, "Headphones").error(), "所选设备不是有效的 Tessarin 接收端点。");
    EXPECT_EQ(validate_receive_endpoint(f, receive, "CABLE Input").error(),
              "耳机或扬声器不能选择虚拟音频端点，请选择实际播放声音的设备。");
    ASSERT_TRUE(validate_receive_endpoint(f, receive, "Headphones"));
    // The log holds these entries alone, so the two refusals above wrote nothing. Listening is
    // switched off and committed before the target changes, then the new target and the switch go
    // in with one commit.
    EXPECT_EQ(f.log, (std::vector<std::string>{"listen recv-out switch off", "commit recv-out", "listen recv-out target headphones",
                                               "listen recv-out switch on", "commit recv-out"}));
    // Already listening there: nothing is written.
    f.log.clear();
    ASSERT_TRUE(validate_receive_endpoint(f, receive, "Headphones"));
    EXPECT_TRUE(f.log.empty());
}

TEST(DeviceCommands, RepliesAndRefusals) {
    FakeAudio f;
    standard_world(f);
    TaskRuntime runtime{2, 2};
    CommandDispatcher dispatcher{runtime, nullptr};
    register_audio_device_commands(dispatcher, f);
    // The reply may come after dispatch_command has returned, so the call waits on a future for up
    // to ten seconds. The callback shares ownership of the promise.
    auto call = [&](std::string name, json args) {
        auto promise = std::make_shared<std::promise<platform::CallResult>>();
        auto result = promise->get_future();
        platform::Reply reply([promise](platform::CallResult r) { promise->set_value(std::move(r)); });
        EXPECT_TRUE(dispatcher.dispatch_command(Invocation{name, std::move(args), "main", reply}));
        EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto r = result.get();
        // A successful reply becomes its JSON text, so a command that answers with nothing reads
        // as "null".
        return r ? r->dump() : r.error();
    };
    struct Case {
        std::string cmd;
        json args;
        std::string reply;
    };
    // The order matters: the last case succeeds and makes Headphones the default, which the output
    // list further down relies on.
    const std::vector<Case> cases{
        {"set_default_input_audio_device", {{"deviceName", " \t"}}, "未选择麦克风设备"},
        {"set_default_output_audio_device", {{"deviceName", ""}}, "未选择播放设备"},
        {"set_default_input_audio_device", json::object(), "command set_default_input_audio_device missing required key deviceName"},
        {"set_default_input_audio_device", {{"deviceName", "CABLE Output"}}, "默认耳机和麦克风必须选择实体设备，不能选择虚拟音频端点。"},
        {"set_default_output_audio_device", {{"deviceName", "Headphones"}}, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd + " " + c.args.dump());
        EXPECT_EQ(call(c.cmd, c.args), c.reply);
    }
    EXPECT_EQ(f.log.size(), 3u);  // only the last case reached the system
    auto inputs = json::parse(call("list_audio_devices", json::object()));
    EXPECT_EQ(inputs.size(), 4u);
    EXPECT_FALSE(inputs.at(0).contains("isDefault"));
    auto outputs = json::parse(call("list_output_audio_devices", json::object()));
    EXPECT_EQ(outputs[1]["name"], "Headphones");
    // The default has moved here through the command above; in the standard world this output is
    // not the default.
    EXPECT_EQ(outputs[1]["isDefault"], true);
    f.devices_error = pa::make_error(pa::kFail, "gone");
    EXPECT_EQ(call("list_output_audio_devices", json::object()), "播放设备枚举失败：设备出错");
    // Stops the runtime while the dispatcher and the fake it works with are still alive.
    runtime.shutdown();
}

}  // namespace
}  // namespace tsr
