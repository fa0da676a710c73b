#include "common/task_runtime.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdio>

namespace tsr {

namespace {
thread_local const TaskRuntime* current_runtime = nullptr;
}

TaskRuntime::TaskRuntime(unsigned workers, unsigned blocking_threads)
    : blocking_(blocking_threads ? blocking_threads : 16) {
    if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    guard_.emplace(boost::asio::make_work_guard(io_));
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        workers_.emplace_back([this] {
            current_runtime = this;
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (const std::exception& e) {
                    // A task that throws must not take a worker with it.
                    std::fprintf(stderr, "task failed: %s\n", e.what());
                } catch (...) {
                    std::fprintf(stderr, "task failed\n");
                }
            }
        });
    }
}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::spawn(std::function<void()> task) { boost::asio::post(io_, std::move(task)); }

void TaskRuntime::post_blocking(std::function<void()> job) { boost::asio::post(blocking_, std::move(job)); }

void TaskRuntime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    guard_.reset();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
    blocking_.join();
}

bool TaskRuntime::on_worker_thread() const { return current_runtime == this; }

std::string TaskRuntime::join_failure_text(std::string_view action, std::string_view description) {
    std::string out(action);
    out += "线程失败：";
    out += description;
    return out;
}

}  // namespace tsr
