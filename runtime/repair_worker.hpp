#pragma once
// The repair worker: installs or repairs the web runtime through the package
// manager, or through a downloaded and signature-checked runtime installer,
// and reports every step as a line of the tool folder's "events.jsonl".
#include <filesystem>
#include <string>

namespace tsr {

struct RepairWorkerOptions {
    std::filesystem::path directory;  // the runtime tool folder
    // Only one worker on the machine installs: an exclusive lock on this file.
    std::filesystem::path lock_file;
    // The package manager, or "none" for the download path.
    std::string updater = "/usr/bin/apt-get";
    std::string package = "libwebkit2gtk-4.1-0";
    // The runtime installer; its signature is at the same address + ".minisig".
    std::string download_url;
    std::string pubkey_base64;
    // Trust anchors for the download; the system's when empty.
    std::string ca_file;
    // The folder the tool folder must lie directly in for the worker to remove it.
    std::filesystem::path temp_root;
};

// Runs the whole repair; the exit code is 0 unless the events file could not
// be written at all.
int run_repair_worker(const RepairWorkerOptions& options);

}  // namespace tsr
