#include <csignal>
#include <cstdio>

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    std::fprintf(stderr, "tessarin-setup: the installer is not available in this build yet\n");
    return 1;
}
