#pragma once
// The self-updater's operations as the pages reach them: the command
// check_app_update and the shell's "plugin:updater|check", "|download",
// "|install" and "|download_and_install", all over one resource table per
// window.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/self_updater.hpp"
#include "common/result.hpp"
#include "common/task_runtime.hpp"
#include "platform/webview_shell.hpp"

namespace tsr {

struct UpdaterRoutes {
    std::function<tsr::Result<UpdaterConfig>()> config;
    std::function<std::shared_ptr<HttpClient>()> http;
    UpdateResources* resources = nullptr;
    // Starts the installer from the verified package bytes.
    std::function<tsr::Result<void>(std::string_view installer)> hand_over;
    // The client's one shutdown path, once the installer has started.
    std::function<void()> shutdown;
};

// Checks and keeps a found update under a new number of `window`'s table:
// the page's reply, or null when there is none.
boost::asio::awaitable<tsr::Result<ordered_json>> check_and_keep_update(
    const UpdaterRoutes& routes, std::string window, std::chrono::milliseconds timeout, HeaderList headers);

// Fetches the entry's package and keeps it only when its signature holds.
boost::asio::awaitable<tsr::Result<void>> download_update(const UpdaterRoutes& routes,
                                                                         std::string window, std::uint32_t rid);

// Takes a "plugin:updater|…" call (the permission was checked): false when
// it is not one. The work runs as a task of `runtime`.
bool route_updater_call(const UpdaterRoutes& routes, TaskRuntime& runtime, platform::PageCall& call);

}  // namespace tsr
