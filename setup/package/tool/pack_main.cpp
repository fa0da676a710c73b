// Builds the installation package: the stub program followed by the payload
// of the given files, and beside it the expected installed size and the file
// list. The same inputs always give the same bytes.
//   tsr-pack --stub STUB --out PACKAGE [--version V] [--level N] DEST=SOURCE...
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/atomic_file.hpp"
#include "setup/package/names.hpp"
#include "setup/package/payload.hpp"
#include "setup/package/trailer.hpp"

int main(int argc, char** argv) {
    using namespace tsr::package;
    std::string stub, out, version(kVersion);
    int level = 9;
    std::vector<PackEntry> entries;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tsr-pack: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--stub") stub = value();
        else if (a == "--out") out = value();
        else if (a == "--version") version = value();
        else if (a == "--level") level = std::atoi(value().c_str());
        else if (auto eq = a.find('='); eq != std::string::npos) entries.push_back({a.substr(0, eq), a.substr(eq + 1)});
        else {
            std::fprintf(stderr, "tsr-pack: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (stub.empty() || out.empty() || entries.empty()) {
        std::fprintf(stderr, "usage: tsr-pack --stub STUB --out PACKAGE [--version V] [--level N] DEST=SOURCE...\n");
        return 2;
    }
    auto payload = build_payload(entries, version, level);
    if (!payload) {
        std::fprintf(stderr, "tsr-pack: %s\n", payload.error().c_str());
        return 1;
    }
    auto image = program_image_size(stub);
    if (!image) {
        std::fprintf(stderr, "tsr-pack: %s\n", image.error().c_str());
        return 1;
    }
    if (auto w = write_self_extracting(stub, *image, PayloadKind::Package, payload->bytes, out); !w) {
        std::fprintf(stderr, "tsr-pack: %s\n", w.error().text.c_str());
        return 1;
    }
    // The uninstaller the package writes: the stub, the list and a trailer.
    const std::uint64_t uninstaller = *image + payload->manifest.to_json().size() + kTrailerSize;
    std::string list;
    for (const auto& f : payload->manifest.files) list += f + "\n";
    list += std::string(kUninstallerFile) + "\n";
    auto size = tsr::platform::replace_file_atomically(out + ".installed-size",
                                                       std::to_string(payload->manifest.installed_bytes + uninstaller),
                                                       "tmp");
    auto files = tsr::platform::replace_file_atomically(out + ".files", list, "tmp");
    if (!size || !files) {
        std::fprintf(stderr, "tsr-pack: %s\n", (!size ? size.error() : files.error()).text.c_str());
        return 1;
    }
    return 0;
}
