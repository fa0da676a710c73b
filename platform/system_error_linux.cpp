#include "platform/system_error.hpp"

#include <cerrno>
#include <cstring>

namespace tsr::platform {

std::string SystemError::description() const { return std::strerror(code); }

std::string SystemError::text() const { return call + ": " + description(); }

Error SystemError::to_error(std::string_view context) const {
    std::string t = call;
    if (!context.empty()) {
        t += ' ';
        t += context;
    }
    t += ": ";
    t += description();
    const ErrorKind kind = code == ENOENT ? ErrorKind::NotFound : ErrorKind::System;
    return Error(kind, std::move(t));
}

SystemError last_error(std::string_view call) { return SystemError{std::string(call), errno}; }

}  // namespace tsr::platform
