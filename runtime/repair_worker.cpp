#include "runtime/repair_worker.hpp"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "common/minisign.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "runtime/repair_progress.hpp"

namespace tsr {

namespace {

namespace fs = std::filesystem;

struct Abort {
    bool signature = false;
};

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

bool detached(const fs::path& dir) { return platform::file_exists(dir / kRuntimeDetachFile); }

// A program that runs as root must be root's alone.
bool trusted_program(const std::string& path) {
    auto info = platform::file_info(path, true);
    return info && info->type == platform::FileType::Regular && info->owner == 0 &&
           (info->mode & (S_IWGRP | S_IWOTH)) == 0 && (info->mode & S_IXUSR) != 0;
}

// Runs a program and waits for it without limit; its exit code, or -1.
int run_and_wait(const std::vector<std::string>& argv) {
    platform::SpawnOptions o;
    o.argv = argv;
    o.in = platform::Stdio::null();
    o.out = platform::Stdio::null();
    auto child = platform::spawn(o);
    if (!child) return child.error().call == "execve" ? 127 : -1;
    auto status = child->wait();
    if (!status) return -1;
    if (status->code) return *status->code;
    return status->signal ? 128 + *status->signal : -1;
}

struct Download {
    platform::UniqueFd file;
    const fs::path* dir = nullptr;
    Publisher* events = nullptr;
    std::uint64_t bytes = 0;
    std::int64_t total = -1;
    bool cancelled = false;
    CURL* curl = nullptr;
};

std::size_t write_chunk(char* data, std::size_t size, std::size_t n, void* user) {
    auto* d = static_cast<Download*>(user);
    const std::size_t len = size * n;
    // Stop before writing anything more once the window has stopped waiting.
    if (detached(*d->dir)) {
        d->cancelled = true;
        return 0;
    }
    if (!platform::write_all(d->file.get(), std::string_view(data, len))) return 0;
    d->bytes += len;
    curl_off_t cl = -1;
    if (curl_easy_getinfo(d->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0) d->total = cl;
    d->events->publish("download", d->bytes, d->total);
    return len;
}

std::optional<std::string> fetch_text(const std::string& url, const std::string& ca_file) {
    CURL* curl = curl_easy_init();
    if (!curl) return std::nullopt;
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 20000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
    if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t s, std::size_t n, void* u) {
        static_cast<std::string*>(u)->append(p, s * n);
        return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || (status != 0 && status != 200) || body.size() > 4096) return std::nullopt;
    return body;
}

// The installer, downloaded in chunks and checked; throws Abort.
fs::path download_installer(const RepairWorkerOptions& o, Publisher& events) {
    const fs::path target = o.directory / "runtime-installer";
    events.publish("download", 0, 0);
    Download d;
    d.dir = &o.directory;
    d.events = &events;
    auto file = platform::open_file(target, platform::OpenFor::Truncate, 0600);
    if (!file) throw Abort{};
    d.file = std::move(*file);
    d.curl = curl_easy_init();
    if (!d.curl) throw Abort{};
    curl_easy_setopt(d.curl, CURLOPT_URL, o.download_url.c_str());
    curl_easy_setopt(d.curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(d.curl, CURLOPT_CONNECTTIMEOUT_MS, 20000L);
    // 20 s without a byte ends the transfer.
    curl_easy_setopt(d.curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(d.curl, CURLOPT_LOW_SPEED_TIME, 20L);
    curl_easy_setopt(d.curl, CURLOPT_BUFFERSIZE, 65536L);
    if (!o.ca_file.empty()) curl_easy_setopt(d.curl, CURLOPT_CAINFO, o.ca_file.c_str());
    curl_easy_setopt(d.curl, CURLOPT_WRITEFUNCTION, write_chunk);
    curl_easy_setopt(d.curl, CURLOPT_WRITEDATA, &d);
    CURLcode rc = curl_easy_perform(d.curl);
    long status = 0;
    curl_easy_getinfo(d.curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(d.curl);
    d.file.reset();
    if (rc != CURLE_OK || (status != 0 && status != 200)) throw Abort{};
    if (d.total >= 0 && d.bytes != static_cast<std::uint64_t>(d.total)) throw Abort{};

    events.publish("verifying");
    auto sig_text = fetch_text(o.download_url + ".minisig", o.ca_file);
    auto key = parse_minisign_public_key_base64(o.pubkey_base64);
    if (!sig_text || !key) throw Abort{true};
    auto sig = parse_minisign_signature(*sig_text);
    if (!sig) throw Abort{true};
    // What was downloaded is read back whole to be checked; an installer is
    // far smaller than this.
    constexpr std::uint64_t kInstallerMax = 1ull << 30;
    auto content = platform::read_file(target, kInstallerMax);
    if (!content) throw Abort{};
    if (!minisign_verify(*key, *sig, *content)) throw Abort{true};
    if (!platform::set_mode(target, 0700)) throw Abort{};
    return target;
}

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
    auto lock = platform::lock_file(o.lock_file, true, false);
    if (!lock) {
        events.publish("busy");
        return 0;
    }
    fs::path downloaded;
    try {
        events.publish("checking");
        std::vector<std::vector<std::string>> runs;
        if (o.updater != "none") {
            if (!trusted_program(o.updater)) throw Abort{true};
            std::vector<std::string> update{o.updater, "update"};
            std::vector<std::string> install{o.updater, "install", "--yes", "--reinstall", o.package};
            if (::geteuid() != 0) {
                update.insert(update.begin(), "/usr/bin/pkexec");
                install.insert(install.begin(), "/usr/bin/pkexec");
            }
            runs = {update, install};
        } else {
            downloaded = download_installer(o, events);
            runs = {{downloaded.string(), "--silent", "--install"}};
        }
        if (detached(o.directory)) throw Abort{};
        events.publish("installing");
        // Never stopped once started, also when the window stops waiting; the
        // lock stays held until it ends.
        int code = 0;
        for (const auto& argv : runs) {
            code = run_and_wait(argv);
            if (code != 0) break;
        }
        events.publish("finished", 0, 0, code);
    } catch (const Abort& a) {
        events.publish(a.signature ? "signature_failed" : "failed");
    }
    lock->reset();
    if (!downloaded.empty()) (void)platform::remove_file(downloaded);
    (void)platform::remove_file(o.directory / "runtime-installer");
    remove_detached_folder(o);
    return 0;
}

}  // namespace tsr
