#pragma once
// A failed system call as a value: which call, and the errno it set.
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tsr::platform {

struct SystemError {
    std::string call;  // "open", "pidfd_open", ...
    int code = 0;      // errno
    // A sentence that says more than the errno's description (the file
    // layer's refusals name the path and why); empty for a plain failure.
    std::string reason;

    // "open: No such file or directory"
    std::string text() const;
    // The reason when there is one, else the errno's own description;
    // without the call.
    std::string description() const;
    // The player's words for the errno (os_error_text.hpp); the log keeps text().
    std::string sentence() const;
    // As an error between modules, with `context` (a path, a program) after the call.
    Error to_error(std::string_view context = {}) const;
    operator Error() const { return to_error(); }
};

// errno as it stands after the call named.
SystemError last_error(std::string_view call);

template <class T>
using SysResult = Result<T, SystemError>;

}  // namespace tsr::platform
