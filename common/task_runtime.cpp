/*
 * Runs tasks and coroutines on threads that share one io_context, with a second pool for jobs that
 * block. A work guard keeps idle workers inside run(). Shutdown signals the long-lived coroutines
 * to stop, drops the guard and joins both pools once their work has ended. Counts of running
 * workers and blocking jobs let a timed shutdown wait before it commits to joining.
 */
#include "common/task_runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cstdio>

namespace tsr {

namespace {
thread_local const TaskRuntime* current_runtime = nullptr;
}

TaskRuntime::TaskRuntime(unsigned workers, unsigned blocking_threads)
    : blocking_(blocking_threads ? blocking_threads : 16) {
    // hardware_concurrency() may return 0 when the number is unknown; the clamp turns that into 2.
    if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    guard_.emplace(boost::asio::make_work_guard(io_));
    workers_.reserve(workers);
    // Set before the first thread starts, because each worker subtracts itself on its way out.
    workers_running_ = workers;
    for (unsigned i = 0; i < workers; ++i) {
        workers_.emplace_back([this] {
            current_runtime = this;
            for (;;) {
                try {
                    // Returns normally only when the guard is gone and no work is left. After an
                    // exception the loop enters run() again, which Asio allows without a restart.
                    io_.run();
                    break;
                } catch (const std::exception& e) {
                    // A task that throws must not take a worker with it.
                    std::fprintf(stderr, "task failed: %s\n", e.what());
                } catch (...) {
                    std::fprintf(stderr, "task failed\n");
                }
            }
            std::lock_guard lock(end_mu_);
            --workers_running_;
            end_cv_.notify_all();
        });
    }
}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::spawn(std::function<void()> task) { boost::asio::post(io_, std::move(task)); }

void TaskRuntime::post_blocking(std::function<void()> job) { post_counted(std::move(job)); }

void TaskRuntime::blocking_job_done() {
    std::lock_guard lock(end_mu_);
    --blocking_jobs_;
    end_cv_.notify_all();
}

// A long-lived task runs on a strand of its own, so the stop signal is
// emitted where the task's operations install their cancellation handlers.
struct TaskRuntime::LongLived {
    explicit LongLived(boost::asio::io_context& io) : strand(boost::asio::make_strand(io)) {}
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    boost::asio::cancellation_signal stop;
};

void TaskRuntime::spawn_until_shutdown(boost::asio::awaitable<void> task) {
    auto entry = std::make_shared<LongLived>(io_);
    std::list<std::shared_ptr<LongLived>>::iterator it;
    {
        std::lock_guard lock(long_lived_mu_);
        it = long_lived_.insert(long_lived_.end(), entry);
    }
    boost::asio::co_spawn(entry->strand, std::move(task),
                          boost::asio::bind_cancellation_slot(entry->stop.slot(), [this, it](std::exception_ptr) {
                              std::lock_guard lock(long_lived_mu_);
                              // A list iterator stays valid while other entries come and go, so
                              // each task can remove just its own.
                              long_lived_.erase(it);
                          }));
}

void TaskRuntime::stop_accepting() {
    if (!guard_) return;
    {
        std::lock_guard lock(long_lived_mu_);
        // The signal is emitted on the task's own strand, never alongside its handlers. The
        // captured pointer keeps the entry alive if the task ends first.
        for (const auto& task : long_lived_)
            boost::asio::post(task->strand, [task] { task->stop.emit(boost::asio::cancellation_type::terminal); });
    }
    guard_.reset();
}

void TaskRuntime::join_all() {
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
    blocking_.join();
    stopped_ = true;
}

void TaskRuntime::shutdown() {
    if (stopped_) return;
    stop_accepting();
    join_all();
}

bool TaskRuntime::shutdown_within(std::chrono::milliseconds limit) {
    if (stopped_) return true;
    stop_accepting();
    {
        std::unique_lock lock(end_mu_);
        // On a timeout nothing has been joined, so a later call can wait again; the destructor
        // then waits without a limit.
        if (!end_cv_.wait_for(lock, limit, [this] { return workers_running_ == 0 && blocking_jobs_ == 0; }))
            return false;
    }
    join_all();
    return true;
}

bool TaskRuntime::on_worker_thread() const { return current_runtime == this; }

bool TaskRuntime::on_any_worker_thread() { return current_runtime != nullptr; }

std::string TaskRuntime::join_failure_text(std::string_view action, std::string_view description) {
    std::string out(action);
    out += "线程失败：";
    out += description;
    return out;
}

}  // namespace tsr
