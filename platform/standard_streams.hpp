#pragma once
// The program's own standard streams.

namespace tsr::platform {

// Points standard streams the caller closed at /dev/null, so that the first
// files the program opens do not take their numbers and receive its output.
void reserve_standard_streams();

// True when standard error is a terminal (worth colouring), not a file or pipe.
bool standard_error_is_terminal();

}  // namespace tsr::platform
