/*
 * Packs files into a zstd-compressed pax tar held in one string, and walks such a stream back out
 * of a byte range of a package file. Writing runs from build_payload to pack_payload_files, which
 * gives the manifest no special treatment. Reading goes through read_payload, whose visitor
 * decides what an entry means and when to stop; read_manifest, check_payload_listing and
 * unpack_payload are visitors over that one walk and differ in how much they demand of the
 * listing. The entry and the walk share one archive cursor, so an entry is usable only inside the
 * visitor call that receives it.
 */
#include "common/result.hpp"
#include "setup/package/payload.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>

#include "common/json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"

namespace tsr::package {

namespace {

using Archive = std::unique_ptr<archive, int (*)(archive*)>;

// libarchive gives null when it has recorded no error text, and a std::string must not be built
// from null.
std::string archive_text(archive* a) {
    const char* e = archive_error_string(a);
    return e ? e : "unknown archive error";
}

// The returned count tells libarchive how much was taken; a smaller number would make it offer the
// rest again.
la_ssize_t append_to_string(archive*, void* client, const void* buf, size_t n) {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
}

}  // namespace

// The ordered object keeps the keys in the order set here, so equal manifests give equal bytes.
std::string Manifest::to_json() const {
    ordered_json j = ordered_json::object();
    j["version"] = version;
    j["installedBytes"] = installed_bytes;
    j["files"] = files;
    return j.dump();
}

tsr::Result<Manifest> Manifest::from_json(std::string_view text) {
    auto j = parse_strict(text);
    // Each key is tested with contains before it is indexed, because operator[] on a mutable JSON
    // object inserts a null for a missing key.
    if (!j || !j->is_object()) return std::unexpected(std::string("manifest is not a JSON object"));
    Manifest m;
    if (!j->contains("version") || !(*j)["version"].is_string()) return std::unexpected(std::string("manifest: version"));
    m.version = (*j)["version"].get<std::string>();
    // A missing key and a value json_u64 does not accept both end as nullopt and share one error.
    auto bytes = j->contains("installedBytes") ? json_u64((*j)["installedBytes"]) : std::nullopt;
    if (!bytes) return std::unexpected(std::string("manifest: installedBytes"));
    m.installed_bytes = *bytes;
    if (!j->contains("files") || !(*j)["files"].is_array()) return std::unexpected(std::string("manifest: files"));
    // An empty list passes. Names are checked here, so a manifest that parsed holds safe relative
    // paths only.
    for (const auto& f : (*j)["files"]) {
        if (!f.is_string() || !safe_relative_path(f.get<std::string>()))
            return std::unexpected(std::string("manifest: bad file name"));
        m.files.push_back(f.get<std::string>());
    }
    return m;
}

bool safe_relative_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    // The bound is <= so that a trailing slash is caught: for "a/" the second round starts at 2,
    // equal to the size, and finds an empty part. "a/b" checks "a" and "b", then start is 4 and
    // the loop ends.
    while (start <= path.size()) {
        std::size_t sep = path.find('/', start);
        if (sep == std::string_view::npos) sep = path.size();
        std::string_view part = path.substr(start, sep - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = sep + 1;
    }
    return true;
}

// Every source is read into memory before packing begins, because the manifest goes first and must
// already carry the total size.
tsr::Result<BuiltPayload> build_payload(std::span<const PackEntry> entries, std::string version,
                                                       int zstd_level) {
    BuiltPayload out;
    out.manifest.version = std::move(version);
    std::vector<std::pair<std::string, bool>> contents;  // bytes, executable
    for (const auto& e : entries) {
        if (!safe_relative_path(e.path)) return std::unexpected("bad payload path: " + e.path);
        // The largest file packed is the client program.
        constexpr std::uint64_t kPayloadFileMax = 1ull << 30;
        auto bytes = TSR_TRY(platform::read_whole_file(e.source, kPayloadFileMax));
        // A source whose information cannot be read is packed as not executable; it does not fail
        // the build.
        auto info = platform::file_info(e.source, true);
        bool exec = info && info->owner_may_run();
        out.manifest.files.push_back(e.path);
        // Counts uncompressed bytes of the listed files; sources of 3000 and 20 bytes give 3020.
        // The manifest entry is added later and is not part of the sum.
        out.manifest.installed_bytes += bytes.size();
        contents.emplace_back(std::move(bytes), exec);
    }

    std::vector<PayloadFile> files;
    // Serialized only now, when the file list and the sum are complete. The readers refuse a
    // payload that starts with anything else.
    files.push_back({std::string(kManifestEntry), out.manifest.to_json(), false});
    // Both vectors grew by one in each round above, so index i means the same file in both. The
    // path is copied because the manifest is returned as well; the bytes are moved.
    for (std::size_t i = 0; i < contents.size(); ++i)
        files.push_back({out.manifest.files[i], std::move(contents[i].first), contents[i].second});
    out.bytes = TSR_TRY(pack_payload_files(files, zstd_level));
    return out;
}

tsr::Result<std::string> pack_payload_files(std::span<const PayloadFile> files, int zstd_level) {
    std::string bytes;
    // Declared after `bytes` and so destroyed before it: freeing a writer that was not closed may
    // still flush into that string.
    Archive a(archive_write_new(), archive_write_free);
    // A last-block size of 1 turns off padding to a full output block, so the stream ends with its
    // compressed data. Warnings count as failures too, since only ARCHIVE_OK passes.
    if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
        archive_write_add_filter_zstd(a.get()) != ARCHIVE_OK ||
        archive_write_set_filter_option(a.get(), "zstd", "compression-level",
                                        std::to_string(zstd_level).c_str()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK)
        return std::unexpected("payload writer: " + archive_text(a.get()));
    if (archive_write_open(a.get(), &bytes, nullptr, append_to_string, nullptr) != ARCHIVE_OK)
        return std::unexpected("payload writer: " + archive_text(a.get()));
    for (const auto& f : files) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
        // Tar stores name, mode and size ahead of the data, so all of them must be set before
        // archive_write_header.
        archive_entry_set_pathname(e.get(), f.path.c_str());
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), f.executable ? 0755 : 0644);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(f.bytes.size()));
        archive_entry_set_mtime(e.get(), 0, 0);
        // An empty file consists of its header alone, so no data call is made for it.
        if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK ||
            (!f.bytes.empty() && archive_write_data(a.get(), f.bytes.data(), f.bytes.size()) < 0))
            return std::unexpected("payload writer: " + archive_text(a.get()));
    }
    // Closing writes the end of the archive and flushes the compressor, so `bytes` is complete
    // only after this. It is done explicitly because the deleter would drop a failure.
    if (archive_write_close(a.get()) != ARCHIVE_OK) return std::unexpected("payload writer: " + archive_text(a.get()));
    return bytes;
}

namespace {

// Reads the payload's bytes straight from the package file.
struct Region {
    // Borrowed; read_payload closes it.
    int fd = -1;
    // Absolute position in the package file. It grows as `left` shrinks, so their sum stays at the
    // end of the region.
    std::uint64_t offset = 0;
    std::uint64_t left = 0;
    // 256 KiB. libarchive reads from this memory after the callback returns, so it has to live as
    // long as the archive.
    std::vector<char> buf = std::vector<char>(1 << 18);
};

// Hands out the region piece by piece: with 300000 bytes left the calls return 262144, then 37856,
// then 0, which libarchive takes as the end. -1 reports an error.
la_ssize_t region_read(archive*, void* client, const void** out) {
    auto* r = static_cast<Region*>(client);
    if (r->left == 0) return 0;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(r->left, r->buf.size()));
    // The region lies inside the file: a file that ends first is broken.
    if (!platform::read_exact_at(r->fd, std::span(r->buf.data(), n), r->offset)) return -1;
    r->offset += n;
    r->left -= n;
    *out = r->buf.data();
    return static_cast<la_ssize_t>(n);
}

// A view of the entry the archive currently stands on; it borrows the archive and holds no file
// bytes. The data can be taken once: a second copy_to or read_all does not start over.
class ArchiveEntry final : public PayloadEntry {
  public:
    ArchiveEntry(archive* a, std::string path, bool exec) : a_(a), path_(std::move(path)), exec_(exec) {}
    const std::string& path() const override { return path_; }
    bool executable() const override { return exec_; }
    // Writes each block as it is decompressed, so a large file is never whole in memory. After an
    // error, the descriptor keeps the bytes written so far.
    tsr::Result<void> copy_to(int fd) override {
        const void* buf;
        size_t size;
        la_int64_t off;
        for (;;) {
            int r = archive_read_data_block(a_, &buf, &size, &off);
            if (r == ARCHIVE_EOF) return {};
            if (r != ARCHIVE_OK) return std::unexpected("unpack " + path_ + ": " + archive_text(a_));
            if (auto w = platform::write_all(fd, std::string_view(static_cast<const char*>(buf), size)); !w)
                return std::unexpected("write " + path_ + ": " + w.error().description());
        }
    }
    tsr::Result<std::string> read_all() override {
        std::string out;
        const void* buf;
        size_t size;
        la_int64_t off;
        for (;;) {
            int r = archive_read_data_block(a_, &buf, &size, &off);
            if (r == ARCHIVE_EOF) return out;
            if (r != ARCHIVE_OK) return std::unexpected("unpack " + path_ + ": " + archive_text(a_));
            out.append(static_cast<const char*>(buf), size);
        }
    }

  private:
    archive* a_;
    std::string path_;
    bool exec_;
};

}  // namespace

tsr::Result<void> read_payload(const std::filesystem::path& file, const PayloadRef& ref,
                                              const EntryVisitor& visit) {
    Region region;
    auto opened = platform::open_file(file, platform::OpenFor::Read);
    if (!opened) return std::unexpected("open " + file.string() + ": " + opened.error().description());
    // Ownership leaves `opened` here and is taken up by `closer` below; nothing returns in
    // between.
    region.fd = opened->release();
    region.offset = ref.offset;
    region.left = ref.length;
    const platform::UniqueFd closer{region.fd};

    // Declared after `region` and `closer` so that it is freed first, while the memory and
    // descriptor its callback uses still exist.
    Archive a(archive_read_new(), archive_read_free);
    // Only tar and zstd are registered, so libarchive tries no other container or compression
    // format.
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_zstd(a.get());
    if (archive_read_open(a.get(), &region, nullptr, region_read, nullptr) != ARCHIVE_OK)
        return std::unexpected("open payload: " + archive_text(a.get()));
    for (;;) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) return {};
        if (r != ARCHIVE_OK) return std::unexpected("read payload: " + archive_text(a.get()));
        // Directories and symbolic links are passed over before the path check and never reach a
        // visitor.
        if (archive_entry_filetype(e) != AE_IFREG) continue;
        const char* name = archive_entry_pathname(e);
        // An entry without a name becomes the empty path, which safe_relative_path refuses.
        std::string path = name ? name : "";
        if (path != kManifestEntry && !safe_relative_path(path))
            return std::unexpected("payload holds an unsafe path: " + path);
        // The owner's execute bit: set in 0755, clear in 0644, the two modes pack_payload_files
        // writes.
        ArchiveEntry entry(a.get(), path, (archive_entry_perm(e) & 0100) != 0);
        // A false from the visitor ends the walk as a success. Data the visitor left unread is
        // skipped by the next header call.
        if (!TSR_TRY(visit(entry))) return {};
    }
}

namespace {
constexpr std::string_view kNoManifestFirst = "payload does not start with its manifest";

tsr::Result<Manifest> read_manifest_entry(PayloadEntry& e) {
    auto text = TSR_TRY(e.read_all());
    return Manifest::from_json(text);
}
}  // namespace

tsr::Result<Manifest> read_manifest(const std::filesystem::path& file, const PayloadRef& ref) {
    // Stays unset when the payload has no regular file; otherwise it holds the manifest or the
    // reason there is none. The visitor returns false either way, so the walk ends at the first
    // entry.
    std::optional<tsr::Result<Manifest>> found;
    auto walked = read_payload(file, ref, [&](PayloadEntry& e) -> tsr::Result<bool> {
        if (e.path() != kManifestEntry) {
            found = std::unexpected(std::string(kNoManifestFirst));
            return false;
        }
        found = read_manifest_entry(e);
        return false;
    });
    TSR_CHECK(walked);
    if (!found) return std::unexpected(std::string("empty payload"));
    return *found;
}

tsr::Result<Manifest> check_payload_listing(const std::filesystem::path& file, const PayloadRef& ref) {
    std::optional<Manifest> manifest;
    // Number of listed files matched so far, and so the index of the one expected next.
    std::size_t next = 0;
    auto walked = read_payload(file, ref, [&](PayloadEntry& e) -> tsr::Result<bool> {
        if (!manifest) {
            if (e.path() != kManifestEntry) return std::unexpected(std::string(kNoManifestFirst));
            manifest = TSR_TRY(read_manifest_entry(e));
            return true;
        }
        if (e.path() == kManifestEntry) return std::unexpected(std::string("payload holds a second manifest"));
        // The bound is tested first: an entry beyond the last listed file would otherwise index
        // past the vector.
        if (next >= manifest->files.size() || manifest->files[next] != e.path())
            return std::unexpected("payload entry " + e.path() + " is not the manifest's next file");
        ++next;
        return true;
    });
    TSR_CHECK(walked);
    if (!manifest) return std::unexpected(std::string("empty payload"));
    // The stream ended early. With files a and b listed and only a present, next is 1 of 2 and the
    // error names b.
    if (next != manifest->files.size())
        return std::unexpected("payload lacks " + manifest->files[next] + " of its manifest");
    return std::move(*manifest);
}

// Entries are not compared with the manifest's list here; check_payload_listing does that.
tsr::Result<Manifest> unpack_payload(const std::filesystem::path& file, const PayloadRef& ref,
                                                    const std::filesystem::path& dir, const FileWriter& write) {
    std::optional<Manifest> manifest;
    auto walked = read_payload(file, ref, [&](PayloadEntry& e) -> tsr::Result<bool> {
        if (e.path() == kManifestEntry) {
            // Only as the first entry: a later one would describe files
            // already written by a package that never said what it holds.
            if (manifest) return std::unexpected(std::string("payload holds a second manifest"));
            manifest = TSR_TRY(read_manifest_entry(e));
            return true;
        }
        if (!manifest) return std::unexpected(std::string(kNoManifestFirst));
        // read_payload has already checked the path. That matters for the join, since an absolute
        // right-hand side would replace `dir` altogether.
        return write(dir / e.path(), e);
    });
    TSR_CHECK(walked);
    if (!manifest) return std::unexpected(std::string(kNoManifestFirst));
    return std::move(*manifest);
}

}  // namespace tsr::package
