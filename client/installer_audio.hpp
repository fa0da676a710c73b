#pragma once
// The two elevated audio set-up modes the installation package runs the
// client in. They read the first argument after the program name only.
namespace tsr {

// "--setup-tessarin-audio" ends the process with its own exit code;
// "--setup-vb-cable" runs and returns true; anything else returns false at
// once. Both write audio-setup.status beside the program. The virtual devices
// are not part of this build yet: the first mode writes "failed:…" and ends
// with 1, the second writes "skipped".
bool run_audio_setup_mode();

}  // namespace tsr
