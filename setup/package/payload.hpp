#pragma once
// The package's payload: one solid pax tar stream compressed with zstd. Its
// first entry is the manifest: the version, the installed size and the files
// in the order they are written.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "setup/package/trailer.hpp"

namespace tsr::package {

inline constexpr std::string_view kManifestEntry = ".tessarin-package.json";

struct Manifest {
    std::string version;
    std::uint64_t installed_bytes = 0;  // every file of `files`, uninstaller excluded
    std::vector<std::string> files;     // relative to the install folder, "/" between parts

    std::string to_json() const;
    static tsr::Result<Manifest> from_json(std::string_view text);
};

struct PackEntry {
    std::string path;  // where it goes below the install folder
    std::filesystem::path source;
};

// The payload bytes and the manifest it starts with. Deterministic: entries in
// the given order, no times, owners or names, modes 0755 or 0644 only.
struct BuiltPayload {
    std::string bytes;
    Manifest manifest;
};
tsr::Result<BuiltPayload> build_payload(std::span<const PackEntry> entries, std::string version,
                                                       int zstd_level);

// The stream of exactly these files in this order (no manifest added): what
// build_payload writes, and packages of any shape for tests.
struct PayloadFile {
    std::string path;
    std::string bytes;
    bool executable = false;
};
tsr::Result<std::string> pack_payload_files(std::span<const PayloadFile> files, int zstd_level);

// One entry while the payload is read.
class PayloadEntry {
  public:
    virtual ~PayloadEntry() = default;
    virtual const std::string& path() const = 0;
    virtual bool executable() const = 0;
    // Writes the entry's bytes to `fd`; an error names the failed step.
    virtual tsr::Result<void> copy_to(int fd) = 0;
    virtual tsr::Result<std::string> read_all() = 0;
};

// Walks the entries in order; the visitor returns false to stop early, or an
// error to end the walk with it.
using EntryVisitor = std::function<tsr::Result<bool>(PayloadEntry&)>;
tsr::Result<void> read_payload(const std::filesystem::path& file, const PayloadRef& ref,
                                              const EntryVisitor& visit);

tsr::Result<Manifest> read_manifest(const std::filesystem::path& file, const PayloadRef& ref);

// The whole listing, read before anything is written (the entries' bytes
// only pass through the decompressor): the manifest first and only once,
// then exactly the files it names in its order, each at a safe path. A
// payload that fails this is damaged, whatever its digest says.
tsr::Result<Manifest> check_payload_listing(const std::filesystem::path& file, const PayloadRef& ref);

// The install walk: the manifest, which must be the first entry and the only
// one of its name, then every file in order with where it goes below `dir`.
// `write` returns false to stop early; the manifest read so far is returned.
using FileWriter = std::function<tsr::Result<bool>(const std::filesystem::path& dest, PayloadEntry&)>;
tsr::Result<Manifest> unpack_payload(const std::filesystem::path& file, const PayloadRef& ref,
                                                    const std::filesystem::path& dir, const FileWriter& write);

// A payload path is relative, without "." or ".." parts, empty parts or NULs.
bool safe_relative_path(std::string_view path);

}  // namespace tsr::package
