/*
 * Lists the audio endpoints and picks the ones a voice session can use. Listing joins the host's
 * devices with a table of endpoint identities; a device whose identity cannot be read stays in the
 * list with an error text. The searches for headphones and for the send and receive endpoints run
 * over these lists and accept exactly one match. Where a device is returned from them, it is
 * looked up again by its id, since it may have gone meanwhile. Endpoint ids travel as
 * "wasapi:<id>" and are split before the host sees them.
 */
#include "client/audio.hpp"

#include <cstdio>

#include "client/win_audio_detail.hpp"
#include "common/json.hpp"
#include "common/json_record_fields.hpp"
#include "common/text.hpp"
#include "platform/os_error_text.hpp"

namespace tsr {

using namespace win_audio_detail;

namespace {

// Written before the colon by list_devices and required by split_endpoint_text, so both sides
// change together.
constexpr std::string_view kHostName = "wasapi";
constexpr std::string_view kUnknownDevice = "(未知设备)";

// Names as the device checks compare them: the wanted name trimmed, ASCII
// letters in either case.
bool check_name_matches(std::string_view device_name, std::string_view wanted) {
    return ascii_iequal(device_name, trim_unicode_white_space(wanted));
}

Fallible<std::vector<AudioDevice>> list_devices(pa::Host& host, pa::Flow flow) {
    const bool output = flow == pa::Flow::Render;
    // A failed table is no failed list: it becomes every device's identity error.
    Fallible<EndpointIdentityTable> table = endpoint_identity_table(host, flow);
    auto session = host.open();
    const std::string prefix = output ? "播放设备枚举失败：" : "设备枚举失败：";
    if (!session) return std::unexpected(prefix + layer_failure("devices", session.error()));
    // A failure to read the default output is dropped: the list still comes back, with no device
    // marked.
    std::optional<std::string> default_name;
    if (output) {
        auto d = (*session)->default_output_device();
        if (d && *d && (*d)->name) default_name = *(*d)->name;
    }
    auto devices = (*session)->devices();
    if (!devices) return std::unexpected(prefix + layer_failure("devices", devices.error()));
    std::vector<AudioDevice> out;
    for (const auto& d : *devices) {
        if (d.flow != flow) continue;
        AudioDevice a;
        // Counts the devices kept, not the host's positions: in a host list of render, capture,
        // render the second render device gets 1.
        a.index = static_cast<std::uint32_t>(out.size());
        a.name = d.name ? *d.name : std::string(kUnknownDevice);
        if (d.default_format) {
            a.channels = d.default_format->channels;
            a.rate = d.default_format->rate;
        }
        // Every device sharing the default's name is marked.
        a.is_default = output && default_name && a.name == *default_name;
        auto identity = read_device_id(d, table);
        if (identity) {
            a.is_vb_cable = identity->first;
            if (identity->second) a.audio_role = std::string(audio_role_name(*identity->second));
        } else {
            a.identity_error = identity.error();
        }
        // Without a readable id the field stays as it was; read_device_id has failed as well then,
        // so the record also carries an identity error.
        if (d.id) a.endpoint_id = std::string(kHostName) + ":" + *d.id;
        out.push_back(std::move(a));
    }
    return out;
}

// "wasapi:<id>" → the endpoint id.
std::optional<std::string> split_endpoint_text(std::string_view text) {
    // Cuts at the first colon only, so the id may hold colons itself: "wasapi:a:b" gives "a:b".
    // "wasapi:" gives an empty id, not a failure.
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.substr(0, colon) != kHostName) return std::nullopt;
    return std::string(text.substr(colon + 1));
}

bool identity_checked(const AudioDevice& d) { return !d.identity_error; }

// The two list forms share every field but isDefault, which only records of
// the output list carry.
constexpr auto kDeviceHeadFields = std::make_tuple(
    json_field("index", &AudioDevice::index), json_field("name", &AudioDevice::name),
    json_field("hostApi", &AudioDevice::host_api), json_field("channels", &AudioDevice::channels),
    json_field("rate", &AudioDevice::rate));
constexpr auto kDeviceTailFields = std::make_tuple(
    json_field("isVbCable", &AudioDevice::is_vb_cable),
    json_field("audioRole", &AudioDevice::audio_role, JsonPresence::Nullable),
    json_field("endpointId", &AudioDevice::endpoint_id),
    json_field("identityError", &AudioDevice::identity_error, JsonPresence::Nullable));
constexpr auto kInputDeviceFields = std::tuple_cat(kDeviceHeadFields, kDeviceTailFields);
// The split into head and tail lets isDefault stand between rate and isVbCable without naming the
// shared fields twice.
constexpr auto kOutputDeviceFields = std::tuple_cat(
    kDeviceHeadFields, std::make_tuple(json_field("isDefault", &AudioDevice::is_default)), kDeviceTailFields);

void write_audio_device(JsonWriter& w, const AudioDevice& device, bool output_list) {
    if (output_list) write_json_fields(w, device, kOutputDeviceFields);
    else write_json_fields(w, device, kInputDeviceFields);
}

}  // namespace

// The order of the checks decides the text: a failed table comes first, then an unreadable id,
// then an id the table lacks. The last can happen because list_devices reads the table before the
// devices, and one may appear in between.
EndpointIdentity read_device_id(const pa::Device& device, const Fallible<EndpointIdentityTable>& table) {
    TSR_CHECK(table);
    if (!device.id) return std::unexpected("音频设备 ID 读取失败：" + device.id.error().text);
    auto it = table->find(*device.id);
    if (it == table->end()) return std::unexpected(std::string("音频设备已经变化，请重新检测。"));
    return it->second;
}

Fallible<std::vector<AudioDevice>> list_input_devices(pa::Host& host) { return list_devices(host, pa::Flow::Capture); }
Fallible<std::vector<AudioDevice>> list_output_devices(pa::Host& host) { return list_devices(host, pa::Flow::Render); }
Fallible<std::vector<AudioDevice>> list_input_devices() { return list_input_devices(pa::system_host()); }
Fallible<std::vector<AudioDevice>> list_output_devices() { return list_output_devices(pa::system_host()); }

ordered_json audio_device_to_json(const AudioDevice& device, bool output_list) {
    JsonWriter w;
    write_audio_device(w, device, output_list);
    // The writer's text is parsed back into ordered_json, which keeps the keys in the order they
    // were written.
    return ordered_json::parse(w.out);
}

ordered_json audio_devices_to_json(std::span<const AudioDevice> devices, bool output_list) {
    JsonWriter w;
    w.begin_array();
    for (const auto& d : devices) write_audio_device(w, d, output_list);
    w.end_array();
    return ordered_json::parse(w.out);
}

Fallible<pa::Device> resolve_selected_device(pa::Host& host, std::string_view name) {
    auto session = host.open();
    if (!session) return std::unexpected("设备枚举失败：" + layer_failure("devices", session.error()));
    auto devices = (*session)->devices();
    if (!devices) return std::unexpected("设备枚举失败：" + layer_failure("devices", devices.error()));
    // The first capture device of that name in the host's order wins. Moving it out of the local
    // list does no harm, because the loop ends there.
    for (auto& d : *devices)
        if (d.flow == pa::Flow::Capture && d.name && check_name_matches(*d.name, name)) return std::move(d);
    return std::unexpected(std::string("音频设备已经变化，请重新选择后再开始。"));
}

// Searches by id alone and does not look at the direction, so a caller that needs an output must
// have made sure of it before. A failed session, a failed list and a missing id all give the same
// text.
Fallible<pa::Device> check_endpoint_identity(pa::Host& host, std::string_view endpoint_id) {
    auto id = split_endpoint_text(endpoint_id);
    if (!id) return std::unexpected(std::string("音频端点标识无效，请刷新设备。"));
    const std::string gone = "音频端点已经断开，请重新检测设备。";
    auto session = open_endpoint_session(host);
    if (!session) return std::unexpected(gone);
    auto devices = (*session)->devices();
    if (!devices) return std::unexpected(gone);
    for (auto& d : *devices)
        if (d.id && *d.id == *id) return std::move(d);
    return std::unexpected(gone);
}

Fallible<pa::Device> validate_headphone_device(pa::Host& host, std::string_view name) {
    if (trim_unicode_white_space(name).empty()) return std::unexpected(std::string("请先选择耳机或扬声器。"));
    auto outputs = TSR_TRY(list_output_devices(host));
    // Points into `outputs`, which must stay alive and unchanged until the last use below.
    const AudioDevice* found = nullptr;
    int matches = 0;
    for (const auto& d : outputs)
        if (check_name_matches(d.name, name)) {
            ++matches;
            found = &d;
        }
    // None and several are refused alike: with two outputs of one name, the name cannot tell which
    // is meant. Past this line `found` is set.
    if (matches != 1) return std::unexpected(std::string("所选播放设备不可用或名称重复，请重新选择耳机或扬声器。"));
    // Has to come before the next check: after a failed identity read the cable flag and the role
    // were never filled in, and a virtual endpoint would pass for a real one.
    if (found->identity_error) return std::unexpected(std::string("无法确认所选音频设备的身份，请刷新设备后重试。"));
    if (found->is_vb_cable || found->audio_role)
        return std::unexpected(std::string("耳机或扬声器不能选择虚拟音频端点，请选择实际播放声音的设备。"));
    return check_endpoint_identity(host, found->endpoint_id);
}

std::string layer_failure(std::string_view stream, const pa::Error& error) {
    // A string_view need not end in a zero byte, so the length is passed along. The detail goes to
    // stderr and the caller gets only the sentence for the error code.
    std::fprintf(stderr, "[audio:%.*s] %s\n", int(stream.size()), stream.data(), error.text.c_str());
    return platform::hresult_sentence(error.hr);
}

Fallible<pa::Device> find_game_voice_send_endpoints(pa::Host& host) {
    // A device without a role never equals "send", because an empty optional differs from any
    // text.
    auto send = [](const AudioDevice& d) { return identity_checked(d) && d.audio_role == "send"; };
    auto inputs = TSR_TRY(list_input_devices(host));
    // The capture side is only counted: it must exist exactly once, but the device returned comes
    // from the output list.
    if (std::count_if(inputs.begin(), inputs.end(), send) != 1)
        return std::unexpected(std::string("游戏语音麦克风端点不可用：请安装并启用 Tessarin 音频驱动后重新检测。"));
    auto outputs = TSR_TRY(list_output_devices(host));
    const AudioDevice* found = nullptr;
    int matches = 0;
    for (const auto& d : outputs)
        if (send(d)) {
            ++matches;
            found = &d;
        }
    if (matches != 1)
        return std::unexpected(std::string("游戏语音发送端点不可用：请安装并启用 Tessarin 音频驱动后重新检测。"));
    return check_endpoint_identity(host, found->endpoint_id);
}

// Everything is checked before configure_receive_listen is called, so a refusal here leaves the
// listening set-up as it was.
Fallible<void> validate_receive_endpoint(pa::Host& host, const AudioDevice& teammate, std::string_view headphones_name) {
    if (!identity_checked(teammate) || teammate.audio_role != "receive")
        return std::unexpected(std::string("所选设备不是有效的 Tessarin 接收端点。"));
    auto headphones = TSR_TRY(validate_headphone_device(host, headphones_name));
    if (!headphones.id) return std::unexpected(headphones.id.error().text);
    // The teammate's endpoint still has its prefix while the headphones' id comes straight from
    // the host; both go on as bare ids.
    auto receive_id = split_endpoint_text(teammate.endpoint_id);
    if (!receive_id) return std::unexpected(std::string("音频端点标识无效，请刷新设备。"));
    return configure_receive_listen(host, *receive_id, *headphones.id);
}

// Returns the endpoint text with its "wasapi:" prefix, not a device, and does not look it up
// again; the caller has to expect that it may have gone.
Fallible<std::string> find_receive_render_endpoint(pa::Host& host) {
    auto outputs = TSR_TRY(list_output_devices(host));
    const AudioDevice* found = nullptr;
    int matches = 0;
    for (const auto& d : outputs)
        if (identity_checked(d) && d.audio_role == "receive") {
            ++matches;
            found = &d;
        }
    if (matches != 1) return std::unexpected(std::string("Tessarin 接收播放端点不可用，请重新检测音频驱动。"));
    return found->endpoint_id;
}

// Blocks until the check's thread has ended, so it must not run on that thread. An empty slot
// gives false and nothing happens.
bool stop_running_audio_check(std::optional<RunningAudioCheck>& slot) {
    if (!slot) return false;
    RunningAudioCheck check = std::move(*slot);
    // Moving the value out leaves the optional engaged, so it is emptied explicitly; a second call
    // then finds nothing to stop.
    slot.reset();
    // The flag has to be set before the join, or the join would wait for a thread that was never
    // told to stop.
    check.stop->store(true);
    if (check.thread.joinable()) check.thread.join();
    return true;
}

}  // namespace tsr
