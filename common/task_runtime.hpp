#pragma once
// The asynchronous runtime of a program: worker threads that run tasks, and a
// separate pool for blocking work (device enumeration, dialogs, file and
// process work) so that a slow job never holds up the task workers' queue.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <expected>
#include <functional>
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
    // themselves.
    template <class F>
    auto join_blocking(F job) -> std::expected<std::invoke_result_t<F>, std::string> {
        using R = std::invoke_result_t<F>;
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
    auto run_blocking(std::string_view action, F job) -> std::expected<std::invoke_result_t<F>, std::string> {
        auto joined = join_blocking(std::move(job));
        if (!joined) return std::unexpected(join_failure_text(action, joined.error()));
        return joined;
    }

    // Stops accepting work, lets running tasks finish and joins every thread.
    void shutdown();

    bool on_worker_thread() const;

    // The workers' executor, for coroutine tasks. A task that never ends
    // keeps `shutdown` waiting: such tasks live until the process ends.
    boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

    static std::string join_failure_text(std::string_view action, std::string_view description);

  private:
    void post_blocking(std::function<void()> job);

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> workers_;
    boost::asio::thread_pool blocking_;
    bool stopped_ = false;
};

}  // namespace tsr
