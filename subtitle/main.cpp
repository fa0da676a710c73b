#include <csignal>
#include <cstdio>

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    std::fprintf(stderr, "tessarin-subtitle: the subtitle pipe is not available in this build yet\n");
    return 1;
}
