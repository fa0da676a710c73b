// A stand-in for tessarin-client in package tests: it records its arguments
// and answers the set-up modes as the environment tells it.
//   TSR_FAKE_RECORD        file that gets one line per start: the arguments, NUL-separated
//   TSR_FAKE_VB            what --setup-vb-cable writes ("done", "skipped"; nothing when unset)
//   TSR_FAKE_OWN           exit code of --setup-tessarin-audio (0, 3010 or 1)
//   TSR_FAKE_RUNTIME_EXIT  exit code of --ensure-webview2
//   TSR_FAKE_ENVIRONMENT   folder that gets, per start, its environment (one variable a line) in
//                          MODE.env, MODE the first argument ("client" without one)
// "--stay" keeps running until it is signalled.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

std::string own_folder() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<std::size_t>(n));
    return p.substr(0, p.rfind('/'));
}

void write_file(const std::string& path, const std::string& text, bool append) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
    if (*env("TSR_FAKE_ENVIRONMENT")) {
        std::string all;
        for (char** e = environ; *e; ++e) all += std::string(*e) + "\n";
        write_file(std::string(env("TSR_FAKE_ENVIRONMENT")) + "/" + (argc > 1 ? argv[1] : "client") + ".env", all,
                   false);
    }
    if (*env("TSR_FAKE_RECORD")) {
        std::string line;
        for (int i = 1; i < argc; ++i) {
            if (i > 1) line += '\0';
            line += argv[i];
        }
        write_file(env("TSR_FAKE_RECORD"), line + "\n", true);
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string status = own_folder() + "/audio-setup.status";
    if (mode == "--setup-vb-cable") {
        if (*env("TSR_FAKE_VB")) write_file(status, env("TSR_FAKE_VB"), false);
        return 0;
    }
    if (mode == "--setup-tessarin-audio") {
        int code = std::atoi(env("TSR_FAKE_OWN"));
        write_file(status, code == 0 ? "done" : code == 3010 ? "reboot_required" : "failed:driver_install_failed", false);
        return code;
    }
    if (mode == "--ensure-webview2") return std::atoi(env("TSR_FAKE_RUNTIME_EXIT"));
    if (mode == "--stay") {
        for (;;) ::pause();
    }
    return 0;
}
