/*
 * Reads the process's own arguments and program path from /proc/self; a failed read gives an empty
 * list or nullopt instead of an error.
 */
#include "platform/process.hpp"

#include <fstream>
#include <iterator>

namespace tsr::platform {

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw.size()) {
        // A nul ends each argument, so two nuls in a row give an empty argument, which is kept.
        std::size_t nul = raw.find('\0', start);
        if (nul == std::string::npos) nul = raw.size();
        args.emplace_back(raw, start, nul - start);
        start = nul + 1;
    }
    return args;
}

std::optional<std::filesystem::path> current_executable_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

}  // namespace tsr::platform
