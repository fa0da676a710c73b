#pragma once
// The asynchronous runtime of a program: worker threads that run tasks, and a
// separate pool for blocking work (device enumeration, dialogs, file and
// process work) so that a slow job never holds up the task workers' queue.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/oneshot.hpp"
#include "common/panic.hpp"
#include "common/result.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <mutex>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace tsr {

class TaskRuntime {
  public:
    // Zero counts pick a size from the machine.
    explicit TaskRuntime(unsigned workers = 0, unsigned blocking_threads = 0);
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Runs `task` on a worker. Never blocks the caller.
    void spawn(std::function<void()> task);

    // Runs `job` on the blocking pool; the future carries its exception when
    // it threw.
    template <class F>
    auto spawn_blocking(F job) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto packaged = std::make_shared<std::packaged_task<R()>>(std::move(job));
        auto fut = packaged->get_future();
        post_blocking([packaged] { (*packaged)(); });
        return fut;
    }

    // Runs `job` on the blocking pool and waits for it. A job that cannot be
    // joined (it threw, or the runtime was stopped before it ran) fails with
    // the failure's bare description, for callers that name the action
    // themselves. Never from a worker: a parked worker may be the one the
    // pool's job, or a lock holder, needs.
    template <class F>
    auto join_blocking(F job) -> tsr::Result<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        if (on_any_worker_thread()) panic("join_blocking on a task worker: co_await async_blocking instead");
        auto fut = spawn_blocking(std::move(job));
        try {
            if constexpr (std::is_void_v<R>) {
                fut.get();
                return {};
            } else {
                return fut.get();
            }
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        } catch (...) {
            return std::unexpected(std::string("unknown failure"));
        }
    }

    // As `join_blocking`, with the failure given as the action's name,
    // "线程失败：" and the failure's description.
    template <class F>
    auto run_blocking(std::string_view action, F job) -> tsr::Result<std::invoke_result_t<F>> {
        auto joined = join_blocking(std::move(job));
        if (!joined) return std::unexpected(join_failure_text(action, joined.error()));
        return joined;
    }

    // For coroutines: runs `job` on the blocking pool and resumes when it is
    // done, without holding a worker meanwhile. Fails as `join_blocking`
    // does ("cancelled" when the pool dropped the job).
    template <class F>
    auto async_blocking(F job) -> boost::asio::awaitable<tsr::Result<std::invoke_result_t<F>>> {
        using R = std::invoke_result_t<F>;
        // No structured bindings in coroutines: g++ 12 miscompiles them.
        auto made = Oneshot<R>::make();
        std::shared_ptr<Oneshot<R>> result = made.second;
        post_counted([done = std::move(made.first), job = std::move(job)]() mutable { done.send(run_catching(job)); });
        co_return co_await result->wait();
    }

    // A coroutine that runs until the runtime shuts down (a refresh loop, an
    // event stream): `shutdown` cancels the operation it is waiting in, and
    // every later one, so it ends.
    void spawn_until_shutdown(boost::asio::awaitable<void> task);

    // Stops the tasks of `spawn_until_shutdown`, lets running tasks finish
    // and joins every thread.
    void shutdown();

    // The same, waiting at most `limit` for what still runs (tasks and
    // blocking jobs). False when something was still running then: its
    // threads go on, and `shutdown` or the destructor would wait for them,
    // so a caller that cannot wait ends the process instead (`end_process`).
    bool shutdown_within(std::chrono::milliseconds limit);

    bool on_worker_thread() const;
    // Whether the calling thread is a task worker of any runtime: such a
    // thread must never wait for a lock or a future.
    static bool on_any_worker_thread();

    // The workers' executor, for coroutine tasks.
    boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

    static std::string join_failure_text(std::string_view action, std::string_view description);

    // Runs `job`, with what it throws as its failure's description.
    template <class F>
    static auto run_catching(F& job) -> tsr::Result<std::invoke_result_t<F>> {
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
                job();
                return {};
            } else {
                return job();
            }
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        } catch (...) {
            return std::unexpected(std::string("unknown failure"));
        }
    }

  private:
    void post_blocking(std::function<void()> job);
    // Posts `job` to the blocking pool, counted until it has run.
    template <class F>
    void post_counted(F job) {
        {
            std::lock_guard lock(end_mu_);
            ++blocking_jobs_;
        }
        boost::asio::post(blocking_, [this, job = std::move(job)]() mutable {
            struct Done {
                TaskRuntime* runtime;
                ~Done() { runtime->blocking_job_done(); }
            } done{this};
            job();
        });
    }
    void blocking_job_done();
    void stop_accepting();
    void join_all();

    // What still runs, for `shutdown_within`.
    std::mutex end_mu_;
    std::condition_variable end_cv_;
    unsigned workers_running_ = 0;
    std::size_t blocking_jobs_ = 0;

    struct LongLived;
    std::mutex long_lived_mu_;
    std::list<std::shared_ptr<LongLived>> long_lived_;

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> workers_;
    boost::asio::thread_pool blocking_;
    bool stopped_ = false;
};

}  // namespace tsr
