// The endpoint layer against a private PulseAudio server: virtual pairs,
// hardware-like null sinks, defaults, listening and hiding as the client
// sees them.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/audio.hpp"
#include "client/win_audio.hpp"
#include "common/json.hpp"
#include "platform/atomic_file.hpp"
#include "tests/support/pulse_fixture.hpp"
#include "tests/support/run.hpp"

namespace tsr {
namespace {

using platform::audio::VirtualPairKind;
using testing::PulseFixture;
namespace pa = platform::audio;

// An endpoint id is one of these prefixes followed by the server's own name for the device; the
// prefix tells playback from capture. `render_id("headphones")` gives
// "{0.0.0.00000000}.headphones".
constexpr std::string_view kRender = "{0.0.0.00000000}.";
constexpr std::string_view kCapture = "{0.0.1.00000000}.";

std::string render_id(std::string_view name) { return std::string(kRender) + std::string(name); }
std::string capture_id(std::string_view name) { return std::string(kCapture) + std::string(name); }

// The pointer leads into the list passed in and is valid only as long as that list. Tests that
// read through it keep the list in a variable; a temporary list is good only for a comparison with
// null in the same expression. The first match wins.
const AudioDevice* by_name(const std::vector<AudioDevice>& ds, std::string_view name) {
    for (const auto& d : ds)
        if (d.name == name) return &d;
    return nullptr;
}

std::vector<std::string> names(const std::vector<AudioDevice>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds) out.push_back(d.name);
    return out;
}

class AudioEndpoints : public PulseFixture {
  protected:
    pa::Host& host = pa::system_host();

    std::vector<AudioDevice> inputs() {
        auto l = list_input_devices(host);
        EXPECT_TRUE(l) << l.error();
        // A failed listing is recorded as a test failure and then read as an empty list, so the
        // test goes on without touching a missing value.
        return l ? *l : std::vector<AudioDevice>{};
    }
    std::vector<AudioDevice> outputs() {
        auto l = list_output_devices(host);
        EXPECT_TRUE(l) << l.error();
        return l ? *l : std::vector<AudioDevice>{};
    }
    // The loopbacks that listen to a source: (sink name, target key).
    std::vector<std::pair<std::string, std::string>> listeners(std::string_view source) {
        // The server names a stream's sink by index only, so the streams are joined with the list
        // of sinks to get a name. The local `inputs` hides the method of the same name.
        auto inputs = json::parse(pactl("--format=json list sink-inputs"));
        auto sinks = json::parse(pactl("--format=json list sinks"));
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& si : inputs) {
            const auto& props = si["properties"];
            // Most streams need not carry the property, so its presence is tested before its value
            // is read.
            if (!props.contains("tessarin.listen_source") || props["tessarin.listen_source"] != source) continue;
            std::string sink;
            for (const auto& s : sinks)
                if (s["index"] == si["sink"]) sink = s["name"];
            // If no sink has the index, the name stays empty. An empty target key marks a loopback
            // that follows the default sink, as the cable test below expects.
            out.emplace_back(sink, props["tessarin.listen_target"].get<std::string>());
        }
        return out;
    }
    std::string trimmed_pactl(const std::string& args) {
        // pactl ends its answer with a newline, which would spoil a comparison with a bare name.
        std::string s = pactl(args);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    }
};

TEST_F(AudioEndpoints, PairsAndPlainSinksShowTheirIdentityAndFormat) {
    pair(VirtualPairKind::Cable);
    pair(VirtualPairKind::Cable16ch);
    pair(VirtualPairKind::OwnSend);
    pair(VirtualPairKind::OwnReceive);
    plain_sink("usb_speakers", "Speakers (USB)", 2, 44100);

    // One row is what a device must show. An empty role means that the device is not one of the
    // application's own pair ends.
    struct Row {
        std::string name;
        bool cable;
        std::optional<std::string> role;
        std::uint16_t channels;
        std::uint32_t rate;
    };
    const std::vector<Row> out_rows{{"CABLE Input", true, {}, 2, 48000},
                                    {"CABLE In 16ch", true, {}, 16, 48000},
                                    {"Tessarin Send Input", false, "send", 2, 48000},
                                    {"Tessarin Receive Input", false, "receive", 2, 48000},
                                    {"Speakers (USB)", false, {}, 2, 44100}};
    // There are fewer rows here than for outputs: the 16-channel variant and the plain sink are
    // expected to add no input of their own.
    const std::vector<Row> in_rows{{"CABLE Output", true, {}, 2, 48000},
                                   {"Tessarin Send Output", false, "send", 2, 48000},
                                   {"Tessarin Receive Output", false, "receive", 2, 48000}};
    auto outs = outputs();
    auto ins = inputs();
    // Monitors are never listed.
    EXPECT_EQ(names(ins), (std::vector<std::string>{"CABLE Output", "Tessarin Send Output", "Tessarin Receive Output"}));
    ASSERT_EQ(outs.size(), out_rows.size());
    // Pointers let one loop check both directions without copying the lists.
    for (const auto& [rows, list] : {std::pair{&out_rows, &outs}, std::pair{&in_rows, &ins}}) {
        for (const auto& row : *rows) {
            SCOPED_TRACE(row.name);
            const AudioDevice* d = by_name(*list, row.name);
            // A missing device ends the test here, before the lines below read through the
            // pointer.
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->identity_error, std::nullopt);
            EXPECT_EQ(d->is_vb_cable, row.cable);
            EXPECT_EQ(d->audio_role, row.role);
            EXPECT_EQ(d->channels, row.channels);
            EXPECT_EQ(d->rate, row.rate);
            // The prefix stops before the digit that tells playback from capture, so the same
            // check fits both lists.
            EXPECT_TRUE(d->endpoint_id.starts_with("wasapi:{0.0."));
        }
    }
    EXPECT_EQ(find_game_voice_send_endpoints(host).value().handle.server_name, "tessarin_send_input");
    EXPECT_EQ(find_receive_render_endpoint(host).value(), "wasapi:" + render_id("tessarin_receive_input"));
}

TEST_F(AudioEndpoints, ListsFollowTheServerAndIdsStayAcrossRestarts) {
    pair(VirtualPairKind::Cable);
    auto first = outputs();
    EXPECT_EQ(names(first), (std::vector<std::string>{"CABLE Input"}));
    plain_sink("headphones", "Headphones");
    auto second = outputs();
    EXPECT_EQ(names(second), (std::vector<std::string>{"CABLE Input", "Headphones"}));
    // The id comes from the device's server name, so another device appearing leaves it as it was.
    EXPECT_EQ(second[0].endpoint_id, first[0].endpoint_id);
    EXPECT_EQ(second[1].endpoint_id, "wasapi:" + render_id("headphones"));

    // Stops the test if the restart itself fails fatally; without the macro the test would go on
    // against a server that may not be running.
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_TRUE(outputs().empty());
    // The devices are made in the opposite order from before the restart, so equal ids show that
    // they depend neither on the order of creation nor on the server's numbering.
    plain_sink("headphones", "Headphones");
    pair(VirtualPairKind::Cable);
    auto third = outputs();
    ASSERT_EQ(third.size(), 2u);
    EXPECT_EQ(by_name(third, "CABLE Input")->endpoint_id, first[0].endpoint_id);
    EXPECT_EQ(by_name(third, "Headphones")->endpoint_id, second[1].endpoint_id);
}

TEST_F(AudioEndpoints, SettingTheDefaultOutputMovesTheServerDefault) {
    plain_sink("speakers", "Speakers");
    plain_sink("headphones", "Headphones");
    pair(VirtualPairKind::Cable);
    // The name is given in lower case with spaces around it, yet must find "Headphones": matching
    // ignores case and outer blanks.
    ASSERT_TRUE(set_default_audio_device(host, true, " headphones "));
    EXPECT_EQ(trimmed_pactl("get-default-sink"), "headphones");
    auto outs = outputs();
    EXPECT_TRUE(by_name(outs, "Headphones")->is_default);
    EXPECT_FALSE(by_name(outs, "Speakers")->is_default);
    EXPECT_EQ(set_default_audio_device(host, true, "CABLE Input").error(), "默认耳机和麦克风必须选择实体设备，不能选择虚拟音频端点。");

    // Communications lives in the layer's store, not in the server default.
    pactl("set-default-sink speakers");
    // Changing the server default moves only the console role. Communications still names the
    // headphones, because setting the default device above had stored them for that role.
    auto session = open_endpoint_session(host).value();
    auto console = session->default_endpoint(pa::Flow::Render, pa::Role::Console).value();
    auto comm = session->default_endpoint(pa::Flow::Render, pa::Role::Communications).value();
    EXPECT_EQ(read_endpoint_id(*console).value(), render_id("speakers"));
    EXPECT_EQ(read_endpoint_id(*comm).value(), render_id("headphones"));
    auto store = json::parse(platform::read_whole_file(dir() / "programdata" / "tessarin" / "audio-endpoints.json", 64 << 20).value());
    EXPECT_EQ(store["communications"]["render"], render_id("headphones"));

    // The snapshot holds the physical defaults and a restore after the
    // cable became default puts them back.
    auto snap = snapshot_default_devices(host).value();
    EXPECT_EQ(snap.by_role.at("render_console"), render_id("speakers"));
    // Puts the cable in the place of the default behind the client's back, so the restore has
    // something to undo; the speakers were the default when the snapshot was taken.
    pactl("set-default-sink vb_cable_input");
    auto rep = restore_default_devices(host, snap).value();
    EXPECT_EQ(rep.failed, 0u);
    EXPECT_TRUE(rep.complete);
    EXPECT_EQ(trimmed_pactl("get-default-sink"), "speakers");
}

TEST_F(AudioEndpoints, CableListeningFollowsTheDefaultSinkAndIsSetOnce) {
    plain_sink("speakers", "Speakers");
    plain_sink("headphones", "Headphones");
    pair(VirtualPairKind::Cable);
    pactl("set-default-sink speakers");
    auto rep = inspect_cable_endpoints(host, true).value();
    EXPECT_EQ(rep.problems, "");
    EXPECT_TRUE(rep.listen_configured && rep.listen_target_safe && rep.both_present);
    // Exactly one loopback is expected. Its empty target says that it follows the default, and its
    // sink is where it plays at the moment.
    EXPECT_EQ(listeners("vb_cable_output"), (std::vector<std::pair<std::string, std::string>>{{"speakers", ""}}));
    const std::string before = pactl("list short modules");

    pactl("set-default-sink headphones");
    // The loopback moves some time after the default changes, so its place is polled.
    ASSERT_TRUE(testing::wait_until([&] { return listeners("vb_cable_output").front().first == "headphones"; }));
    rep = inspect_cable_endpoints(host, true).value();
    EXPECT_TRUE(rep.listen_configured);
    // The list holds the module indices, so an equal text proves that the second inspection
    // neither added a loopback nor unloaded and reloaded the first.
    EXPECT_EQ(pactl("list short modules"), before);

    // The user's pick of a playback device for the cable.
    auto safe = list_safe_render_endpoints(host).value();
    // Only the speakers and the headphones are offered; the cable's own playback end is left out.
    ASSERT_EQ(safe.size(), 2u);
    ASSERT_TRUE(set_listen_target(host, render_id("speakers")));
    // Picking a target for the cable moves the server's default sink, since the cable's loopback
    // follows that default and has no target of its own.
    EXPECT_EQ(trimmed_pactl("get-default-sink"), "speakers");
    EXPECT_EQ(set_listen_target(host, render_id("vb_cable_input")).error(), "监听播放设备必须选择实体耳机或扬声器。");
}

TEST_F(AudioEndpoints, ReceiveListeningTargetsTheHeadphones) {
    plain_sink("speakers", "Speakers");
    plain_sink("headphones", "Headphones");
    pair(VirtualPairKind::OwnReceive);
    pactl("set-default-sink speakers");
    auto ins = inputs();
    const AudioDevice* receive = by_name(ins, "Tessarin Receive Output");
    ASSERT_NE(receive, nullptr);
    // Validating also sets the listening up: no loopback was requested before this call, and one
    // is expected right after it.
    ASSERT_TRUE(validate_receive_endpoint(host, *receive, "Headphones"));
    EXPECT_EQ(listeners("tessarin_receive_output"),
              (std::vector<std::pair<std::string, std::string>>{{"headphones", render_id("headphones")}}));
    // It stays on the headphones when the default moves.
    pactl("set-default-sink speakers");
    ASSERT_TRUE(validate_receive_endpoint(host, *receive, "Headphones"));
    // A second validation must reuse the loopback that is there; two of them would play the sound
    // twice.
    EXPECT_EQ(listeners("tessarin_receive_output").size(), 1u);
    EXPECT_EQ(listeners("tessarin_receive_output").front().first, "headphones");
}

TEST_F(AudioEndpoints, HidingThe16ChannelVariantAndShowingTheCableAgain) {
    plain_sink("speakers", "Speakers");
    pair(VirtualPairKind::Cable);
    pair(VirtualPairKind::Cable16ch);
    // The value is true while the variant still shows and false once it has been hidden, as the
    // check after hiding confirms.
    EXPECT_EQ(check_16ch_hidden(host).value(), true);
    auto rep = hide_16ch_endpoints(host).value();
    EXPECT_EQ(std::tuple(rep.targets, rep.disabled, rep.failures, rep.error_text), std::tuple(1u, 1u, 0u, std::string()));
    EXPECT_EQ(check_16ch_hidden(host).value(), false);
    auto session = open_endpoint_session(host).value();
    auto records = enumerate_endpoints(*session).value();
    // The full enumeration still returns a hidden endpoint, with the disabled state, while the
    // client's output list drops it. That is why the variant is looked up in the records and not
    // by `outputs()`.
    auto variant = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.name == "CABLE In 16ch"; });
    ASSERT_NE(variant, records.end());
    EXPECT_EQ(variant->state, pa::kStateDisabled);
    EXPECT_EQ(by_name(outputs(), "CABLE In 16ch"), nullptr);

    auto policy = session->create_policy_config().value();
    // Hides the ordinary cable directly through the policy object, to give the unhide call
    // something to bring back.
    ASSERT_TRUE(policy->set_endpoint_visibility(render_id("vb_cable_input"), false));
    EXPECT_EQ(by_name(outputs(), "CABLE Input"), nullptr);
    EXPECT_EQ(unhide_cable_endpoints(host).value(), true);
    EXPECT_NE(by_name(outputs(), "CABLE Input"), nullptr);
    // Showing the cable again must not bring back the 16-channel variant hidden earlier.
    EXPECT_EQ(by_name(outputs(), "CABLE In 16ch"), nullptr);
    EXPECT_TRUE(is_active_cable_endpoint(host, true, "cable input").value());
}

TEST_F(AudioEndpoints, ADeviceRemovedMidOperationGivesTheTexts) {
    auto headphones = plain_sink("headphones", "Headphones");
    pair(VirtualPairKind::OwnReceive);
    pair(VirtualPairKind::Cable);
    auto ins = inputs();
    auto outs = outputs();
    // The device and the id text are copied while the headphones still exist; the calls below use
    // them after the removal, as a client with an old list would.
    const AudioDevice receive = *by_name(ins, "Tessarin Receive Output");
    const std::string headphones_text = by_name(outs, "Headphones")->endpoint_id;

    auto session = open_endpoint_session(host).value();
    auto records = enumerate_endpoints(*session).value();
    ASSERT_TRUE(pa::remove_virtual_pair(headphones));

    // The same missing device gives a different text depending on the operation, so each caller's
    // message is checked separately.
    EXPECT_EQ(check_endpoint_identity(host, headphones_text).error(), "音频端点已经断开，请重新检测设备。");
    EXPECT_EQ(configure_receive_listen(host, capture_id("tessarin_receive_output"), render_id("headphones")).error(),
              "所选耳机已断开，请重新选择。");
    EXPECT_EQ(validate_receive_endpoint(host, receive, "Headphones").error(),
              "所选播放设备不可用或名称重复，请重新选择耳机或扬声器。");
    EXPECT_EQ(resolve_selected_device(host, "Headphones").error(), "音频设备已经变化，请重新选择后再开始。");
    // A record taken before the removal reads as gone.
    auto gone = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.name == "Headphones"; });
    ASSERT_NE(gone, records.end());
    // The record's device object asks for the state anew and doesn't repeat what was true at
    // enumeration, so the old record reports the loss.
    EXPECT_EQ(gone->device->state().error().hr, pa::kElementNotFound);

    // With the server gone every operation answers with a text.
    stop();
    // Only the fixed start of one text and the code at the end of the other are compared; the
    // wording between them is left free.
    EXPECT_TRUE(list_output_devices(host).error().starts_with("播放设备枚举失败："));
    EXPECT_TRUE(inspect_cable_endpoints(host, false).error().ends_with("(0x88890010)"));
}

TEST_F(AudioEndpoints, ADescriptionWithQuotesAndBackslashesSurvives) {
    // The raw string takes backslashes literally. The last character is a backslash, which would
    // escape a closing quote placed after it if the description were quoted without escaping.
    const std::string odd = R"(Say "hi" \ to C:\x\)";
    plain_sink("odd", odd);
    auto outs = outputs();
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0].name, odd);
    // An apostrophe is the one mark here that is not carried through: the sink is refused and not
    // created under an altered name.
    EXPECT_FALSE(pa::create_plain_sink("quote", "it's").has_value());
}

}  // namespace
}  // namespace tsr
