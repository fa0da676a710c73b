#pragma once
// The exit codes the programs end with, and the one way to end a process
// from deep inside it. An orderly end returns from main instead; a broken
// invariant goes through `panic`.
#include <functional>

namespace tsr {

enum class ExitCode : int {
    Ok = 0,
    Failure = 1,                  // the renderer after a failure, a set-up step that failed
    ContextCreationFailed = 101,  // the client's application context could not be built
    RebootRequired = 3010,        // a driver set-up that needs a restart
};

// Registers a step to run before `end_process` ends the process (the log's
// drain). Steps run once, newest first.
void on_process_end(std::function<void()> step);

// Runs the registered steps, flushes the standard streams and ends the
// process with `code` without unwinding the other threads.
[[noreturn]] void end_process(ExitCode code);

}  // namespace tsr
