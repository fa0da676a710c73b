#pragma once
// The page command that gives a page everything for its first state in one
// reply: edition, brand, configuration, repaired settings, login state, the
// device lists, the virtual cable and the translation session.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/app_state.hpp"
#include "client/services.hpp"
#include "common/result.hpp"

namespace tsr {

// "岚音桥" for the normal edition, "岚音桥 · 主播版" for the streamer edition.
std::string_view brand_name(std::uint8_t edition);

using DeviceListing = std::function<tsr::Result<std::vector<AudioDevice>>()>;

// Where the reply's parts come from; the defaults are the real subsystems.
struct BootstrapSources {
    DeviceListing list_inputs;
    DeviceListing list_outputs;
    std::function<AuthState(CredentialStore&)> load_auth_state;
    std::function<VbCableStatus(std::span<const AudioDevice> inputs)> advance_cable;
};
BootstrapSources default_bootstrap_sources();

// Hands a job to the blocking pool without waiting for it.
using PostBlocking = std::function<void(std::function<void()> job)>;

// The reply as compact JSON text, or one error text. A coroutine on a
// worker; the three reads run at once on the blocking pool meanwhile.
boost::asio::awaitable<tsr::Result<std::string>> bootstrap(const AppState& state,
                                                                          const PostBlocking& post,
                                                                          const BootstrapSources& sources);

}  // namespace tsr
