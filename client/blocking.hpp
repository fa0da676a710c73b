#pragma once
// Handing blocking work (file writes, key polling) to a worker and waiting for
// it. The asynchronous runtime supplies its blocking pool through this type;
// the error is the text of a job that could not be joined (it threw or was
// cancelled), which callers put after their action's "线程失败：".
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace tsr {

using BlockingRunner = std::function<tsr::Result<void>(std::function<void()> job)>;

// A runner that starts one thread per job and joins it.
tsr::Result<void> run_on_own_thread(std::function<void()> job);

// A runner for code already on a blocking thread: runs the job right here.
tsr::Result<void> run_on_calling_thread(std::function<void()> job);

// The same for coroutines: resumes once the job is done, holding no worker
// meanwhile. The runtime's blocking pool is the usual one.
using AsyncBlockingRunner =
    std::function<boost::asio::awaitable<tsr::Result<void>>(std::function<void()> job)>;

// Runs the job on the calling thread (tests, and code already off the workers).
boost::asio::awaitable<tsr::Result<void>> run_inline(std::function<void()> job);

}  // namespace tsr
