/*
 * Ends the process on a fatal error after running one replaceable hook. `panic` copies the current
 * hook under a mutex, calls it and aborts; `on_terminate` turns an uncaught exception into a
 * message and takes the same path.
 */
#include "common/panic.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace tsr {

namespace {

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

void default_hook(const PanicInfo& info) {
    std::string text = describe_panic(info);
    std::fprintf(stderr, "%s\n", text.c_str());
}

PanicHook& current_hook() {
    static PanicHook hook = default_hook;
    return hook;
}

// Set by the first panic and never cleared; a later one goes straight to the abort.
std::atomic<bool> panicking{false};

void on_terminate() {
    std::string message = "terminate called without an active exception";
    // Null when std::terminate was called with no exception in flight, for example by destroying a
    // joinable std::thread; the default message then stands.
    if (auto ex = std::current_exception()) {
        try {
            std::rethrow_exception(ex);
        } catch (const std::exception& e) {
            message = std::string("uncaught exception: ") + e.what();
        } catch (...) {
            message = "uncaught exception of unknown type";
        }
    }
    // The throw site is not known here, so the reported location is this line.
    panic(message, std::source_location::current());
}

}  // namespace

std::string describe_panic(const PanicInfo& info) {
    return std::string("panicked at ") + info.location.file_name() + ":" + std::to_string(info.location.line()) +
           ":" + std::to_string(info.location.column()) + ": " + info.message;
}

PanicHook take_panic_hook() {
    std::lock_guard lock(hook_mutex());
    PanicHook h = std::move(current_hook());
    current_hook() = default_hook;
    // An empty function may have been set; the caller still gets a hook it can call.
    return h ? h : PanicHook(default_hook);
}

void set_panic_hook(PanicHook hook) {
    std::lock_guard lock(hook_mutex());
    current_hook() = std::move(hook);
    std::set_terminate(on_terminate);
}

void panic(std::string_view message, std::source_location loc) {
    // A panic inside the hook must not recurse forever.
    if (!panicking.exchange(true)) {
        PanicHook hook;
        {
            // Held for the copy only: a hook that calls take_panic_hook or set_panic_hook would
            // otherwise deadlock.
            std::lock_guard lock(hook_mutex());
            hook = current_hook();
        }
        if (hook) hook(PanicInfo{std::string(message), loc});
    }
    std::abort();
}

}  // namespace tsr
