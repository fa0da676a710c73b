/*
 * Gives package tests a private world and the means to run programs in it. TestRoots creates the
 * folders and builds the environment that points a child at them; the make functions pack a
 * payload behind the stub program; run_program starts a file with that environment and collects
 * its output. Afterwards registry() and recorded() read back what the run left below the same
 * root, so the TestRoots object must live until the last check.
 */
#pragma once
// A package of a small payload (the fake client under the client's and the
// renderer's names, a few resources) and a set of private roots for it: every
// known folder and both registry roots below one temporary folder.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared outside the namespace so that it names the C library's own variable.
extern char** environ;

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/child_process.hpp"
#include "platform/registry.hpp"
#include "setup/package/names.hpp"
#include "setup/package/payload.hpp"
#include "setup/package/trailer.hpp"

namespace tsr::package::testing {

namespace fs = std::filesystem;

// Without the variable, the programs are looked for below the current folder.
inline fs::path build_dir() {
    const char* b = std::getenv("TSR_BUILD_DIR");
    return b ? fs::path(b) : fs::path(".");
}
inline fs::path stub_program() { return build_dir() / "setup/package/tessarin-package-stub"; }
inline fs::path fake_client_program() { return build_dir() / "setup/package/tsr-fake-client"; }

// Owns the folder tree: it is created with the object and removed with it.
struct TestRoots {
    fs::path root;
    std::map<std::string, std::string> env;

    TestRoots() {
        // mkdtemp replaces the X characters in place, so it needs a writable string and not a
        // literal.
        std::string tmpl = (fs::temp_directory_path() / "tsr-package-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        // These names are repeated in `env`, install_dir() and registry(); a change to one must be
        // made in all.
        for (const char* d : {"opt", "data", "apps", "desktop", "userdesk", "tmp", "local", "roaming", "reg-m", "reg-u"})
            fs::create_directories(root / d);
        env = {
            {"TESSARIN_PROGRAMFILES", (root / "opt").string()},
            {"TESSARIN_PROGRAMDATA", (root / "data").string()},
            {"TESSARIN_APPLICATIONS", (root / "apps").string()},
            {"TESSARIN_PUBLIC_DESKTOP", (root / "desktop").string()},
            {"TESSARIN_DESKTOP", (root / "userdesk").string()},
            {"TESSARIN_TEMP", (root / "tmp").string()},
            {"TESSARIN_LOCALAPPDATA", (root / "local").string()},
            {"TESSARIN_ROAMINGAPPDATA", (root / "roaming").string()},
            {"TESSARIN_REGISTRY_MACHINE", (root / "reg-m").string()},
            {"TESSARIN_REGISTRY_USER", (root / "reg-u").string()},
            {"TESSARIN_TEST_ADMIN", "1"},
            {"TSR_FAKE_RECORD", (root / "record").string()},
        };
    }
    ~TestRoots() {
        // The error_code form keeps a failed removal from throwing out of the destructor. A file
        // still marked immutable stays behind silently, so tests clear it with set_immutable
        // first.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path install_dir() const { return root / "opt" / std::string(kDefaultFolderName); }
    // Opens the same two folders the environment names to the child, so a test can prepare or
    // inspect the child's registry.
    std::unique_ptr<platform::Registry> registry() const {
        return platform::make_folder_registry(root / "reg-m", root / "reg-u");
    }

    // The environment of a run: this process's, minus anything that names
    // another user or folder, plus the roots.
    std::vector<std::string> environment(const std::map<std::string, std::string>& extra = {}) const {
        // Later assignments win: inherited variables, then the roots, then `extra`, so a test can
        // override even a root for one run.
        std::map<std::string, std::string> all;
        for (char** p = environ; *p; ++p) {
            std::string e = *p;
            auto eq = e.find('=');
            std::string name = e.substr(0, eq);
            // Dropped so that settings of the calling shell cannot leak into a run; the roots and
            // `extra` put back what is wanted.
            if (name.starts_with("TESSARIN_") || name.starts_with("TSR_FAKE_") || name == "PKEXEC_UID" ||
                name == "SUDO_UID")
                continue;
            all[name] = e.substr(eq + 1);
        }
        for (const auto& [k, v] : env) all[k] = v;
        for (const auto& [k, v] : extra) all[k] = v;
        std::vector<std::string> out;
        for (const auto& [k, v] : all) out.push_back(k + "=" + v);
        return out;
    }

    // The fake client's starts, each as its list of arguments.
    std::vector<std::vector<std::string>> recorded() const {
        // One inner list per line of the record file. A start without arguments left an empty line
        // and gives an empty list; no file at all gives no starts.
        std::vector<std::vector<std::string>> starts;
        std::ifstream in(root / "record", std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> args;
            std::size_t start = 0;
            if (!line.empty()) {
                for (;;) {
                    std::size_t nul = line.find('\0', start);
                    // Splits at NUL bytes: "--a", NUL, "b" gives two arguments. The last one has
                    // no NUL behind it and runs to the end of the line.
                    args.push_back(line.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
                    if (nul == std::string::npos) break;
                    start = nul + 1;
                }
            }
            starts.push_back(std::move(args));
        }
        return starts;
    }
};

// The package file of a small payload, written into `folder`.
inline fs::path make_test_package(const fs::path& folder) {
    // Returns an empty path when packing, measuring the stub or writing the package fails, so
    // callers should test the result.
    const fs::path notes = folder / "notes.txt";
    const fs::path font = folder / "font.bin";
    (void)platform::replace_file_atomically(notes, "third-party notices\n", "tmp");
    (void)platform::replace_file_atomically(font, std::string(3000, 'f'), "tmp");
    // The order here becomes the manifest's order. Several entries share one source file, since
    // only the paths and sizes need to differ.
    const std::vector<PackEntry> entries = {
        {"tessarin-client", fake_client_program()},
        {"app_icon.png", notes},
        {"_up_/THIRD_PARTY_NOTICES.txt", notes},
        {"resources/fonts/inter/Inter.ttf", font},
        {"resources/fonts/subtitle-fonts/README.md", notes},
        {"tessarin-subtitle", fake_client_program()},
    };
    auto payload = build_payload(entries, std::string(kVersion), 1);
    if (!payload) return {};
    auto image = program_image_size(stub_program());
    if (!image) return {};
    const fs::path out = folder / "tessarin-translator-setup-3.7.0";
    if (!write_self_extracting(stub_program(), *image, PayloadKind::Package, payload->bytes, out)) return {};
    return out;
}

// A package file whose payload holds exactly `files`, in that order.
inline fs::path make_package_of(const fs::path& folder, const std::vector<PayloadFile>& files) {
    // No manifest is added, so a test that wants a valid package passes one as the first file.
    // Leaving it out, repeating it or reordering files yields the payloads the readers must
    // refuse.
    auto stream = pack_payload_files(files, 1);
    auto image = program_image_size(stub_program());
    if (!stream || !image) return {};
    const fs::path out = folder / "tessarin-translator-setup-shaped";
    if (!write_self_extracting(stub_program(), *image, PayloadKind::Package, *stream, out)) return {};
    return out;
}

// Sets or clears the immutable attribute, which even root cannot delete
// through; false where the file system has no such attribute.
inline bool set_immutable(const fs::path& p, bool on) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO.
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // Changes one bit of the flags just read, so the file's other attributes survive.
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    // Also false when the process lacks the privilege to change the attribute.
    return ok;
}

struct RunOutcome {
    // Stays -1 when the child could not be started or waited for.
    int code = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end with the given environment, collecting its output.
inline RunOutcome run_program(const fs::path& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& environment) {
    RunOutcome r;
    // Output goes to files and not pipes, so a child that writes a lot cannot block on a full pipe
    // while this function only waits.
    char out_name[] = "/tmp/tsr-pkg-out-XXXXXX";
    char err_name[] = "/tmp/tsr-pkg-err-XXXXXX";
    int out_fd = ::mkstemp(out_name), err_fd = ::mkstemp(err_name);
    platform::ChildSpec spec{program, args, environment, out_fd, err_fd};
    if (auto child = platform::spawn_child(spec)) {
        if (auto code = child->wait()) r.code = *code;
    }
    ::close(out_fd);
    ::close(err_fd);
    // Read by name after the child has ended; an unreadable file counts as empty output.
    r.out = platform::read_whole_file(out_name).value_or("");
    r.err = platform::read_whole_file(err_name).value_or("");
    ::unlink(out_name);
    ::unlink(err_name);
    return r;
}

}  // namespace tsr::package::testing
