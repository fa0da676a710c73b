/*
 * Writes and reads the index of files carried at the end of the installer program. The tail is the
 * index as JSON, then a trailer of magic, index offset and index length. Reading goes the other
 * way: read_carried_index finds the trailer at the end of the file, checks that the index lies
 * directly before it, and checks each entry's range. write_carried_entry looks a name up in that
 * index and has write_carried copy the bytes out as an executable file.
 */
#include "common/result.hpp"
#include "setup/carried.hpp"

#include <cstring>
#include <span>

#include "common/json.hpp"
#include "platform/files.hpp"
#include "platform/fd.hpp"
#include "platform/os_error_text.hpp"

namespace tsr::setup {

namespace {

std::string os_error(int e) { return platform::os_error_text(e); }

// Lowest byte first whatever the machine's own order: 258 is written as 02 01 and six zero bytes.
// get_u64 must mirror this.
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Takes unsigned bytes, as a signed char of 0x80 or more would spill ones into the higher bits.
std::uint64_t get_u64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

bool read_at(int fd, void* buf, std::size_t len, std::uint64_t at) {
    return platform::read_exact_at(fd, std::span<char>(static_cast<char*>(buf), len), at).has_value();
}

}  // namespace

// index_offset is the place in the finished file where this text will start. The tail must be
// appended exactly there and stay last, or read_carried_index rejects the file.
std::string carried_tail(const CarriedIndex& index, std::uint64_t index_offset) {
    json j;
    j["installedSize"] = index.installed_size;
    for (const auto& [name, e] : index.entries) j["entries"][name] = {{"offset", e.offset}, {"length", e.length}};
    std::string text = j.dump();
    std::string out = text;
    out += kCarriedMagic;
    put_u64(out, index_offset);
    put_u64(out, text.size());
    return out;
}

tsr::Result<CarriedIndex> read_carried_index(const std::filesystem::path& file) {
    auto opened = platform::open_file(file, platform::OpenFor::Read);
    if (!opened) return std::unexpected(os_error(opened.error().code));
    platform::UniqueFd fd = std::move(*opened);
    auto info = platform::file_info_of(fd.get());
    if (!info) return std::unexpected(os_error(info.error().code));
    const std::uint64_t size = info->size;
    unsigned char tail[kCarriedTrailerSize];
    // The size check comes first, so that the subtraction for the read position cannot wrap. A
    // failed read gives the same message as a missing magic.
    if (size < kCarriedTrailerSize || !read_at(fd.get(), tail, sizeof tail, size - kCarriedTrailerSize) ||
        std::string_view(reinterpret_cast<char*>(tail), 8) != kCarriedMagic)
        return std::unexpected(std::string("安装程序不完整：未找到所附文件。"));
    // The index must end exactly where the trailer starts. With a 24-byte trailer, a 1000-byte
    // file and a length of 100, the offset has to be 876.
    const std::uint64_t at = get_u64(tail + 8), len = get_u64(tail + 16);
    // Compared without sums that could wrap round.
    if (len > (1u << 20) || size - kCarriedTrailerSize < len || at != size - kCarriedTrailerSize - len)
        return std::unexpected(std::string("安装程序不完整：所附文件的索引无效。"));
    // The length has been capped at 1 MiB above, so a damaged trailer cannot ask for a huge
    // buffer.
    std::string text(len, '\0');
    if (auto read = platform::read_exact_at(fd.get(), text, at); !read)
        return std::unexpected(os_error(read.error().code));
    auto j = read_json(text);
    if (!j || !j->is_object() || !j->contains("entries") || !(*j)["entries"].is_object())
        return std::unexpected(std::string("安装程序不完整：所附文件的索引无效。"));
    CarriedIndex index;
    // The size is optional: if it is missing or no string, the index is still accepted.
    if (j->contains("installedSize") && (*j)["installedSize"].is_string())
        index.installed_size = (*j)["installedSize"].get<std::string>();
    // One bad entry rejects the whole index, so callers do not get a partial one. Negative numbers
    // and fractions fail the unsigned check.
    for (const auto& [name, e] : (*j)["entries"].items()) {
        if (!e.is_object() || !e.contains("offset") || !e.contains("length") || !e["offset"].is_number_unsigned() ||
            !e["length"].is_number_unsigned())
            return std::unexpected(std::string("安装程序不完整：所附文件的索引无效。"));
        CarriedEntry c{e["offset"].get<std::uint64_t>(), e["length"].get<std::uint64_t>()};
        // An entry must end at or before the index. With the index at 876, offset 800 and length
        // 76 fit, but length 77 fails as 800 is above 799. Testing the length first keeps the
        // subtraction from wrapping.
        if (c.length > at || c.offset > at - c.length) return std::unexpected(std::string("安装程序不完整：所附文件的索引无效。"));
        index.entries.emplace(name, c);
    }
    return index;
}

// Does not check the entry's range itself; read_carried_index has done that for entries it
// returns. An error after the output was opened leaves that file behind, possibly with part of the
// content.
tsr::Result<void> write_carried(const std::filesystem::path& file, const CarriedEntry& entry,
                                               const std::filesystem::path& out) {
    auto opened_in = platform::open_file(file, platform::OpenFor::Read);
    if (!opened_in) return std::unexpected(os_error(opened_in.error().code));
    platform::UniqueFd in = std::move(*opened_in);
    auto opened_out = platform::open_file(out, platform::OpenFor::Truncate, 0755);
    if (!opened_out) return std::unexpected(os_error(opened_out.error().code));
    platform::UniqueFd dst = std::move(*opened_out);
    if (auto copied = platform::copy_file_part(in.get(), entry.offset, entry.length, dst.get()); !copied)
        return std::unexpected(os_error(copied.error().code));
    // Set again on the open file, because the mode given at opening is reduced by the umask and
    // does not apply to a file that already exists.
    if (auto mode = platform::set_mode_of(dst.get(), 0755); !mode) return std::unexpected(os_error(mode.error().code));
    return {};
}

// The name must match exactly. An unreadable index or an unknown name returns before the output is
// opened, so an existing file there stays untouched.
tsr::Result<void> write_carried_entry(const std::filesystem::path& file, std::string_view name,
                                                     const std::filesystem::path& out) {
    auto index = TSR_TRY(read_carried_index(file));
    auto it = index.entries.find(std::string(name));
    if (it == index.entries.end()) return std::unexpected("安装程序不完整：缺少 " + std::string(name) + "。");
    return write_carried(file, it->second, out);
}

}  // namespace tsr::setup
