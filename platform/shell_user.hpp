#pragma once
// Whether this process runs as the user at the desktop, as an elevated
// set-up mode must: the desktop's user owns the active session of seat0
// (logind), and this process's user is the one it serves (session_user.hpp),
// else its own. TESSARIN_TEST_SHELL_UID (a uid, or "none" for no
// active session) replaces the logind look-up in tests.
#include <string>

namespace tsr::platform {

struct ShellUserCheck {
    enum class Kind { Same, Different, Failed };
    Kind kind = Kind::Failed;
    std::string error;  // Failed: the system's text
};

ShellUserCheck check_shell_user();

}  // namespace tsr::platform
