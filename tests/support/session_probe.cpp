// What a copy elevated for a user reaches, seen from outside: one credential
// written or read through the client's Secret Service vault after joining the
// served user's session bus as the client does, or a program started as the
// session user.
//   tsr-session-probe write TARGET VALUE | read TARGET | run PROGRAM [ARG...]
// Exit 0 on success (a read prints the value; run gives the program's exit
// code), 2 on a vault or start error, 3 when the session bus cannot be joined.
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_vault.hpp"
#include "platform/session_user.hpp"

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    if (std::string_view(argv[1]) == "run") {
        auto child = tsr::platform::spawn_as_session_user(std::vector<std::string>(argv + 2, argv + argc), {});
        if (!child) {
            std::fprintf(stderr, "%s\n", child.error().c_str());
            return 2;
        }
        auto status = child->wait();
        if (!status || !status->code) return 2;
        return *status->code;
    }
    if (auto joined = tsr::platform::join_user_session_bus(); !joined) {
        std::fprintf(stderr, "%s\n", joined.error().c_str());
        return 3;
    }
    auto vault = tsr::platform::make_secret_service_vault();
    const std::string_view op = argv[1];
    if (op == "write" && argc == 4) {
        const std::string_view value = argv[3];
        auto r = vault->write(argv[2], {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
        if (!r) std::fprintf(stderr, "%s\n", r.error().message.c_str());
        return r ? 0 : 2;
    }
    if (op == "read") {
        auto r = vault->read(argv[2]);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().message.c_str());
            return 2;
        }
        std::fwrite(r->data(), 1, r->size(), stdout);
        return 0;
    }
    return 64;
}
