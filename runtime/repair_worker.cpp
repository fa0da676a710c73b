/*
 * Repairs the web runtime in a process of its own, either through the system's updater or with a
 * downloaded installer whose signature is checked. It takes a lock, prepares the commands, runs
 * them in order and cleans up, appending a line to the events file at each phase. The window
 * follows those lines and can answer with the detach file, which stops the work before
 * installation begins but not after. The outcome travels in the events, not in the exit code,
 * which is 0 for busy, failed and finished runs alike.
 */
#include "runtime/repair_worker.hpp"

#include <optional>
#include <vector>

#include "common/minisign.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "runtime/http_transfer.hpp"
#include "runtime/repair_progress.hpp"

namespace tsr {

namespace {

namespace fs = std::filesystem;

// Thrown to give up before installing. The flag selects "signature_failed" over "failed", and with
// it the message the window shows.
struct Abort {
    bool signature = false;
};

// Opens the file anew for each line and appends, so earlier lines stay in place. A line that
// cannot be written is dropped and the repair goes on.
class Publisher {
  public:
    explicit Publisher(const fs::path& dir) : path_(dir / kRuntimeEventsFile) {}
    void publish(const char* phase, std::uint64_t bytes = 0, std::int64_t total = 0, std::int64_t code = 0) {
        std::string line = runtime_event_line({phase, bytes, total, code});
        if (auto fd = platform::open_file(path_, platform::OpenFor::Append, 0600)) (void)platform::write_all(fd->get(), line);
    }

  private:
    fs::path path_;
};

// The file's existence is the signal; its text is not read.
bool detached(const fs::path& dir) { return platform::file_exists(dir / kRuntimeDetachFile); }

// A program that runs as root must be root's alone.
bool trusted_program(const std::string& path) {
    auto info = platform::file_info(path, true);
    return info && info->type == platform::FileType::Regular && info->owner == 0 && !info->others_may_write() &&
           info->owner_may_run();
}

// Runs a program and waits for it without limit; its exit code, or -1.
int run_and_wait(const std::vector<std::string>& argv) {
    platform::SpawnOptions o;
    o.argv = argv;
    o.in = platform::Stdio::null();
    o.out = platform::Stdio::null();
    auto child = platform::spawn(o);
    // A program that could not be executed gives 127, as in a shell. Below, death by a signal
    // gives 128 plus its number, so signal 9 becomes 137.
    if (!child) return child.error().call == "execve" ? 127 : -1;
    auto status = child->wait();
    if (!status) return -1;
    if (status->code) return *status->code;
    return status->signal ? 128 + *status->signal : -1;
}

// The download's own limits: 20 s to connect, redirects followed.
HttpTransferOptions download_options(const RepairWorkerOptions& o) {
    HttpTransferOptions t;
    t.follow_redirects = true;
    t.connect_timeout = std::chrono::seconds(20);
    t.ca_file = o.ca_file;
    return t;
}

// A reply the worker takes: a whole body with status 200, or none at all
// for a protocol without one.
bool received_whole(const HttpResult& got) {
    return got && got->body && (got->status == 0 || got->status == 200);
}

std::optional<std::string> fetch_text(const std::string& url, const RepairWorkerOptions& o) {
    HttpTransferOptions t = download_options(o);
    t.total_timeout = std::chrono::seconds(60);
    HttpRequest r;
    r.url = url;
    // A signature file is a few short lines, so a larger reply is not wanted.
    r.max_body_bytes = 4096;
    HttpResult got = run_http_transfer(std::move(r), std::move(t));
    if (!received_whole(got)) return std::nullopt;
    return std::move(*got->body);
}

// The installer, downloaded in chunks and checked; throws Abort.
fs::path download_installer(const RepairWorkerOptions& o, Publisher& events) {
    const fs::path target = o.directory / "runtime-installer";
    // Sent before connecting, so the window shows the download phase while no byte has arrived.
    events.publish("download", 0, 0);
    auto file = platform::open_file(target, platform::OpenFor::Truncate, 0600);
    if (!file) throw Abort{};
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> total;
    HttpTransferOptions t = download_options(o);
    // 20 s without a byte ends the transfer.
    t.low_speed_bytes = 1;
    t.low_speed_time = std::chrono::seconds(20);
    t.receive_buffer_bytes = 65536;
    // Runs for each received chunk, and returning false ends the transfer. The published byte
    // count is what the window's idle limit watches, so a slow but moving download keeps it
    // waiting.
    t.body_sink = [&](std::string_view chunk, std::optional<std::uint64_t> declared) {
        // Stop before writing anything more once the window has stopped waiting.
        if (detached(o.directory)) return false;
        if (!platform::write_all(file->get(), chunk)) return false;
        bytes += chunk.size();
        if (declared) total = declared;
        // A total of -1 means that the server declared no size.
        events.publish("download", bytes, total ? static_cast<std::int64_t>(*total) : -1);
        return true;
    };
    HttpRequest r;
    r.url = o.download_url;
    const bool received = received_whole(run_http_transfer(std::move(r), std::move(t)));
    // Closed before the file is read back and later run; Linux refuses to execute a file that is
    // still open for writing.
    file->reset();
    if (!received) throw Abort{};
    // Where a size was declared, the bytes written must match it exactly.
    if (total && bytes != *total) throw Abort{};

    events.publish("verifying");
    auto sig_text = fetch_text(o.download_url + ".minisig", o);
    auto key = parse_minisign_public_key_base64(o.pubkey_base64);
    // A signature that cannot be fetched or a key that cannot be parsed counts as a failed check,
    // so nothing unverified gets as far as being run.
    if (!sig_text || !key) throw Abort{true};
    auto sig = parse_minisign_signature(*sig_text);
    if (!sig) throw Abort{true};
    // What was downloaded is read back whole to be checked; an installer is
    // far smaller than this.
    constexpr std::uint64_t kInstallerMax = 1ull << 30;
    auto content = platform::read_file(target, kInstallerMax);
    if (!content) throw Abort{};
    if (!minisign_verify(*key, *sig, *content)) throw Abort{true};
    // The file was created with mode 0600 and becomes executable here, after its signature has
    // matched.
    if (!platform::set_mode(target, 0700)) throw Abort{};
    return target;
}

// Deletes a whole tree, so the path is checked first: it must lie directly in the temp root and
// carry the expected prefix. With /tmp as root, /tmp/tessarin-runtime-1 goes, while
// /tmp/a/tessarin-runtime-1 stays. Normalising first keeps ".." parts from misleading the
// comparison.
void remove_detached_folder(const RepairWorkerOptions& o) {
    if (!detached(o.directory)) return;
    const fs::path dir = o.directory.lexically_normal();
    if (dir.parent_path() != o.temp_root.lexically_normal() ||
        !dir.filename().string().starts_with("tessarin-runtime-"))
        return;
    (void)platform::remove_tree(dir);
}

}  // namespace

int run_repair_worker(const RepairWorkerOptions& o) {
    Publisher events(o.directory);
    // Taken before any other work, so two workers do not install at the same time. Failing to get
    // it is reported as "busy".
    auto lock = platform::lock_file(o.lock_file, true, false);
    if (!lock) {
        events.publish("busy");
        return 0;
    }
    fs::path downloaded;
    try {
        events.publish("checking");
        std::vector<std::vector<std::string>> runs;
        // The value "none" selects the download; anything else is the path of an updater, which
        // must pass trusted_program or the run ends as "signature_failed".
        if (o.updater != "none") {
            if (!trusted_program(o.updater)) throw Abort{true};
            std::vector<std::string> update{o.updater, "update"};
            std::vector<std::string> install{o.updater, "install", "--yes", "--reinstall", o.package};
            // Without root rights both commands go through pkexec, which asks for authorisation.
            if (platform::effective_uid() != 0) {
                update.insert(update.begin(), "/usr/bin/pkexec");
                install.insert(install.begin(), "/usr/bin/pkexec");
            }
            runs = {update, install};
        } else {
            downloaded = download_installer(o, events);
            runs = {{downloaded.string(), "--silent", "--install"}};
        }
        // The last point at which a detach stops the repair.
        if (detached(o.directory)) throw Abort{};
        events.publish("installing");
        // Never stopped once started, also when the window stops waiting; the
        // lock stays held until it ends.
        int code = 0;
        // The install command depends on the update before it, so the first non-zero code ends the
        // sequence. If the update returns 100, the install is skipped and "finished" carries 100.
        for (const auto& argv : runs) {
            code = run_and_wait(argv);
            if (code != 0) break;
        }
        // Sent for non-zero codes too; the window then asks the host whether the runtime meets its
        // target.
        events.publish("finished", 0, 0, code);
    } catch (const Abort& a) {
        events.publish(a.signature ? "signature_failed" : "failed");
    }
    lock->reset();
    // Empty after an aborted download; the fixed name removed next covers that partial file.
    if (!downloaded.empty()) (void)platform::remove_file(downloaded);
    (void)platform::remove_file(o.directory / "runtime-installer");
    // Comes last because the folder holds the events and detach files. While the window is still
    // waiting this does nothing, and the window removes the folder when it closes.
    remove_detached_folder(o);
    return 0;
}

}  // namespace tsr
