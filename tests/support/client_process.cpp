/*
 * Runs programs for tests by fork and exec, inside a temporary folder tree that serves as the
 * client's home. A start either lays the home's settings over the inherited environment or takes a
 * given one whole, and both ways lead to launch, which sends stdout and stderr to files under the
 * home's root. The returned object owns the child: running collects it without blocking, wait
 * polls running, and kill_now or the destructor ends what is left. The home must outlive the
 * process, because its destructor deletes those files.
 */
#include "common/result.hpp"
#include "tests/support/client_process.hpp"

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/runtime_config.hpp"

extern char** environ;

namespace tsr::testing {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

ClientHome::ClientHome() {
    std::string pattern = (fs::temp_directory_path() / "tsr-client-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in the buffer, so pattern then holds the real
    // path.
    if (::mkdtemp(pattern.data())) root_ = pattern;
    fs::create_directories(local_data());
    fs::create_directories(runtime_dir());
    ::chmod(runtime_dir().c_str(), 0700);
    env["TESSARIN_LOCALAPPDATA"] = local_data().string();
    env["XDG_RUNTIME_DIR"] = runtime_dir().string();
}

ClientHome::~ClientHome() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
}

fs::path ClientHome::storage_folder() const {
    return local_data() / load_runtime_config(kEditionNormal).storage_id;
}

fs::path client_program() {
    const char* build = std::getenv("TSR_BUILD_DIR");
    return fs::path(build ? build : "build") / "client" / "tessarin-client";
}

tsr::Result<ClientProcess> ClientProcess::start(const ClientHome& home, std::vector<std::string> args,
                                                               std::string name, std::optional<fs::path> program) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : home.env) env[k] = v;
    return launch(home, program.value_or(client_program()), std::move(args), env, std::nullopt, std::move(name));
}

tsr::Result<ClientProcess> ClientProcess::start_as(const ClientHome& home, User user,
                                                                  const fs::path& program,
                                                                  std::vector<std::string> args,
                                                                  const std::map<std::string, std::string>& env,
                                                                  std::string name) {
    return launch(home, program, std::move(args), env, user, std::move(name));
}

tsr::Result<ClientProcess> ClientProcess::launch(const ClientHome& home, const fs::path& program_path,
                                                                std::vector<std::string> args,
                                                                const std::map<std::string, std::string>& env,
                                                                std::optional<User> user, std::string name) {
    ClientProcess p;
    // Both files are truncated at each launch, so clients running in the same home need different
    // names.
    p.out_ = home.root() / (name + ".out");
    p.err_ = home.root() / (name + ".err");

    const std::string program = program_path.string();
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(std::string("fork failed"));
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, and then no signal would come; a
        // changed parent id shows that.
        if (::getppid() != parent) ::_exit(1);
        // Opened before the switch of user, so the new user needs no right to write in the home's
        // folder.
        FILE* out = std::fopen(p.out_.c_str(), "w");
        FILE* err = std::fopen(p.err_.c_str(), "w");
        if (out) ::dup2(fileno(out), 1);
        if (err) ::dup2(fileno(err), 2);
        // Groups go first, because giving up root's user id also gives up the right to change
        // them. Exit code 126 marks a failed switch, 127 a failed execve.
        if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(user->gid, user->gid, user->gid) != 0 ||
                     ::setresuid(user->uid, user->uid, user->uid) != 0))
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Success here means only that fork worked: a program that could not be executed shows up
    // later as code 127.
    p.pid_ = pid;
    return p;
}

ClientProcess::ClientProcess(ClientProcess&& o) noexcept
    : pid_(o.pid_), reaped_(o.reaped_), code_(o.code_), out_(std::move(o.out_)), err_(std::move(o.err_)) {
    // Keeps the moved-from object's destructor from killing the child that now belongs to this
    // one.
    o.pid_ = -1;
}

ClientProcess::~ClientProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool ClientProcess::running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // Death by a signal leaves code_ empty, so wait gives nullopt for it as for a timeout;
        // running tells the two apart.
        if (WIFEXITED(status)) code_ = WEXITSTATUS(status);
        return false;
    }
    return true;
}

std::optional<int> ClientProcess::wait(std::chrono::milliseconds limit) {
    if (!wait_until([&] { return !running(); }, limit, std::chrono::milliseconds(10))) return std::nullopt;
    return code_;
}

void ClientProcess::kill_now() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
}

std::optional<std::string> command_output(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // Read to the end before waitpid, or a command that fills the pipe would block for good. End
    // of file comes only once the parent's own write end is closed too, hence the close above.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A command that execvp cannot find ends as 127 and so gives nullopt too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace tsr::testing
