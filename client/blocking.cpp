/*
 * Runs a job on a new thread or on the calling one and turns what it throws into an error text.
 */
#include "client/blocking.hpp"
#include "common/result.hpp"

#include <exception>
#include <optional>
#include <thread>

namespace tsr {

tsr::Result<void> run_on_own_thread(std::function<void()> job) {
    // Written by the worker and read after join, which orders the two, so no lock is needed.
    std::optional<std::string> failure;
    try {
        std::thread worker([&] {
            // An exception that left the thread's function would end the whole program, so it is
            // caught inside.
            try {
                job();
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
                failure = "the job ended with an unknown failure";
            }
        });
        worker.join();
    } catch (const std::system_error& e) {
        // The job has not run in this case.
        return std::unexpected(std::string("cannot start a worker thread: ") + e.what());
    }
    if (failure) return std::unexpected(*failure);
    return {};
}

tsr::Result<void> run_on_calling_thread(std::function<void()> job) {
    try {
        job();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("the job ended with an unknown failure"));
    }
    return {};
}

boost::asio::awaitable<tsr::Result<void>> run_inline(std::function<void()> job) {
    co_return run_on_calling_thread(std::move(job));
}

}  // namespace tsr
