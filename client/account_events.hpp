#pragma once
// The account event stream: while the user is signed in one task keeps a
// WebSocket open to the service's account event endpoint, sends the current
// talent subscription on it, forwards what the service pushes to the main
// page as "account:event", reports its connection state there too, and
// reconnects after failures with a growing delay. The state in the
// application state holds the subscription (a latest-value channel that
// outlives the task) and the running task.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "client/auth/refresh.hpp"
#include "client/auth/requests.hpp"
#include "client/runtime_config.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/wait_clock.hpp"
#include "common/watch.hpp"

namespace tsr {

class AccountEventsTask;

struct AccountEventsState {
    // The current talent subscription message.
    WatchSender<json> subscription{json::object()};
    // None, or the last task started (it may have ended since).
    std::shared_ptr<AccountEventsTask> task;
};

// {"cards":false,"recruits":[],"type":"talent.subscribe"}: no "people" yet.
AccountEventsState initial_talent_subscription();
// Publishes a full subscription; the caller holds the state's lock.
void build_talent_subscription(AccountEventsState& state, std::vector<std::string> recruits, bool cards,
                               std::vector<std::string> people);
// The subscription as it goes on the socket: compact, keys in order.
std::string talent_subscription_text(const json& subscription);

using RandomSource = std::function<tsr::Result<void>(std::span<std::uint8_t>)>;

struct AccountEventsInputs {
    EventEmitter emit;
    ClientRuntimeConfig config;
    std::shared_ptr<CredentialStore> store;
    ApiClient api;
    const WaitClock* clock = &real_wait_clock();
    RandomSource random;  // the system's secure random source when empty
};

// The endpoint: the WebSocket base URL without trailing "/" and the path.
std::string account_events_url(std::string_view ws_base_url);

// Starts the task on `executor` unless the recorded one still runs; true
// when a new task started. The caller holds the state's lock.
bool spawn_account_events(AccountEventsState& state, boost::asio::any_io_executor executor,
                          AccountEventsInputs inputs);
bool account_events_running(const AccountEventsState& state);
// Sets the task's stop signal, waits up to `grace` for it to end, then aborts
// it and waits until it has ended; the task is forgotten. Blocks the caller.
void stop_account_events(AccountEventsState& state, std::chrono::milliseconds grace);

}  // namespace tsr
