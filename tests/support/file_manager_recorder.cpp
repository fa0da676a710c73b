// A file manager for page tests: owns org.freedesktop.FileManager1 on the
// session bus and keeps OUT (JSON, replaced whole) listing every ShowItems
// call as {"uris": [...], "startup_id": "..."}, until it is killed.
//   file_manager_recorder OUT
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json.hpp"
#include "platform/testing/bus_file_manager.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
        return 2;
    }
    auto manager = tsr::platform::testing::BusFileManager::start();
    if (!manager) {
        std::fprintf(stderr, "file_manager_recorder: %s\n", manager.error().c_str());
        return 1;
    }
    const std::filesystem::path out(argv[1]);
    std::size_t written = static_cast<std::size_t>(-1);
    while (true) {
        auto calls = (*manager)->calls();
        if (calls.size() != written) {
            tsr::json list = tsr::json::array();
            for (const auto& c : calls) list.push_back({{"uris", c.uris}, {"startup_id", c.startup_id}});
            const auto tmp = out.string() + ".tmp";
            std::ofstream(tmp) << list.dump();
            std::filesystem::rename(tmp, out);
            written = calls.size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
