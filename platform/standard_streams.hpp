#pragma once
// The program's own standard streams.

namespace tsr::platform {

// Points standard streams the caller closed at /dev/null, so that the first
// files the program opens do not take their numbers and receive its output.
void reserve_standard_streams();

}  // namespace tsr::platform
