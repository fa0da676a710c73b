#pragma once
// Keeping the stored tokens fresh: the single-flight refresh, the background
// task that refreshes shortly before expiry, the renewal a translation
// session asks for when the service refuses its token, and the
// generation-checked bookkeeping of the experience-config cache.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "client/auth/credentials.hpp"
#include "client/auth/requests.hpp"
#include "common/async_mutex.hpp"
#include "common/json_fwd.hpp"
#include "common/result.hpp"
#include "platform/clock.hpp"

namespace tsr {

inline constexpr std::string_view kRefreshCancelled = "AUTH_SESSION_CHANGED: 登录操作已取消。";
inline constexpr std::string_view kCallSessionChanged = "AUTH_EXPIRED: 登录状态已变更，请重新操作。";
inline constexpr std::string_view kSignInFirst = "请先登录";
// The sentence of a refused login that the service's own details map to,
// without a code.
inline constexpr std::string_view kLoginLapsed = "登录状态已失效";
inline constexpr std::chrono::seconds kRefreshRequestTimeout{15};
inline constexpr std::chrono::seconds kRefreshInterval{15};
// A token is refreshed once it expires within this margin.
inline constexpr std::uint64_t kRefreshMarginSeconds = 60;

using TokensResult = tsr::Result<Tokens>;

// Sends a named event with a JSON payload to the window of a label. Failures
// are the emitter's to swallow.
using EventEmitter = std::function<void(std::string_view window, std::string_view event, const json& payload)>;

// Whether a failure means there is no usable login: the expired code, or a
// refused or missing login's sentence, which carry none.
bool is_signed_out(std::string_view error);

boost::asio::awaitable<TokensResult> refresh_tokens(ApiClient api, std::shared_ptr<CredentialStore> store);

struct TokenRefreshSchedule {
    std::chrono::steady_clock::duration interval = kRefreshInterval;
    // Source of the wall-clock time compared with the tokens' expiry.
    const platform::Clock* clock = &platform::system_clock();
};

// One check of the background task.
boost::asio::awaitable<void> token_refresh_tick(EventEmitter emit, ApiClient api,
                                                std::shared_ptr<CredentialStore> store,
                                                const platform::Clock& clock);

// Never ends on its own; ends when its cancellation slot is emitted
// (`TaskRuntime::spawn_until_shutdown`).
boost::asio::awaitable<void> run_token_refresh(EventEmitter emit, ApiClient api,
                                               std::shared_ptr<CredentialStore> store,
                                               TokenRefreshSchedule schedule = {});

struct SessionAuthContext {
    ApiClient api;
    std::shared_ptr<CredentialStore> store;
    std::shared_ptr<AsyncMutex> renewal_lock = std::make_shared<AsyncMutex>();
};

boost::asio::awaitable<TokensResult> renew_access_token(SessionAuthContext context, std::string refused_access);

// The stored access token, or "请先登录".
tsr::Result<std::string> current_access_token(CredentialStore& store);

// The conditional fetch cache of the pass-through request.
struct ExperienceConfigCache {
    std::mutex mu;
    std::optional<std::uint64_t> generation;
    std::uint64_t call_counter = 0;
    std::shared_ptr<const json> cached_reply;
};

struct AuthorizedCall {
    std::uint64_t call_number = 0;
    std::shared_ptr<const json> cached_reply;
};

tsr::Result<AuthorizedCall> begin_authorized_call(ExperienceConfigCache& cache,
                                                                 CredentialStore& store,
                                                                 std::uint64_t expected_generation);
tsr::Result<void> check_authorized_call(ExperienceConfigCache& cache, CredentialStore& store,
                                                       std::uint64_t expected_generation);
// On success hands back the reply that was replaced or not taken.
tsr::Result<std::shared_ptr<const json>> finish_authorized_call(
    ExperienceConfigCache& cache, CredentialStore& store, std::uint64_t expected_generation, std::uint16_t status,
    std::uint64_t call_number, std::shared_ptr<const json> reply);

}  // namespace tsr
