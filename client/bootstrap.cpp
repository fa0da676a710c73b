/*
 * Builds the JSON text of a page's first state. Three reads (inputs, outputs, login) are posted
 * together, the translation status is taken under its lock, and then the jobs are awaited in a
 * fixed order. The input list goes to the cable step, the cable status updates the settings, and
 * those are repaired against both device lists before all parts are written out.
 */
#include "client/bootstrap.hpp"

#include <exception>
#include <memory>

#include "client/settings/commands.hpp"
#include "client/settings/json_form.hpp"
#include "client/vb_cable/recovery.hpp"
#include "common/oneshot.hpp"
#include "common/result.hpp"

namespace tsr {

namespace {

// The job's value, or the runtime's description of why it did not complete.
template <class T>
std::shared_ptr<Oneshot<T>> start_job(const PostBlocking& post, std::function<T()> job) {
    auto [done, result] = Oneshot<T>::make();
    // std::function needs a copyable callable, and the shared pointer makes the lambda copyable
    // whatever the sender itself allows.
    auto sender = std::make_shared<typename Oneshot<T>::Sender>(std::move(done));
    post([sender, job = std::move(job)] {
        try {
            sender->send(job());
        } catch (const std::exception& e) {
            // A job that throws still sends something, so the coroutine waiting for it wakes up
            // with the exception's text.
            sender->send(std::unexpected(std::string("the job ended abnormally: ") + e.what()));
        } catch (...) {
            sender->send(std::unexpected(std::string("the job ended abnormally")));
        }
    });
    return result;
}

template <class T>
boost::asio::awaitable<tsr::Result<T>> join_job(std::shared_ptr<Oneshot<T>> job) {
    auto v = co_await job->wait();
    if (!v && v.error() == kOneshotCancelled) co_return std::unexpected(std::string("the job was cancelled"));
    co_return v;
}

using DeviceResult = tsr::Result<std::vector<AudioDevice>>;

}  // namespace

std::string_view brand_name(std::uint8_t edition) {
    return edition == kEditionStreamer ? "岚音桥 · 主播版" : "岚音桥";
}

BootstrapSources default_bootstrap_sources() {
    BootstrapSources s;
    s.list_inputs = [] { return list_input_devices(); };
    s.list_outputs = [] { return list_output_devices(); };
    s.load_auth_state = [](CredentialStore& store) { return load_auth_state(store); };
    s.advance_cable = [](std::span<const AudioDevice> inputs) { return advance_vb_cable_recovery(inputs); };
    return s;
}

boost::asio::awaitable<tsr::Result<std::string>> bootstrap(const AppState& state,
                                                                          const PostBlocking& post,
                                                                          const BootstrapSources& sources) {
    // All three are posted before the first wait so that they overlap.
    auto job_a = start_job<DeviceResult>(post, sources.list_inputs);
    auto job_b = start_job<DeviceResult>(post, sources.list_outputs);
    // An error from an earlier job can end the coroutine while this one still runs, so the job
    // holds copies of the store pointer and the loader.
    auto job_c = start_job<AuthState>(post, [store = state.credentials, load = sources.load_auth_state] {
        return load(*store);
    });

    TranslationStatus translation;
    {
        // The inner block releases the lock before the waits below, so a slow device listing does
        // not hold up others who need the session.
        auto held = co_await state.translation->lock.scoped_lock();
        translation = build_translation_status(state.translation->session);
    }

    auto a = co_await join_job(job_a);
    // A job that threw ends the call with this prefix, but a listing that returned an error counts
    // as an empty list. If several jobs throw, the first in the order of these waits is reported.
    std::vector<AudioDevice> inputs = TSR_CO_TRY_PREFIXED("音频设备枚举线程失败：", a).value_or(std::vector<AudioDevice>{});
    auto b = co_await join_job(job_b);
    std::vector<AudioDevice> outputs = TSR_CO_TRY_PREFIXED("播放设备枚举线程失败：", b).value_or(std::vector<AudioDevice>{});
    auto c = co_await join_job(job_c);
    const auto auth_state = TSR_CO_TRY_PREFIXED("本地登录状态读取线程失败：", c);

    VbCableStatus cable = sources.advance_cable(inputs);
    // The repair has to start from the synced settings. An error in either step becomes the whole
    // reply.
    auto synced = TSR_CO_TRY(sync_settings_with_cable_status(*state.settings, cable, inputs));
    auto repaired = TSR_CO_TRY(repair_device_selection(*state.settings, std::move(synced), inputs, outputs));

    // Each part is written by its own writer; the settings writer gives text.
    try {
        // Bytes that are not UTF-8, say in a device name, are replaced; the library's default
        // would throw and lose the reply.
        auto text = [](const ordered_json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
        std::string out = "{\"edition\":" + text(std::string(edition_log_word(state.edition)));
        out += ",\"brandName\":" + text(std::string(brand_name(state.edition)));
        out += ",\"config\":" + text(runtime_config_to_json(state.config));
        out += ",\"settings\":" + settings_to_json_value(std::move(repaired));
        out += ",\"session\":" + text(auth_state_to_json(auth_state));
        out += ",\"audioDevices\":" + text(audio_devices_to_json(inputs, false));
        out += ",\"outputAudioDevices\":" + text(audio_devices_to_json(outputs, true));
        out += ",\"cable\":" + text(vb_cable_status_to_json(cable));
        out += ",\"translation\":" + text(translation_status_to_json(translation));
        out += "}";
        co_return out;
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    }
}

}  // namespace tsr
