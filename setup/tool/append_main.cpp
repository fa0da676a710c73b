// tsr-setup-append OUT IMAGE SIZE-FILE NAME=FILE...: the installer as
// shipped, its program image followed by the files it carries and their index.
#include <fstream>
#include <iostream>
#include <sstream>

#include <sys/stat.h>

#include "setup/carried.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: tsr-setup-append OUT IMAGE SIZE-FILE NAME=FILE...\n";
        return 2;
    }
    const std::string out_path = argv[1];
    std::ofstream out(out_path + ".tmp", std::ios::binary | std::ios::trunc);
    auto append = [&](const std::string& path) -> std::uint64_t {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::cerr << "cannot read " << path << "\n";
            std::exit(1);
        }
        auto before = static_cast<std::uint64_t>(out.tellp());
        out << in.rdbuf();
        return static_cast<std::uint64_t>(out.tellp()) - before;
    };
    append(argv[2]);
    tsr::setup::CarriedIndex index;
    {
        std::ifstream size(argv[3]);
        std::getline(size, index.installed_size);
    }
    for (int i = 4; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        if (eq == std::string::npos) return 2;
        // Taken before append moves the write position, so it marks where this file's bytes begin.
        const auto offset = static_cast<std::uint64_t>(out.tellp());
        index.entries[arg.substr(0, eq)] = {offset, append(arg.substr(eq + 1))};
    }
    const auto index_offset = static_cast<std::uint64_t>(out.tellp());
    out << tsr::setup::carried_tail(index, index_offset);
    out.close();
    // Stream errors stick, so one check after the close also covers the earlier writes.
    if (!out) return 1;
    ::chmod((out_path + ".tmp").c_str(), 0755);
    return std::rename((out_path + ".tmp").c_str(), out_path.c_str()) == 0 ? 0 : 1;
}
