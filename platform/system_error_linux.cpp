/*
 * Turns a failed call and its errno into log text, words for the player, or an Error carrying
 * both. The text is built on description(), so a given reason replaces the errno's own wording
 * there, while sentence() goes by the code alone.
 */
#include "platform/system_error.hpp"

#include <cerrno>
#include <cstring>

#include "platform/os_error_text.hpp"

namespace tsr::platform {

std::string SystemError::description() const { return reason.empty() ? std::string(std::strerror(code)) : reason; }

std::string SystemError::sentence() const { return os_error_sentence(code); }

std::string SystemError::text() const { return call + ": " + description(); }

Error SystemError::to_error(std::string_view context) const {
    std::string t = call;
    if (!context.empty()) {
        t += ' ';
        t += context;
    }
    t += ": ";
    t += description();
    // A plain ELOOP stays System; with a reason it becomes Invalid.
    ErrorKind kind = code == ENOENT ? ErrorKind::NotFound : ErrorKind::System;
    // The file layer's refusals of what stands at a name.
    if (!reason.empty() && (code == ELOOP || code == EFBIG || code == ENXIO || code == EISDIR))
        kind = ErrorKind::Invalid;
    return Error(kind, std::move(t), sentence());
}

SystemError last_error(std::string_view call) { return SystemError{std::string(call), errno}; }

}  // namespace tsr::platform
