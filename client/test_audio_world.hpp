#pragma once
// A fake endpoint world for the audio tests: speakers, headphones and a
// microphone, the virtual cable (both sides and the 16-channel variant) and
// the own driver's four endpoints with their adapter.
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_endpoints_fake.hpp"

namespace tsr::testing {

namespace pa = platform::audio;
using pa::FakeAudio;
using pa::FakeEndpoint;
using pa::Flow;
namespace keys = pa::keys;

inline const pa::Guid kCableJack = *pa::parse_guid("DFF21CE1-F70F-11D0-B917-00A0C9223196");
inline constexpr const char* kAdapter = "ROOT\\MEDIA\\0000";

inline FakeEndpoint physical(std::string id, Flow flow, std::string name) {
    FakeEndpoint e;
    e.id = id;
    e.flow = flow;
    e.text(keys::kFriendlyName, std::move(name)).text(keys::kMatchingDeviceId, "PA\\" + id);
    return e;
}

inline FakeEndpoint cable(std::string id, Flow flow, std::string name, std::optional<pa::Guid> jack = kCableJack) {
    FakeEndpoint e;
    e.id = std::move(id);
    e.flow = flow;
    e.text(keys::kFriendlyName, std::move(name)).text(keys::kMatchingDeviceId, "VBAudioVACWDM");
    if (jack) e.prop(keys::kJackSubType, pa::PropVariant::of_clsid(*jack));
    return e;
}

// The own driver's adapter node, reached from its endpoints' topology.
inline void add_own_adapter(FakeAudio& fake, const std::vector<std::string>& connected_ids) {
    for (const auto& c : connected_ids) {
        FakeEndpoint a;
        a.id = c;
        a.enumerable = false;
        a.text(keys::kInstanceId, kAdapter);
        fake.add(std::move(a));
    }
    fake.devnodes[kAdapter][keys::kDevnodeService.pid] = {pa::kDevpropTypeString, pa::wide_string_bytes("derorodevevaz"), {}, {}};
    fake.devnodes[kAdapter][keys::kDevnodeHardwareIds.pid] = {pa::kDevpropTypeStringList,
                                                              pa::wide_list_bytes({"ROOT\\DERORODEVEVAZ"}), {}, {}};
}

inline FakeEndpoint own(std::string id, Flow flow, std::string name, std::string connected) {
    FakeEndpoint e;
    e.id = std::move(id);
    e.flow = flow;
    e.text(keys::kFriendlyName, std::move(name)).text(keys::kMatchingDeviceId, "ROOT\\DERORODEVEVAZ");
    e.connected_to(connected);
    return e;
}

inline std::string connected(std::string_view filter) { return std::string(kAdapter) + "\\" + std::string(filter); }

// Speakers, headphones, a microphone, the cable (both sides and the
// 16-channel variant) and the own driver's four endpoints; speakers and the
// microphone are the defaults.
inline void standard_world(FakeAudio& f) {
    f.add(physical("speakers", Flow::Render, "Speakers"));
    f.add(physical("headphones", Flow::Render, "Headphones"));
    f.add(cable("cable-in", Flow::Render, "CABLE Input"));
    f.add(cable("cable-16", Flow::Render, "CABLE In 16ch", pa::kLineConnectorSubtype));
    f.add(own("send-in", Flow::Render, "Tessarin Send Input", connected("topologysendrender")));
    f.add(own("recv-in", Flow::Render, "Tessarin Receive Input", connected("topologyreceiverender")));
    f.add(physical("mic", Flow::Capture, "Microphone"));
    f.add(cable("cable-out", Flow::Capture, "CABLE Output", std::nullopt));
    f.add(own("send-out", Flow::Capture, "Tessarin Send Output", connected("topologysendcapture")));
    f.add(own("recv-out", Flow::Capture, "Tessarin Receive Output", connected("topologyreceivecapture")));
    add_own_adapter(f, {connected("topologysendrender"), connected("topologyreceiverender"),
                        connected("topologysendcapture"), connected("topologyreceivecapture")});
    f.set_default(Flow::Render, "speakers");
    f.set_default(Flow::Capture, "mic");
}

}  // namespace tsr::testing
