/*
 * Drives the endpoint functions against FakeAudio and compares their results, error texts and log
 * of writes. The tests cover identity and role first, then default devices, listening settings and
 * the cable's endpoints. No test shares a fake with another, and the tables build a fresh one per
 * case, so a setup changes only its own world. Most worlds come from standard_world, after which a
 * default, a state or a property is altered. The log matters as much as the return value: it shows
 * the order of writes, and an empty log shows that a refusal or a mere look touched nothing.
 */
#include "client/win_audio.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "client/test_audio_world.hpp"

namespace tsr {
namespace {

using namespace testing;
using pa::FakeAudio;
using pa::FakeEndpoint;
using pa::Flow;
namespace keys = pa::keys;

// Throws on an unknown id, so a lost endpoint fails the test with its name. The reference points
// into `rs`, which must outlive it.
const EndpointRecord& record(const std::vector<EndpointRecord>& rs, std::string_view id) {
    for (const auto& r : rs)
        if (r.id == id) return r;
    throw std::runtime_error("no record " + std::string(id));
}

// A failed enumeration is recorded and yields an empty list, so a later record() throws instead of
// an error being dereferenced. The session ends on return; tests that go on to use a record's
// device keep their own session open.
std::vector<EndpointRecord> enumerate(FakeAudio& f) {
    auto s = f.open();
    auto rs = enumerate_endpoints(**s);
    EXPECT_TRUE(rs) << rs.error();
    return rs ? *rs : std::vector<EndpointRecord>{};
}

// ---- identity ---------------------------------------------------------------

TEST(EndpointIdentity, SourcesAndRolesDecideAsTheyShould) {
    // Identity (is it the cable) and role (is it one of the own driver's endpoints) are separate
    // results. One may fail while the other has an answer, so a case spells out both.
    struct Case {
        const char* what;
        std::function<void(FakeAudio&)> setup;  // adds endpoint "x"
        std::string identity;                   // "true", "false" or an error text
        std::string role;                       // "none", "send", "receive" or an error text
    };
    // Gives "x" a name and a parent but no matching device id, so the answer has to come from the
    // parent's registry values. The parent property carries blanks around PARENT\1 while the
    // registry key has none: the lookup succeeds only with the blanks removed.
    auto registry_cable = [](FakeAudio& f, pa::RegistryValue hardware) {
        FakeEndpoint e;
        e.id = "x";
        e.text(keys::kFriendlyName, "Speakers").text(keys::kParent, " PARENT\\1 ");
        f.add(e);
        f.registry["PARENT\\1"]["Service"] = pa::RegistryValue{pa::kRegSz, pa::wide_string_bytes("VBAudioVACMME")};
        f.registry["PARENT\\1"]["HardwareID"] = hardware;
    };
    const std::vector<Case> cases{
        {"matching id in any case with blanks", [](FakeAudio& f) {
             // No topology is set up here, yet the role is "none" and not an error: a matching
             // device id settles both questions by itself.
             FakeEndpoint e;
             e.id = "x";
             e.text(keys::kMatchingDeviceId, "  vbaudiovacwdm ");
             f.add(e);
         }, "true", "none"},
        {"parent registry multi-string", [&](FakeAudio& f) {
             // The second string is the one that matches, so looking at the first alone would not
             // do. The registry settles the identity only; without a matching device id the role
             // still asks the topology and gets its error.
             registry_cable(f, {pa::kRegMultiSz, pa::wide_list_bytes({"OTHER", "VBAudioVACWDM"})});
         }, "true", "Core Audio topology: Element not found. (0x80070490)"},
        {"a parent value of the wrong type falls through to the topology", [&](FakeAudio& f) {
             // A DWORD holds no id strings. The Service value beside it is a proper string but
             // does not settle the identity either, so both results end in the topology's error.
             registry_cable(f, {pa::kRegDword, {1, 0, 0, 0}});
         }, "Core Audio topology: Element not found. (0x80070490)", "Core Audio topology: Element not found. (0x80070490)"},
        {"no parent and no topology", [](FakeAudio& f) {
             // The message names the step that failed: "connector" here, where the cases above
             // that never set a topology report "topology".
             FakeEndpoint e;
             e.id = "x";
             e.topology = std::unexpected(pa::TopologyFailure{pa::TopologyStep::Connector, pa::make_error(0x80070005, "denied")});
             f.add(e);
         }, "Core Audio connector: denied (0x80070005)", "Core Audio connector: denied (0x80070005)"},
        {"a connected id ending in a backslash", [](FakeAudio& f) {
             // Neither the trailing backslash nor the mixed case keeps the filter name from being
             // recognised as the send endpoint.
             f.add(own("x", Flow::Render, "Send", connected("TopologySendRender\\")));
             add_own_adapter(f, {connected("TopologySendRender\\")});
         }, "false", "send"},
        {"the receive capture filter on a render endpoint", [](FakeAudio& f) {
             // The filter is one the own driver uses for capture, but the endpoint renders. The
             // role becomes an error and not "none", so a mismatched installation does not pass
             // for somebody else's device.
             f.add(own("x", Flow::Render, "Odd", connected("TOPOLOGYRECEIVECAPTURE")));
             add_own_adapter(f, {connected("TOPOLOGYRECEIVECAPTURE")});
         }, "false", "Tessarin 音频端点标识不匹配，请重新安装音频驱动。"},
        {"another driver's matching id wins over the topology", [](FakeAudio& f) {
             // The same topology without a matching id gives "send", as in the backslash case. The
             // foreign id is considered first and ends the search with "none".
             FakeEndpoint e = own("x", Flow::Render, "Other", connected("topologysendrender"));
             e.text(keys::kMatchingDeviceId, "USB\\VID_1234");
             f.add(e);
             add_own_adapter(f, {connected("topologysendrender")});
         }, "false", "none"},
        {"a service property holding two strings", [](FakeAudio& f) {
             f.add(own("x", Flow::Render, "Send", connected("topologysendrender")));
             add_own_adapter(f, {connected("topologysendrender")});
             // Two strings stand where a single one is expected. The role fails instead of taking
             // the first string, although that one comes first in the list; the identity is still
             // a plain "false".
             f.devnodes[kAdapter][keys::kDevnodeService.pid].bytes = pa::wide_list_bytes({"derorodevevaz", "x"});
         }, "false", "PnP property: empty or invalid identity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAudio f;
        c.setup(f);
        auto rs = enumerate(f);
        const auto& r = record(rs, "x");
        // The outer test asks whether there is an answer, the inner one reads it: an expected
        // holding false must not be taken for an error.
        std::string identity = r.identity ? (*r.identity ? "true" : "false") : r.identity.error();
        // Three outcomes are told apart: an error, an empty optional for an endpoint that is not
        // the own driver's, and a role.
        std::string role = !r.own_role ? r.own_role.error()
                           : *r.own_role ? std::string(audio_role_name(**r.own_role))
                                         : "none";
        EXPECT_EQ(identity, c.identity);
        EXPECT_EQ(role, c.role);
    }
}

// A friendly name of blanks counts as no name, so "a" takes its description. With neither property
// "b" gets an empty name and the enumeration still succeeds.
TEST(EndpointIdentity, NamesFallBackToTheDescription) {
    FakeAudio f;
    FakeEndpoint blank;
    blank.id = "a";
    blank.text(keys::kFriendlyName, "  ").text(keys::kDeviceDesc, "CABLE Output");
    f.add(blank);
    FakeEndpoint none;
    none.id = "b";
    none.missing(keys::kFriendlyName).missing(keys::kDeviceDesc);
    f.add(none);
    auto rs = enumerate(f);
    EXPECT_EQ(record(rs, "a").name, "CABLE Output");
    EXPECT_EQ(record(rs, "b").name, "");
}

// The two decoders differ in tolerance. split_registry_strings skips, drops or replaces what it
// cannot use; read_devnode_strings refuses the whole property for the same kind of damage.
TEST(EndpointIdentity, RegistryAndDevnodeBuffersDecodeStrictlyOrLossily) {
    // The explicit length of 7 keeps the embedded nulls, which would otherwise end the literal at
    // "ab". The doubled null makes an empty entry that is skipped and does not end the list, so
    // "cd" is still found.
    std::vector<std::uint8_t> gap = pa::utf16_bytes(std::u16string(u"ab\0\0cd\0", 7));
    gap.push_back(0x41);  // a trailing odd byte is dropped
    EXPECT_EQ(split_registry_strings(gap), (std::vector<std::string>{"ab", "cd"}));
    // A lone surrogate becomes U+FFFD, written here as its three UTF-8 bytes. The buffer has no
    // terminator, and the last string is kept all the same.
    EXPECT_EQ(split_registry_strings(pa::utf16_bytes(u"x\xD800y")), (std::vector<std::string>{"x\xEF\xBF\xBDy"}));

    // A change damages one aspect of a property that is otherwise good, so the error text shows
    // which check caught it.
    struct Case {
        const char* what;
        std::function<void(pa::FakeDevprop&)> change;
        std::string result;  // joined elements or the error
    };
    // Cutting two bytes removes one UTF-16 unit, which leaves one terminator where a list needs
    // two; adding one byte makes the size odd. The 3 in the messages is the property's pid. The
    // empty element between A and B is refused here, while the registry decoder skips such an
    // entry.
    const std::vector<Case> cases{
        {"a good list", [](pa::FakeDevprop&) {}, "A|B"},
        {"no size answer", [](pa::FakeDevprop& p) { p.size_reply = pa::DevpropRead{0, 0, 0, {}}; }, "PnP property 3 size: 0 (0)"},
        {"a wrong type", [](pa::FakeDevprop& p) { p.type = pa::kDevpropTypeString; }, "PnP property 3 read: 0 type=18"},
        {"an odd size", [](pa::FakeDevprop& p) { p.bytes.push_back(0); }, "PnP property: invalid UTF-16 size"},
        {"one terminator", [](pa::FakeDevprop& p) { p.bytes.resize(p.bytes.size() - 2); }, "PnP property: missing string terminator"},
        {"an unpaired surrogate", [](pa::FakeDevprop& p) { p.bytes = pa::utf16_bytes(std::u16string(u"A\xDC00") + u'\0' + u'\0'); },
         "PnP property: invalid UTF-16"},
        {"an empty element", [](pa::FakeDevprop& p) { p.bytes = pa::utf16_bytes(std::u16string(u"A\0\0B\0\0", 6)); },
         "PnP property: empty or invalid identity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAudio f;
        // The fake stores a copy below, so the change has to be applied before that.
        pa::FakeDevprop p{pa::kDevpropTypeStringList, pa::wide_list_bytes({"A", "B"}), {}, {}};
        c.change(p);
        f.devnodes["N"][keys::kDevnodeHardwareIds.pid] = p;
        auto s = f.open();
        auto r = read_devnode_strings(**s, "N", keys::kDevnodeHardwareIds, pa::kDevpropTypeStringList);
        // The bar between elements keeps the list A, B distinct from a single string AB.
        std::string got;
        if (r)
            for (const auto& e : *r) got += (got.empty() ? "" : "|") + e;
        EXPECT_EQ(r ? got : r.error(), c.result);
    }
}

// ---- defaults ---------------------------------------------------------------

TEST(DefaultEndpoints, RestoreJudgesEachRoleOnce) {
    // The expected report reads requested, restored, kept, failed, complete. With one role in the
    // snapshot, exactly one of the middle three is 1, and complete is false when that one is
    // failed.
    struct Case {
        const char* what;
        std::function<void(FakeAudio&)> setup;  // after the world, before the restore
        std::vector<std::string> before;        // render ids known to the snapshot
        RestoreReport expect;
        bool sets;  // a default was set
    };
    // These lists differ in cable-16 alone. If it is the current default and was known before, it
    // counts as an earlier choice and is kept; if it was not there before, it is replaced by the
    // saved device.
    const std::vector<std::string> all{"cable-16", "cable-in", "headphones", "recv-in", "send-in", "speakers"};
    const std::vector<std::string> without_16ch{"cable-in", "headphones", "recv-in", "send-in", "speakers"};
    // The last flag is independent of the counts. "Already default" counts as restored without a
    // write, while a failed role may well have made one.
    const std::vector<Case> cases{
        {"already default", [](FakeAudio&) {}, all, {1, 1, 0, 0, true}, false},
        {"a physical choice", [](FakeAudio& f) { f.set_default(Flow::Render, "headphones"); }, all, {1, 0, 1, 0, true}, false},
        {"the cable's standard endpoint", [](FakeAudio& f) { f.set_default(Flow::Render, "cable-in"); }, all, {1, 1, 0, 0, true}, true},
        {"the own driver's endpoint", [](FakeAudio& f) { f.set_default(Flow::Render, "send-in"); }, all, {1, 1, 0, 0, true}, true},
        {"the 16-channel variant present before", [](FakeAudio& f) { f.set_default(Flow::Render, "cable-16"); }, all,
         {1, 0, 1, 0, true}, false},
        {"the 16-channel variant appeared after", [](FakeAudio& f) { f.set_default(Flow::Render, "cable-16"); }, without_16ch,
         {1, 1, 0, 0, true}, true},
        {"an unplugged target", [](FakeAudio& f) {
             // The change is still attempted on the unplugged speakers and shows up in the log,
             // but the role counts as failed.
             f.set_default(Flow::Render, "cable-in");
             f.find("speakers")->state = pa::kStateUnplugged;
         }, all, {1, 0, 0, 1, false}, true},
        {"a default the server does not keep", [](FakeAudio& f) {
             // The write is logged, yet the role fails: making the call is not taken as proof that
             // the default changed.
             f.set_default(Flow::Render, "cable-in");
             f.keeps_defaults = false;
         }, all, {1, 0, 0, 1, false}, true},
        {"a current default without a name", [](FakeAudio& f) {
             // Without a name the current default cannot be judged as virtual or physical. It is
             // left alone and counted as failed, since overwriting it might undo a real choice.
             f.set_default(Flow::Render, "cable-in");
             f.find("cable-in")->missing(keys::kFriendlyName).missing(keys::kDeviceDesc);
         }, all, {1, 0, 0, 1, false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAudio f;
        standard_world(f);
        c.setup(f);
        DefaultsSnapshot snap{{{"render_console", "speakers"}}, c.before};
        auto rep = restore_default_devices(f, snap);
        ASSERT_TRUE(rep) << rep.error();
        EXPECT_EQ(rep->requested, c.expect.requested);
        EXPECT_EQ(rep->restored, c.expect.restored);
        EXPECT_EQ(rep->kept, c.expect.kept);
        EXPECT_EQ(rep->failed, c.expect.failed);
        EXPECT_EQ(rep->complete, c.expect.complete);
        // Log entries for a default change read like "default mic console", so the prefix sets
        // them apart from listening writes and commits.
        bool set = std::any_of(f.log.begin(), f.log.end(), [](const std::string& l) { return l.starts_with("default "); });
        EXPECT_EQ(set, c.sets);
    }
}

TEST(DefaultEndpoints, RestoreWalksRolesInKeyOrderAndCountsUnknownNames) {
    FakeAudio f;
    standard_world(f);
    f.set_default(Flow::Render, "cable-in");
    f.set_default(Flow::Capture, "cable-out");
    // The roles sit in a sorted map: "bogus" is visited first, then capture_console, then
    // render_multimedia, whatever order they are written in. That is why the log has the
    // microphone before the speakers. "bogus" counts as failed and does not stop the two after it.
    DefaultsSnapshot snap{{{"render_multimedia", "speakers"}, {"capture_console", "mic"}, {"bogus", "x"}}, {"speakers"}};
    auto rep = restore_default_devices(f, snap);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->restored, 2u);
    EXPECT_EQ(rep->failed, 1u);
    EXPECT_FALSE(rep->complete);
    EXPECT_EQ(f.log, (std::vector<std::string>{"default mic console", "default speakers multimedia"}));
    // Both changes go through one policy object.
    EXPECT_EQ(f.policy_creations, 1);

    // A policy object that cannot be created fails the whole call, while a bad role is only
    // counted. The default is moved back to the cable first so that there is something to restore
    // and the object is needed.
    f.policy_error = pa::make_error(0x80040154, "Class not registered");
    f.set_default(Flow::Render, "cable-in");
    EXPECT_EQ(restore_default_devices(f, snap).error(), "Class not registered (0x80040154)");
}

TEST(DefaultEndpoints, SnapshotSkipsVirtualDefaultsAndRoundTripsStrictly) {
    FakeAudio f;
    standard_world(f);
    f.set_default(Flow::Render, "cable-in");
    // With the render defaults on the cable and this one gone, two of the six pairs of flow and
    // role are left, both for the microphone. The snapshot is still returned, and only
    // snapshot_is_complete tells that it is partial.
    f.defaults.erase({Flow::Capture, pa::Role::Communications});
    auto snap = snapshot_default_devices(f);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->by_role, (std::map<std::string, std::string>{{"capture_console", "mic"}, {"capture_multimedia", "mic"}}));
    EXPECT_EQ(snap->render_ids_before.front(), "cable-16");
    EXPECT_FALSE(snapshot_is_complete(*snap));

    std::string text = defaults_snapshot_to_json(*snap);
    EXPECT_TRUE(text.starts_with(R"({"by_role":{"capture_console":"mic","capture_multimedia":"mic"},"render_ids_before":["cable-16",)")) << text;
    EXPECT_EQ(defaults_snapshot_from_json(text).value(), *snap);
    // In turn: a list left out, the roles left out, a repeated key, a role that is not a string,
    // and ids that are not an array. The repeated key is refused even though both values are
    // equal.
    for (const char* bad : {R"({"by_role":{}})", R"({"render_ids_before":[]})",
                            R"({"by_role":{},"render_ids_before":[],"by_role":{}})", R"({"by_role":{"a":1},"render_ids_before":[]})",
                            R"({"by_role":{},"render_ids_before":"x"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(defaults_snapshot_from_json(bad));
    }
}

TEST(DefaultEndpoints, SettingADefaultRefusesInOrder) {
    struct Case {
        const char* what;
        bool output;
        std::string name;
        std::function<void(FakeAudio&)> setup;
        std::string error;  // empty: success
    };
    // The cases follow the stages of the call: the name must pick exactly one active device of the
    // wanted direction, its identity must be known, it must be physical, and the change must last.
    // " cable output " gets as far as the virtual check, so names match without regard to case or
    // outer blanks.
    const std::vector<Case> cases{
        {"two microphones with one name", false, "Microphone", [](FakeAudio& f) { f.add(physical("mic2", Flow::Capture, "Microphone")); },
         "目标不是唯一的活动麦克风设备"},
        {"no such speaker", true, "Nothing", [](FakeAudio&) {}, "目标不是唯一的活动播放设备"},
        {"an identity error", true, "Broken", [](FakeAudio& f) {
             // This endpoint has a name but nothing that tells whether it is the cable. The call
             // passes the identity error on and does not assume a physical device.
             FakeEndpoint e;
             e.id = "broken";
             e.text(keys::kFriendlyName, "Broken");
             f.add(e);
         }, "Core Audio topology: Element not found. (0x80070490)"},
        {"the cable", false, " cable output ", [](FakeAudio&) {}, "默认耳机和麦克风必须选择实体设备，不能选择虚拟音频端点。"},
        {"the own driver", true, "Tessarin Send Input", [](FakeAudio&) {}, "默认耳机和麦克风必须选择实体设备，不能选择虚拟音频端点。"},
        {"a change the system drops", true, "Headphones", [](FakeAudio& f) { f.keeps_defaults = false; },
         "Windows 未保留默认播放设备更改"},
        {"a name matching only the description", true, "USB Audio", [](FakeAudio& f) {
             // The friendly name stays "Headphones", so only the description can match. This is
             // the one case that succeeds.
             f.find("headphones")->text(keys::kDeviceDesc, "USB Audio");
         }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAudio f;
        standard_world(f);
        c.setup(f);
        auto r = set_default_audio_device(f, c.output, c.name);
        EXPECT_EQ(r ? std::string() : r.error(), c.error);
        // One call sets all three roles, in this order.
        if (c.error.empty()) {
            EXPECT_EQ(f.log, (std::vector<std::string>{"default headphones console", "default headphones multimedia",
                                                       "default headphones communications"}));
        }
    }
}

// ---- listening --------------------------------------------------------------

TEST(Listening, CableListenWritesOffClearOnAndUndoesAnUnsafeResult) {
    FakeAudio f;
    standard_world(f);
    // Starts with listening on and aimed at recv-in, which is not a safe target, so the call has
    // both a switch and a target to deal with.
    f.find("cable-out")->prop(keys::kListenEnabled, pa::PropVariant::of_bool(true));
    f.find("cable-out")->prop(keys::kListenTarget, pa::PropVariant::of_bstr("recv-in"));
    auto s = f.open();
    auto rs = enumerate_endpoints(**s).value();
    auto out = record(rs, "cable-out").device;
    auto r = configure_cable_listen(**s, rs, *out);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->enabled && r->target_safe && r->target.empty());
    // The switch goes off and is committed before the target is touched, and comes on only after
    // the cleared target is committed, so nothing is played to a target in the middle of a change.
    // An empty target means the default playback device.
    EXPECT_EQ(f.log, (std::vector<std::string>{"listen cable-out switch off", "commit cable-out", "listen cable-out target empty",
                                               "commit cable-out", "listen cable-out switch on", "commit cable-out"}));

    // Running it again changes nothing.
    f.log.clear();
    ASSERT_TRUE(configure_cable_listen(**s, rs, *out));
    // `rs` dates from before the first call, so the empty log also shows that the listening
    // settings are read from the device and not from the enumeration.
    EXPECT_TRUE(f.log.empty());

    // A system that drops the writes: the switch goes off again.
    FakeAudio g;
    standard_world(g);
    g.find("cable-out")->drops_listen_writes = true;
    auto s2 = g.open();
    auto rs2 = enumerate_endpoints(**s2).value();
    auto back = configure_cable_listen(**s2, rs2, *record(rs2, "cable-out").device);
    // The call succeeds although nothing was saved. A caller has to look at `enabled`; having a
    // result does not mean that the cable is being listened to.
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->enabled);
    // Dropped writes are logged too, so the final pair shows the switch going off and that change
    // being committed.
    EXPECT_EQ(g.log.back(), "commit cable-out");
    EXPECT_EQ(g.log[g.log.size() - 2], "listen cable-out switch off");
}

TEST(Listening, CableListenRefusesAVirtualDefaultAndOddTypes) {
    FakeAudio f;
    standard_world(f);
    f.set_default(Flow::Render, "cable-in");
    auto s = f.open();
    auto rs = enumerate_endpoints(**s).value();
    auto out = record(rs, "cable-out").device;
    // An empty target would follow the default device, here the cable itself. The refusal comes
    // before the first write.
    EXPECT_EQ(configure_cable_listen(**s, rs, *out).error(), "默认播放设备不可用于 CABLE Output 监听，请先选择耳机或扬声器");
    EXPECT_TRUE(f.log.empty());

    // 31 is the variant type of a wide string. The switch must be a boolean, and "yes" is not
    // interpreted.
    f.find("cable-out")->prop(keys::kListenEnabled, pa::PropVariant::of_lpwstr("yes"));
    EXPECT_EQ(read_listen_settings(**s, rs, *out).error(), "CABLE Output 监听开关属性类型异常：VARENUM(31)");
    // An empty switch value is accepted as unset, which lets the check reach the target property.
    // Its type 72 is a CLSID, where a string is expected.
    f.find("cable-out")->prop(keys::kListenEnabled, pa::PropVariant::empty());
    f.find("cable-out")->prop(keys::kListenTarget, pa::PropVariant::of_clsid(kCableJack));
    EXPECT_EQ(read_listen_settings(**s, rs, *out).error(), "CABLE Output 监听目标属性类型异常：VARENUM(72)");
    // An unplugged headphone as the target is unsafe, not an error.
    f.find("headphones")->state = pa::kStateUnplugged;
    // Enumerated again so that the list shows the headphones as unplugged.
    auto rs2 = enumerate_endpoints(**s).value();
    EXPECT_EQ(is_safe_listen_target(**s, rs2, "HEADPHONES").value(), false);
}

TEST(Listening, ReceiveListenAndListenTargetChecks) {
    struct Case {
        const char* what;
        // Holds the fault as well as the call, because the two functions under test take different
        // arguments.
        std::function<Fallible<void>(FakeAudio&)> run;
        std::string error;
    };
    // For receive listening the endpoint is checked first, then whether the headphones are there,
    // then whether they are physical, and last whether the settings were kept. "CABLE-IN" gets the
    // message for virtual devices and not the one for an unknown target, so ids match in any case.
    const std::vector<Case> cases{
        {"a send endpoint as receive", [](FakeAudio& f) { return configure_receive_listen(f, "send-out", "headphones"); },
         "Tessarin 接收端点不可用，请重新检测音频驱动。"},
        {"unplugged headphones", [](FakeAudio& f) { return configure_receive_listen(f, "recv-out", "gone"); }, "所选耳机已断开，请重新选择。"},
        {"the cable as headphones", [](FakeAudio& f) { return configure_receive_listen(f, "recv-out", "cable-in"); },
         "队友回听必须使用实体耳机或扬声器。"},
        {"headphones the system forgets", [](FakeAudio& f) {
             // Lost writes are an error here, whereas configure_cable_listen reports them through
             // its result.
             f.find("recv-out")->drops_listen_writes = true;
             return configure_receive_listen(f, "recv-out", "headphones");
         }, "Windows 未保存队友声音回听设置，请重新检测设备。"},
        {"receive listening", [](FakeAudio& f) { return configure_receive_listen(f, "recv-out", "headphones"); }, ""},
        {"the cable as listen target", [](FakeAudio& f) { return set_listen_target(f, "CABLE-IN"); }, "监听播放设备必须选择实体耳机或扬声器。"},
        {"an unknown listen target", [](FakeAudio& f) { return set_listen_target(f, "nothing"); }, "目标不是唯一的活动播放设备"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAudio f;
        standard_world(f);
        auto r = c.run(f);
        EXPECT_EQ(r ? std::string() : r.error(), c.error);
    }
}

TEST(Listening, ListenTargetLeavesAPhysicalCommunicationsDefault) {
    FakeAudio f;
    standard_world(f);
    ASSERT_TRUE(set_listen_target(f, "HEADPHONES"));
    // The communications default is a physical device already and stays as it is, so only two
    // roles are written.
    EXPECT_EQ(f.log, (std::vector<std::string>{"default headphones console", "default headphones multimedia"}));
    f.log.clear();
    f.set_default(Flow::Render, "cable-in");
    ASSERT_TRUE(set_listen_target(f, "headphones"));
    // Now the communications default is on the cable as well and has to move too, which makes
    // three writes.
    EXPECT_EQ(f.log.size(), 3u);
    // The cable's and the own driver's playback endpoints are left out, which leaves the speakers
    // and the headphones.
    auto safe = list_safe_render_endpoints(f).value();
    ASSERT_EQ(safe.size(), 2u);
    EXPECT_EQ(safe[1].device_id, "headphones");
    EXPECT_TRUE(endpoint_refs_to_json(safe).starts_with(R"([{"deviceId":"speakers","friendlyName":"Speakers"},{)"));
}

// ---- the cable's endpoints ----------------------------------------------------

TEST(CableEndpoints, InspectionFlagsAndProblems) {
    // Problems are text inside a successful report. An empty text does not mean that listening is
    // configured, as the first case shows.
    struct Case {
        const char* what;
        std::function<void(FakeAudio&)> setup;
        bool configure;
        std::string problems;
        bool configured, safe, needs_choice;
    };
    // The flags separate the causes. With the cable as default output the target is unsafe and the
    // user has to choose a device; with dropped writes the target is fine and only the saving
    // failed; with two outputs nothing is configured, as neither can be preferred.
    const std::vector<Case> cases{
        {"not listening, looking only", [](FakeAudio&) {}, false, "", false, true, false},
        {"not listening, configuring", [](FakeAudio&) {}, true, "", true, true, false},
        {"two active outputs", [](FakeAudio& f) { f.add(cable("cable-out2", Flow::Capture, "CABLE Output", std::nullopt)); }, true,
         "检测到多个活动的标准 CABLE Output 端点", false, false, false},
        {"an endpoint of unknown identity", [](FakeAudio& f) {
             // Even a disabled endpoint is reported if its identity is unknown. The text starts
             // with its id, since several endpoints may share a name.
             FakeEndpoint e;
             e.id = "odd";
             e.text(keys::kFriendlyName, "Odd");
             e.state = pa::kStateDisabled;
             f.add(e);
         }, false, "odd: Core Audio topology: Element not found. (0x80070490)", false, true, false},
        {"the cable as default output", [](FakeAudio& f) { f.set_default(Flow::Render, "cable-in"); }, true,
         "默认播放设备不可用于 CABLE Output 监听，请先选择耳机或扬声器", false, false, true},
        {"a change the system drops", [](FakeAudio& f) { f.find("cable-out")->drops_listen_writes = true; }, true,
         "Windows 未保存 CABLE Output 的监听设置", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAudio f;
        standard_world(f);
        c.setup(f);
        auto rep = inspect_cable_endpoints(f, c.configure);
        ASSERT_TRUE(rep) << rep.error();
        EXPECT_EQ(rep->problems, c.problems);
        EXPECT_EQ(rep->listen_configured, c.configured);
        EXPECT_EQ(rep->listen_target_safe, c.safe);
        EXPECT_EQ(rep->needs_render_choice, c.needs_choice);
        // Holds in every case: trouble with listening must not make the cable look absent or
        // inactive.
        EXPECT_TRUE(rep->both_present && rep->input_active && rep->output_active);
        // Looking only must not write anything.
        if (!c.configure) {
            EXPECT_TRUE(f.log.empty());
        }
    }

    FakeAudio bare;
    bare.add(physical("speakers", Flow::Render, "Speakers"));
    // The description goes as well, because it would otherwise stand in for the empty friendly
    // name.
    FakeEndpoint nameless = physical("n", Flow::Render, "");
    nameless.missing(keys::kDeviceDesc);
    bare.add(nameless);
    auto rep = inspect_cable_endpoints(bare, false).value();
    EXPECT_EQ(rep.problems, "Core Audio: a render endpoint name is unavailable");
    EXPECT_FALSE(rep.any_present || rep.input_seen || rep.output_seen);
}

TEST(CableEndpoints, HideUnhideAndCheckThe16ChannelVariant) {
    FakeAudio f;
    standard_world(f);
    // The answer is true while cable-16 is still there to be hidden, and false below once it is
    // disabled.
    EXPECT_EQ(check_16ch_hidden(f).value(), true);
    auto rep = hide_16ch_endpoints(f).value();
    EXPECT_EQ(std::tuple(rep.targets, rep.disabled, rep.failures, rep.error_text), std::tuple(1u, 1u, 0u, std::string()));
    EXPECT_EQ(f.find("cable-16")->state, pa::kStateDisabled);
    EXPECT_EQ(check_16ch_hidden(f).value(), false);
    // A disabled endpoint is no longer a target, so a second run has nothing to do and nothing to
    // fail.
    rep = hide_16ch_endpoints(f).value();
    EXPECT_EQ(std::tuple(rep.targets, rep.disabled, rep.failures), std::tuple(0u, 0u, 0u));
    // Unhiding shows the standard endpoints only.
    EXPECT_EQ(unhide_cable_endpoints(f).value(), false);
    // Still one: neither the second hide nor an unhide without work creates a policy object.
    EXPECT_EQ(f.policy_creations, 1);
    // With a standard endpoint disabled there is something to show, and the result turns from
    // false to true. cable-16 stays disabled.
    f.find("cable-in")->state = pa::kStateDisabled;
    EXPECT_EQ(unhide_cable_endpoints(f).value(), true);
    EXPECT_EQ(f.find("cable-in")->state, pa::kStateActive);
    EXPECT_EQ(f.find("cable-16")->state, pa::kStateDisabled);

    FakeAudio g;
    standard_world(g);
    // The request to hide no longer has an effect. Together with the odd endpoint this gives two
    // failures for one target: cable-16 stays active, and the identity of "odd" cannot be read.
    // The error text carries the latter.
    g.visibility_disables = false;
    FakeEndpoint odd;
    odd.id = "odd";
    odd.text(keys::kFriendlyName, "Odd");
    g.add(odd);
    rep = hide_16ch_endpoints(g).value();
    EXPECT_EQ(std::tuple(rep.targets, rep.disabled, rep.failures), std::tuple(1u, 0u, 2u));
    EXPECT_EQ(rep.error_text, "Core Audio topology: Element not found. (0x80070490)");
    // With cable-16 out of the way only "odd" is in doubt. It might be a 16-channel endpoint, so
    // the check returns the error and not false.
    g.find("cable-16")->state = pa::kStateDisabled;
    EXPECT_EQ(check_16ch_hidden(g).error(), "Core Audio topology: Element not found. (0x80070490)");
    // Takes away "odd", which was added last. The error text is empty again, so it belongs to a
    // single run.
    g.endpoints.pop_back();
    rep = hide_16ch_endpoints(g).value();
    EXPECT_EQ(rep.error_text, "");
}

TEST(CableEndpoints, NamedActiveCableEndpoint) {
    FakeAudio f;
    standard_world(f);
    EXPECT_EQ(is_active_cable_endpoint(f, true, " cable input ").value(), true);
    EXPECT_EQ(is_active_cable_endpoint(f, true, "CABLE In 16ch").value(), false);
    EXPECT_EQ(is_active_cable_endpoint(f, false, "CABLE Output").value(), true);
    EXPECT_EQ(is_active_cable_endpoint(f, false, "Microphone").value(), false);
    f.open_error = pa::make_error(pa::kServiceNotRunning, "Connection refused");
    // A blank name is answered before the audio service is opened, so the open error does not
    // show. A real name needs the service and returns that error.
    EXPECT_EQ(is_active_cable_endpoint(f, true, "  ").value(), false);
    EXPECT_EQ(is_active_cable_endpoint(f, true, "CABLE Input").error(), "Connection refused (0x88890010)");
}

}  // namespace
}  // namespace tsr
