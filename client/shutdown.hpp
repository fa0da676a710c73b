#pragma once
// The one shutdown path of the application.
#include <boost/asio/awaitable.hpp>

#include "client/app.hpp"

namespace tsr {

// A coroutine on a worker: stops the audio check, then the translation
// session, then the overlay, which ends the event loop with 0.
boost::asio::awaitable<void> shutdown_app(App& app, const AppState& state);

// Starts `shutdown_app` as a task of the application's runtime (a close
// request of "main").
void start_shutdown(App& app);

}  // namespace tsr
