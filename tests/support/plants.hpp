#pragma once
// What a desktop user can plant in their own folders at a name a root
// program touches for them.

namespace tsr::testing {

enum class Plant { LinkToRootFile, DanglingIntoRootFolder, Fifo, LinkToDevZero, LinkToRootFolder, Oversized };

inline const char* plant_name(Plant p) {
    switch (p) {
        case Plant::LinkToRootFile: return "a link to a root-only 0640 file";
        case Plant::DanglingIntoRootFolder: return "a dangling link into a root-owned folder";
        case Plant::Fifo: return "a FIFO";
        case Plant::LinkToDevZero: return "a link to /dev/zero";
        case Plant::LinkToRootFolder: return "a link to a root-owned folder";
        case Plant::Oversized: return "a file over every reader's limit";
    }
    return "";
}

}  // namespace tsr::testing
