#pragma once
// What the benches that pin a program beside busy loops share: the load they
// ran under, a core list read from the command line, and the busy loops.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tsr::bench {

inline std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string one, five, fifteen;
    f >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen + " on " + std::to_string(std::thread::hardware_concurrency()) + " cores";
}

// Spinning processes on `cores`, ended with the bench.
inline std::vector<pid_t> start_busy_loops(int count, const cpu_set_t& cores) {
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::sched_setaffinity(0, sizeof cores, &cores);
            for (std::uint64_t n = 0;; ++n) asm volatile("" : "+r"(n));
        }
        if (pid > 0) pids.push_back(pid);
    }
    return pids;
}

// "0-3,6" as a set of cores.
inline cpu_set_t parse_cores(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::stringstream in(list);
    for (std::string part; std::getline(in, part, ',');) {
        if (part.empty()) continue;
        const auto dash = part.find('-');
        const int lo = std::atoi(part.substr(0, dash).c_str());
        const int hi = dash == std::string::npos ? lo : std::atoi(part.substr(dash + 1).c_str());
        for (int c = lo; c <= hi && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
    }
    return set;
}

}  // namespace tsr::bench
