/*
 * Tells whether the desktop shell on seat0 runs as the user this process serves. The shell's user
 * id comes from TESSARIN_TEST_SHELL_UID when that is set and not empty, else from the active
 * session of seat0, and is then compared with session_uid(). With no such session the answer is
 * Different; another lookup error gives Failed with its text.
 */
#include "platform/shell_user.hpp"

#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/session_user.hpp"

namespace tsr::platform {

namespace {

std::optional<uid_t> parse_uid(const char* text) {
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno || *end || text[0] == '-') return std::nullopt;
    return static_cast<uid_t>(v);
}

}  // namespace

ShellUserCheck check_shell_user() {
    using K = ShellUserCheck::Kind;
    uid_t shell = 0;
    if (const char* t = std::getenv("TESSARIN_TEST_SHELL_UID"); t && *t) {
        if (std::strcmp(t, "none") == 0) return {K::Different, {}};
        auto u = parse_uid(t);
        if (!u) return {K::Failed, "TESSARIN_TEST_SHELL_UID is not a user id"};
        shell = *u;
    } else {
        char* session = nullptr;
        int r = sd_seat_get_active("seat0", &session, nullptr);
        // No seat or no active session there: no desktop shell to compare with.
        if (r == -ENODATA || r == -ENXIO || r == -ENOENT) return {K::Different, {}};
        if (r < 0) return {K::Failed, std::strerror(-r)};
        // The session can end between the two calls, so its absence is again Different, not a
        // failure.
        r = sd_session_get_uid(session, &shell);
        std::free(session);
        if (r == -ENXIO || r == -ENODATA) return {K::Different, {}};
        if (r < 0) return {K::Failed, std::strerror(-r)};
    }
    return {shell == session_uid() ? K::Same : K::Different, {}};
}

}  // namespace tsr::platform
