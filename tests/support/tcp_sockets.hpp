#pragma once
// This process's TCP connections to a loopback port, read from its open
// descriptors, with the options a test checks on them.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tsr::testing {

struct TcpConnection {
    int fd = -1;
    bool no_delay = false;
};

inline std::vector<TcpConnection> tcp_connections_to(int port) {
    std::vector<TcpConnection> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        int type = 0;
        socklen_t len = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
        sockaddr_in peer{};
        len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port)
            continue;
        int flag = 0;
        len = sizeof flag;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, &len) != 0) continue;
        out.push_back({fd, flag != 0});
    }
    ::closedir(dir);
    return out;
}

// The port of an "https://host:PORT" address.
inline int port_of(const std::string& base_url) { return std::atoi(base_url.substr(base_url.rfind(':') + 1).c_str()); }

}  // namespace tsr::testing
