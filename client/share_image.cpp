/*
 * Stores a picture or video sent by a page in the Downloads folder and asks the file manager to
 * show it. The command handlers at the end read the arguments and call one of two save functions,
 * which check the leading bytes, derive a file name and pass both to save_numbered. Failures come
 * back as message text on the error side of the result, and so does a file that was saved but
 * could not be shown.
 */
#include "client/share_image.hpp"

#include <array>
#include <cstdio>
#include <exception>
#include <vector>

#include "client/commands.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "common/text_case.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"

namespace tsr {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBadImage = "分享图格式无效";
constexpr std::string_view kNoDownloads = "找不到下载文件夹：";
constexpr std::string_view kVideoTooLarge = "分享视频不能超过 80 MiB";
constexpr std::string_view kBadFormat = "分享视频仅支持 MP4 或 WebM 格式";
constexpr std::string_view kBadVideo = "分享视频格式无效或与所选格式不符";
constexpr std::string_view kSaveFailed = "保存失败：";

// The player reads why in words; standard error keeps the system's own text.
std::string save_failed(const platform::SystemError& e) {
    std::fprintf(stderr, "[share] %s\n", e.text().c_str());
    return std::string(kSaveFailed) + e.sentence();
}
constexpr std::string_view kTooManyVideos = "同名分享视频过多，请更换文件名后重试";
// Returned as errors although the file is already in place, so the text has to say both.
constexpr std::string_view kImageFolderUnopened = "分享图已保存到「下载」文件夹，但无法打开该目录，请手动查看。";
constexpr std::string_view kVideoFolderUnopened = "分享视频已保存到「下载」文件夹，但无法打开该目录，请手动查看。";

// One scalar value of a text and where its bytes lie.
struct Scalar {
    char32_t c;
    // Byte offsets into the scanned text, `end` one past the last byte: in "a片" the second scalar
    // has begin 1 and end 4.
    std::size_t begin, end;
};

std::vector<Scalar> scalars(std::string_view text) {
    std::vector<Scalar> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t begin = pos;
        char32_t c = decode_utf8_at(text, pos);
        out.push_back({c, begin, pos});
    }
    return out;
}

// The text without the scalars at either end (or only the end) that `drop`
// accepts.
template <class Pred>
std::string trim_scalars(std::string_view text, Pred drop, bool front = true) {
    auto all = scalars(text);
    std::size_t first = 0, last = all.size();
    if (front)
        while (first < last && drop(all[first].c)) ++first;
    while (last > first && drop(all[last - 1].c)) --last;
    if (first == last) return {};
    return std::string(text.substr(all[first].begin, all[last - 1].end - all[first].begin));
}

bool is_dot(char32_t c) { return c == U'.'; }
// Accepts both kinds in one pass, so a mixed edge such as " .. demo . " shrinks to "demo" instead
// of stopping where the kind changes.
bool is_space_or_dot(char32_t c) { return c == U'.' || is_unicode_white_space(c); }

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Windows reserves these names in any letter case and with any extension, so the part before the
// first dot is compared, in capitals and without trailing blanks: "Con.backup" is tested as "CON".
bool is_reserved_device_name(std::string_view base) {
    std::string head(base.substr(0, base.find('.')));
    head = trim_scalars(head, is_unicode_white_space, false);
    head = ascii_upper(head);
    for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (head == name) return true;
    if (head.starts_with("COM") || head.starts_with("LPT")) {
        // A single digit from 1 to 9 counts, so "COM0" and "COM10" are ordinary names. The
        // superscript digits take two bytes each in UTF-8 and are compared as strings below.
        std::string_view tail = std::string_view(head).substr(3);
        if (tail.size() == 1 && tail[0] >= '1' && tail[0] <= '9') return true;
        for (std::string_view sup : {"¹", "²", "³"})
            if (tail == sup) return true;
    }
    return false;
}

// The caller must have checked that four bytes lie at `at`; 00 00 00 18 gives 24.
std::uint32_t be32(std::span<const std::uint8_t> d, std::size_t at) {
    return (std::uint32_t(d[at]) << 24) | (std::uint32_t(d[at + 1]) << 16) | (std::uint32_t(d[at + 2]) << 8) |
           std::uint32_t(d[at + 3]);
}

bool known_mp4_brand(std::span<const std::uint8_t> d, std::size_t at) {
    std::string_view brand(reinterpret_cast<const char*>(d.data() + at), 4);
    if (brand == "isom" || brand == "mp41" || brand == "mp42" || brand == "avc1" || brand == "dash") return true;
    return brand.starts_with("iso") && brand[3] >= '2' && brand[3] <= '9';
}

// An EBML variable-length number at `at`, within `end`.
struct Vint {
    std::uint64_t value;       // with the length marker for IDs, without for sizes
    std::size_t length;
    bool all_ones;             // the reserved "unknown size"
};

std::optional<Vint> read_vint(std::span<const std::uint8_t> d, std::size_t at, std::size_t end, std::size_t max_len,
                              bool keep_marker) {
    if (at >= end) return std::nullopt;
    std::uint8_t first = d[at];
    if (first == 0) return std::nullopt;
    std::size_t len = 1;
    while (!(first & (0x80 >> (len - 1)))) ++len;
    if (len > max_len || end - at < len) return std::nullopt;
    // The count of leading zero bits sets the length. 40 07 has one, so len is 2; without the
    // marker it yields 0x40 & 0x3F = 0, then 7. The ID 42 82 keeps its marker and yields 0x4282.
    std::uint64_t value = keep_marker ? first : (first & ((0x80u >> (len - 1)) - 1));
    for (std::size_t i = 1; i < len; ++i) value = (value << 8) | d[at + i];
    // Each byte adds seven value bits, so a one-byte size has 127 as its all-ones value: 0xFF
    // means unknown, not 127.
    const std::uint64_t ones = (std::uint64_t(1) << (7 * len)) - 1;
    return Vint{value, len, !keep_marker && value == ones};
}

// An element's ID (first byte at least 0x10, so 1 to 4 bytes) and size; the
// body must lie within `end`.
struct Element {
    std::uint64_t id;
    std::uint64_t size;
    std::size_t body;
};

std::optional<Element> read_element(std::span<const std::uint8_t> d, std::size_t at, std::size_t end) {
    if (at >= end || d[at] < 0x10) return std::nullopt;
    auto id = read_vint(d, at, end, 4, true);
    if (!id) return std::nullopt;
    auto size = read_vint(d, at + id->length, end, 8, false);
    // An element of unknown size has no end to step to, so the walk over children could not go on.
    if (!size || size->all_ones) return std::nullopt;
    std::size_t body = at + id->length + size->length;
    // Compares with the room left instead of adding, because a size can have 56 bits; `body` is at
    // most `end`, so the subtraction cannot wrap.
    if (size->value > end - body) return std::nullopt;
    return Element{id->value, size->value, body};
}

fs::path numbered(std::string_view stem, int n, std::string_view extension) {
    return std::string(stem) + " (" + std::to_string(n) + ")." + std::string(extension);
}

std::string reply_path(const fs::path& p) { return p.generic_string(); }

std::optional<fs::path> downloads_of(const ShareTarget& target) {
    // An empty callback counts as no folder, since calling it would throw.
    auto folder = target.downloads ? target.downloads() : std::nullopt;
    if (folder) (void)platform::create_folders(*folder);
    return folder;
}

std::string no_downloads() {
    return std::string(kNoDownloads) + "the Downloads folder cannot be determined (no home folder)";
}

// Writes the data beside the folder's names, then gives it `name`, or else
// the first free "stem (n).ext" (up to `last` when set), and shows the file.
// The file appears whole or not at all: it is written and synced before it
// has a name, so a save cut short leaves no partial file under any name, and
// naming it never replaces anything there (a name taken since it looked
// free, a link or a folder left there); the next number is taken instead.
tsr::Result<std::string> save_numbered(const ShareTarget& target, const fs::path& folder,
                                                      const std::string& name, std::optional<int> last,
                                                      std::span<const std::uint8_t> data, std::string_view unopened) {
    // Both callers pass a name with an extension, so a dot is found: "clip.final.mp4" splits into
    // "clip.final" and "mp4", and the number goes between them.
    const auto dot = name.rfind('.');
    const std::string stem = name.substr(0, dot), extension = name.substr(dot + 1);
    auto file = platform::PendingFile::begin(folder);
    if (!file) return std::unexpected(save_failed(file.error()));
    if (auto w = file->write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())); !w)
        return std::unexpected(save_failed(w.error()));
    std::string chosen = name;
    auto named = file->publish(chosen);
    // Only a taken name moves on to the next number; another error ends the loop and is reported
    // below. The data was written once, before the loop, and every try offers that same file.
    for (int n = 1; !named && named.error().code == EEXIST; ++n) {
        // `last` itself is still tried: with 9999 the refusal comes when n reaches 10000. Images
        // pass no bound.
        if (last && n > *last) return std::unexpected(std::string(kTooManyVideos));
        chosen = numbered(stem, n, extension).string();
        named = file->publish(chosen);
    }
    if (!named) return std::unexpected(save_failed(named.error()));
    const fs::path path = folder / chosen;
    // By now the file has its name, so a failure here leaves it in the folder and changes just the
    // answer.
    if (!target.file_manager || !open_share_folder(path, *target.file_manager)) return std::unexpected(std::string(unopened));
    return reply_path(path);
}

}  // namespace

ShareTarget system_share_target() {
    return ShareTarget{[] { return platform::known_folder(platform::KnownFolder::Downloads); },
                       &platform::system_file_manager()};
}

std::string strip_file_name_chars(std::string_view text) {
    std::string out;
    for (const auto& s : scalars(text)) {
        const char32_t c = s.c;
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
        if (c == U'\\' || c == U'/' || c == U':' || c == U'*' || c == U'?' || c == U'"' || c == U'<' || c == U'>' ||
            c == U'|')
            continue;
        out.append(text.substr(s.begin, s.end - s.begin));
    }
    return out;
}

std::string share_image_file_name(std::string_view suggested) {
    std::string name = strip_file_name_chars(suggested);
    name = std::string(trim_unicode_white_space(name));
    name = trim_scalars(name, is_dot);
    if (name.empty()) name = kShareDefaultBaseName;
    if (!ascii_lower(name).ends_with(".png")) name += ".png";
    return name;
}

std::string share_video_file_name(std::string_view suggested, std::string_view extension) {
    std::string text = trim_scalars(strip_file_name_chars(suggested), is_space_or_dot);
    // Trimming came first, so a leading dot is gone: ".webm" is now "webm", has no dot to cut at,
    // and ends up as "webm.webm".
    if (auto dot = text.rfind('.'); dot != std::string::npos) text.resize(dot);
    std::string base;
    if (text.empty()) {
        base = kShareDefaultBaseName;
    } else {
        for (const auto& s : scalars(text)) {
            // Stops before the scalar that would pass 160 bytes, so no character is split: of
            // three-byte characters 53 fit, ending at 159.
            if (s.end > kShareVideoBaseNameMaxBytes) break;
            base.append(text.substr(s.begin, s.end - s.begin));
        }
        // Dropping the extension or cutting the length can bare a blank or dot at the end; the
        // front was trimmed above.
        base = trim_scalars(base, is_space_or_dot, false);
        if (base.empty()) base = kShareDefaultBaseName;
    }
    // Tested on the finished base, because stripping and trimming can bring out a device name:
    // "c*on" has become "con".
    std::string prefix = is_reserved_device_name(base) ? "_" : "";
    return prefix + base + "." + std::string(extension);
}

bool is_share_mp4(std::span<const std::uint8_t> d) {
    // Covers the fixed part: size, "ftyp", major brand and minor version, four bytes each.
    if (d.size() < 16) return false;
    if (std::string_view(reinterpret_cast<const char*>(d.data() + 4), 4) != "ftyp") return false;
    const std::uint32_t box = be32(d, 0);
    // The upper bound keeps the brand loop inside the data, and a multiple of four leaves no
    // partial brand. A box of 24 has compatible brands at 16 and 20.
    if (box < 16 || box > d.size() || box % 4 != 0) return false;
    if (known_mp4_brand(d, 8)) return true;
    // Bytes 12 to 15 are the minor version, never a brand.
    for (std::size_t at = 16; at + 4 <= box; at += 4)
        if (known_mp4_brand(d, at)) return true;
    return false;
}

bool is_share_webm(std::span<const std::uint8_t> d) {
    auto header = read_element(d, 0, d.size());
    if (!header || header->id != 0x1A45DFA3 || header->size == 0) return false;
    const std::size_t end = header->body + header->size;
    int doc_types = 0;
    std::size_t at = header->body;
    while (at < end) {
        // Children are bounded by the header's end, so one that runs on into the following element
        // is refused.
        auto child = read_element(d, at, end);
        if (!child) return false;
        if (child->id == 0x4282) {
            if (++doc_types > 1 || child->size != 4) return false;
            if (std::string_view(reinterpret_cast<const char*>(d.data() + child->body), 4) != "webm") return false;
        }
        // An ID and a size take at least two bytes, so even an empty child moves `at` forward and
        // the loop ends.
        at = child->body + child->size;
    }
    return doc_types == 1;
}

bool open_share_folder(const fs::path& file, platform::FileManager& manager) {
    bool shown = false;
    // The lambda borrows locals and arguments; the join before returning keeps them alive and
    // makes the write to `shown` visible here.
    auto worker = platform::NamedThread::start(std::string(kShareFolderThreadName), [&] {
        try {
            auto uri = platform::file_uri(file);
            shown = uri && manager.show_items({*uri}, kShareFolderLimit).has_value();
        } catch (const std::exception&) {
            shown = false;
        }
    });
    if (!worker) return false;
    worker->join();
    return shown;
}

tsr::Result<std::string> save_share_image_file(const ShareTarget& target, std::string_view file_name,
                                                              std::span<const std::uint8_t> data) {
    static constexpr std::array<std::uint8_t, 8> kPng{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // The length test comes first because std::equal reads eight bytes from `data`. Bad bytes are
    // refused before downloads_of, which may create the folder.
    if (data.size() < kPng.size() || !std::equal(kPng.begin(), kPng.end(), data.begin()))
        return std::unexpected(std::string(kBadImage));
    auto folder = downloads_of(target);
    if (!folder) return std::unexpected(no_downloads());
    return save_numbered(target, *folder, share_image_file_name(file_name), std::nullopt, data, kImageFolderUnopened);
}

tsr::Result<std::string> save_share_video_file(const ShareTarget& target, std::string_view file_name,
                                                              std::span<const std::uint8_t> data,
                                                              std::string_view format) {
    auto folder = downloads_of(target);
    if (!folder) return std::unexpected(no_downloads());
    // Exactly 83886080 bytes still pass. Size and format come before the content check, so their
    // messages win.
    if (data.size() > kShareVideoMaxBytes) return std::unexpected(std::string(kVideoTooLarge));
    // " WebM " becomes "webm", which also serves as the file's extension.
    const std::string kind = ascii_lower(trim_unicode_white_space(format));
    if (kind != "mp4" && kind != "webm") return std::unexpected(std::string(kBadFormat));
    if (!(kind == "mp4" ? is_share_mp4(data) : is_share_webm(data))) return std::unexpected(std::string(kBadVideo));
    return save_numbered(target, *folder, share_video_file_name(file_name, kind), kShareVideoMaxNumber, data,
                         kVideoFolderUnopened);
}

namespace {

// The bytes of `data`: the page transports read a byte array into one
// binary value, used where it lies (a share video is up to 80 MiB); an
// ordinary array goes through the dispatcher's reader and its errors.
struct DataArg {
    // Filled when an ordinary array was read, empty when `bytes` points into the call's JSON. A
    // move keeps the span valid, as the vector's buffer moves along; a copy would leave it on the
    // first buffer.
    std::vector<std::uint8_t> owned;
    std::span<const std::uint8_t> bytes;
};

tsr::Result<DataArg> data_arg(const CommandCall& call) {
    const json& args = call.args.raw();
    if (auto it = args.find("data"); it != args.end() && it->is_binary()) return DataArg{{}, it->get_binary()};
    auto owned = TSR_TRY(call.args.get<std::vector<std::uint8_t>>("data"));
    DataArg d{std::move(owned), {}};
    d.bytes = d.owned;
    return d;
}

}  // namespace

void register_share_commands(CommandDispatcher& d, ShareTarget target) {
    // The handlers keep their own copy of `target`, but its file manager is a plain pointer and
    // has to outlive them.
    d.set_handler("save_share_image", [target](CommandCall& call) -> CommandResult {
        auto name = TSR_TRY(call.args.get<std::string>("fileName"));
        auto data = TSR_TRY(data_arg(call));
        auto saved = TSR_TRY(save_share_image_file(target, name, data.bytes));
        return ordered_json(saved);
    });
    d.set_handler("save_share_video", [target](CommandCall& call) -> CommandResult {
        auto name = TSR_TRY(call.args.get<std::string>("fileName"));
        auto data = TSR_TRY(data_arg(call));
        auto format = TSR_TRY(call.args.get<std::string>("format"));
        auto saved = TSR_TRY(save_share_video_file(target, name, data.bytes, format));
        return ordered_json(saved);
    });
}

}  // namespace tsr
