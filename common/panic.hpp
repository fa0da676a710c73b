#pragma once
// Broken internal invariants end the process through `panic`, which first runs
// the process-wide fatal-error hook. Hooks chain: whoever installs one takes
// the previous hook and calls it after its own work.
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace tsr {

struct PanicInfo {
    std::string message;
    std::source_location location;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// "panicked at FILE:LINE:COLUMN: MESSAGE"
std::string describe_panic(const PanicInfo& info);

// Takes the current hook (the default one, which prints the description to
// standard error, when none was set) and leaves the default in its place.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Runs the hook, then aborts. std::terminate (an exception nobody caught) is
// routed here too once any hook has been set.
[[noreturn]] void panic(std::string_view message, std::source_location loc = std::source_location::current());

}  // namespace tsr
