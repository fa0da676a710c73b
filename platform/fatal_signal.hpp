#pragma once
// The last word of a process that a fatal signal (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL) ends: one line appended to a file, written with signal-safe calls
// only, then the signal's default action.
#include <filesystem>
#include <string_view>

namespace tsr::platform {

// From now on such a signal appends "<unix seconds> <label> <signal number>"
// to `file`. A later call replaces the file and the label. False when the
// path or the label is too long to keep.
bool log_fatal_signals_to(const std::filesystem::path& file, std::string_view label);

}  // namespace tsr::platform
