#pragma once
// Work for the window thread from elsewhere. A coroutine awaits it without
// holding its worker; a thread that may wait (the blocking pool, a thread of
// its own) blocks for it. Either way the job that carries the work answers
// its waiter exactly once: with the result when the window thread runs it,
// or with kWindowThreadStopped when the shell destroys it unrun.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/oneshot.hpp"
#include "common/panic.hpp"
#include "common/result.hpp"
#include "common/task_runtime.hpp"
#include "platform/webview_shell.hpp"

namespace tsr {

inline constexpr std::string_view kWindowThreadStopped = "the window thread has stopped";

template <class F>
using WindowThreadResult = tsr::Result<std::invoke_result_t<F>>;

namespace window_thread_detail {

template <class F>
class Job {
  public:
    using Done = std::move_only_function<void(WindowThreadResult<F>)>;
    Job(F fn, Done done) : fn_(std::move(fn)), done_(std::move(done)) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() {
        if (done_) finish(std::unexpected(std::string(kWindowThreadStopped)));
    }
    // What it throws would end the process from inside the toolkit's loop;
    // the waiter gets it as its failure instead.
    void run() { finish(TaskRuntime::run_catching(*fn_)); }

  private:
    // What the work holds goes before its waiter resumes.
    void finish(WindowThreadResult<F> result) {
        fn_.reset();
        Done done = std::move(done_);
        done_ = nullptr;
        done(std::move(result));
    }

    std::optional<F> fn_;
    Done done_;
};

template <class F>
void post_job(platform::Shell& shell, F fn, typename Job<F>::Done done) {
    // The shell's queue copies what it holds: the copies share one job.
    auto job = std::make_shared<Job<F>>(std::move(fn), std::move(done));
    shell.post([job] { job->run(); });
}

// Not a coroutine: nothing that owns memory is built inside one.
template <class F>
std::shared_ptr<Oneshot<std::invoke_result_t<F>>> post_for_coroutine(platform::Shell& shell, F fn) {
    using R = std::invoke_result_t<F>;
    auto made = Oneshot<R>::make();
    post_job(shell, std::move(fn),
             [sender = std::move(made.first)](WindowThreadResult<F> r) mutable { sender.send(std::move(r)); });
    return made.second;
}

}  // namespace window_thread_detail

// Runs `fn` on the window thread (directly without a shell, or when already
// there) and resumes on the awaiting coroutine's executor with its result.
template <class F>
auto window_thread(platform::Shell* shell, F fn) -> boost::asio::awaitable<WindowThreadResult<F>> {
    if (!shell || shell->on_window_thread()) co_return TaskRuntime::run_catching(fn);
    std::shared_ptr<Oneshot<std::invoke_result_t<F>>> result =
        window_thread_detail::post_for_coroutine(*shell, std::move(fn));
    co_return co_await result->wait();
}

// The same for a thread that may wait. Never on a task worker: a parked
// worker may be the one the window thread is waiting for.
template <class F>
WindowThreadResult<F> wait_for_window_thread(platform::Shell& shell, F fn) {
    if (shell.on_window_thread()) return TaskRuntime::run_catching(fn);
    if (TaskRuntime::on_any_worker_thread())
        panic("wait_for_window_thread on a task worker: co_await window_thread instead");
    std::promise<WindowThreadResult<F>> promise;
    auto answer = promise.get_future();
    window_thread_detail::post_job(shell, std::move(fn),
                                   [p = std::move(promise)](WindowThreadResult<F> r) mutable { p.set_value(std::move(r)); });
    return answer.get();
}

}  // namespace tsr
