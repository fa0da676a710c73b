// Processes from /proc, windows from X11 and icons through libpng. Window
// titles, process names and icons are set by other programs: they are read
// as untrusted bytes and a malformed entry is left out, never read past.
#include "platform/app_audio.hpp"
#include "platform/app_audio_linux.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace tsr::platform::app_audio {

namespace {

constexpr std::uint32_t kBuild = 19041;
// FILETIME counts 100 ns units from 1601; this is 1970 on that scale, 11,644,473,600 seconds times
// 10,000,000.
constexpr FileTime kUnixEpochAsFileTime = 116444736000000000ULL;

// Reads to the end of the stream instead of asking for the size first, since files in /proc report
// a size of zero.
std::optional<std::string> read_small_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return std::nullopt;
    return s;
}

std::optional<std::uint64_t> boot_time_seconds() {
    auto text = read_small_file("/proc/stat");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        // rfind() with position 0 is a starts-with test. The prefix is six characters long, so
        // substr(6) begins at the number; stoull throws if there is none or it is too large, and
        // that ends as nullopt.
        if (line.rfind("btime ", 0) == 0) {
            try {
                return std::stoull(line.substr(6));
            } catch (...) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<StatFields> parse_proc_stat(std::string_view stat) {
    // The command name may hold spaces and ')': the fields start after the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // Field n of the stat line sits at index n - 3. For "7 (a) b) S 1 ..." the rest is " S 1 ...",
    // so fields[0] is "S" and fields[1] is the parent, 1.
    std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
    std::size_t at = 0;
    while (at < rest.size()) {
        while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\n')) ++at;
        std::size_t end = at;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
        if (end > at) fields.push_back(rest.substr(at, end - at));
        at = end;
    }
    // Index 19 is read below, so at least 20 fields must be there.
    if (fields.size() < 20) return std::nullopt;
    auto number = [](std::string_view t) -> std::optional<std::uint64_t> {
        // The largest 64-bit value, 18446744073709551615, has 20 digits.
        if (t.empty() || t.size() > 20) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return std::nullopt;
            std::uint64_t next = v * 10 + std::uint64_t(c - '0');
            // Catches wraparound: with v = 1844674407370955161 and the digit 6, next wraps to 0,
            // and 0 / 10 is not v.
            if (next / 10 != v) return std::nullopt;
            v = next;
        }
        return v;
    };
    auto parent = number(fields[1]);     // field 4
    auto started = number(fields[19]);   // field 22
    if (!parent || !started || fields[0].size() != 1) return std::nullopt;
    return StatFields{fields[0][0], std::uint32_t(*parent), *started};
}

// Whole seconds and leftover ticks are scaled apart, so a large tick count is not multiplied by
// 10,000,000 before it is divided. 12345 ticks at 100 per second give 1,230,000,000 + 4,500,000
// units, which is 123.45 s. ticks_per_second must not be zero.
FileTime creation_file_time(std::uint64_t boot_seconds, std::uint64_t start_ticks, std::uint64_t ticks_per_second) {
    FileTime since_boot = start_ticks / ticks_per_second * 10'000'000ULL +
                          start_ticks % ticks_per_second * 10'000'000ULL / ticks_per_second;
    return boot_seconds * 10'000'000ULL + since_boot + kUnixEpochAsFileTime;
}

namespace {

struct ProcReader {
    // Boot time and tick rate are read once in open(), so all the start times worked out through
    // one reader share the same base.
    std::uint64_t boot = 0;
    std::uint64_t ticks = 100;

    static std::optional<ProcReader> open() {
        auto b = boot_time_seconds();
        if (!b) return std::nullopt;
        long t = sysconf(_SC_CLK_TCK);
        // sysconf returns -1 on failure; the fallback keeps the divisor in creation_file_time()
        // above zero.
        return ProcReader{*b, t > 0 ? std::uint64_t(t) : 100};
    }

    std::optional<std::pair<StatFields, FileTime>> stat(std::uint32_t pid) const {
        auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
        if (!text) return std::nullopt;
        auto f = parse_proc_stat(*text);
        if (!f) return std::nullopt;
        return std::pair{*f, creation_file_time(boot, f->start_ticks, ticks)};
    }
};

// /proc/PID/sessionid, or the real uid where the kernel keeps no session.
std::optional<std::string> session_of(const std::filesystem::path& dir) {
    if (auto s = read_small_file(dir / "sessionid")) {
        // Keeps the leading digits only. 4294967295 is the kernel's value for "no session" and
        // leads on to the uid. The prefixes "s" and "u" keep session 1000 and uid 1000 apart.
        std::string id(s->begin(), std::find_if(s->begin(), s->end(), [](char c) { return c < '0' || c > '9'; }));
        if (!id.empty() && id != "4294967295") return "s" + id;
    }
    auto status = read_small_file(dir / "status");
    if (!status) return std::nullopt;
    std::istringstream in(*status);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            // The line lists the real, effective, saved and filesystem uid in that order, so the
            // first number is the real one.
            std::istringstream u(line.substr(4));
            std::uint64_t real = 0;
            if (u >> real) return "u" + std::to_string(real);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// ---- windows ------------------------------------------------------------

struct Atoms {
    Atom client_list, wm_pid, net_name, utf8, state, skip_taskbar, type, type_normal, type_dialog, icon;
    // False asks the server to create a name it does not know yet, so a missing property shows up
    // later as a failed read and not as a None atom here.
    explicit Atoms(Display* d) {
        client_list = XInternAtom(d, "_NET_CLIENT_LIST", False);
        wm_pid = XInternAtom(d, "_NET_WM_PID", False);
        net_name = XInternAtom(d, "_NET_WM_NAME", False);
        utf8 = XInternAtom(d, "UTF8_STRING", False);
        state = XInternAtom(d, "_NET_WM_STATE", False);
        skip_taskbar = XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False);
        type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
        type_normal = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NORMAL", False);
        type_dialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
        icon = XInternAtom(d, "_NET_WM_ICON", False);
    }
};

// A window property as Xlib hands it over: 32-bit items come as longs.
struct Property {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned char* data = nullptr;
    // Xlib allocated the buffer and this frees it. A copy would free it twice, and a second read
    // into the same Property would lose the first buffer, so each read gets its own.
    ~Property() {
        if (data) XFree(data);
    }
    // Valid only when format is 32; items of 8 or 16 bits are packed tighter and count would then
    // run past the end. Check the format first.
    const unsigned long* items() const { return reinterpret_cast<const unsigned long*>(data); }
};

// max_items counts 32-bit units whatever the format, so 4096 allows 16384 bytes of title. A longer
// value is cut there, as the remainder in after is not used. A property of another type than the
// one asked for can come back without items, so callers still check format and count.
bool get_property(Display* d, Window w, Atom name, Atom type, long max_items, Property& out) {
    unsigned long after = 0;
    int rc = XGetWindowProperty(d, w, name, 0, max_items, False, type, &out.type, &out.format, &out.count, &after,
                                &out.data);
    return rc == Success && out.data && out.type != None;
}

std::vector<Window> top_level_windows(Display* d, const Atoms& a) {
    Window root = DefaultRootWindow(d);
    Property list;
    // The window manager's own list is preferred; without one, the direct children of the root
    // window are taken. The items are copied before list frees its buffer.
    if (get_property(d, root, a.client_list, XA_WINDOW, 1 << 16, list) && list.format == 32)
        return std::vector<Window>(list.items(), list.items() + list.count);
    Window root_out = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    std::vector<Window> out;
    if (XQueryTree(d, root, &root_out, &parent, &children, &n) && children) {
        out.assign(children, children + n);
        XFree(children);
    }
    return out;
}

bool has_atom(const Property& p, Atom wanted) {
    if (p.format != 32) return false;
    for (unsigned long i = 0; i < p.count; ++i)
        if (p.items()[i] == wanted) return true;
    return false;
}

std::string window_title(Display* d, Window w, const Atoms& a) {
    Property net;
    // The title need not end where a zero byte stands, so the length comes from count.
    if (get_property(d, w, a.net_name, a.utf8, 4096, net) && net.format == 8 && net.count > 0)
        return std::string(reinterpret_cast<const char*>(net.data), net.count);
    XTextProperty tp{};
    std::string out;
    if (XGetWMName(d, w, &tp) && tp.value) {
        char** list = nullptr;
        int n = 0;
        // A positive result is the number of characters that could not be converted and a negative
        // one is an error, so this accepts a partly converted title. If conversion fails, the raw
        // bytes are used.
        if (Xutf8TextPropertyToTextList(d, &tp, &list, &n) >= Success && list) {
            if (n > 0 && list[0]) out = list[0];
            XFreeStringList(list);
        } else if (tp.format == 8) {
            out.assign(reinterpret_cast<const char*>(tp.value), tp.nitems);
        }
        XFree(tp.value);
    }
    return out;
}

// Keeps what a taskbar would show: a visible window that is managed, has no owner, does not ask to
// be skipped and is of normal or dialog type. A window that names no type passes.
bool qualifies(Display* d, Window w, const Atoms& a) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, w, &attrs)) return false;
    if (attrs.map_state != IsViewable || attrs.override_redirect) return false;
    Window owner = 0;
    if (XGetTransientForHint(d, w, &owner) && owner != 0) return false;
    Property state;
    if (get_property(d, w, a.state, XA_ATOM, 64, state) && has_atom(state, a.skip_taskbar)) return false;
    Property type;
    if (get_property(d, w, a.type, XA_ATOM, 64, type) && type.format == 32 && type.count > 0) {
        // Clients list their types in order of preference, so the first one decides.
        Atom first = type.items()[0];
        if (first != a.type_normal && first != a.type_dialog) return false;
    }
    return true;
}

// Xlib's default handler ends the process, which a window closed at the wrong moment would
// otherwise trigger.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

// Opens its own connection for each call and fails only if that does not work; a display without
// fitting windows gives an empty list.
Result<std::vector<WindowEntry>> list_x11_windows() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::unexpected(audio::make_error(audio::kFail, "no X display"));
    // Windows can vanish while they are read; their errors only skip them.
    static std::mutex handler_mu;
    // The error handler belongs to the whole process. Without this lock, two overlapping calls
    // could save each other's handler as the previous one and leave ignore_x_error installed for
    // good.
    std::lock_guard handler_lock(handler_mu);
    auto previous = XSetErrorHandler(ignore_x_error);
    Atoms a(d);
    std::vector<WindowEntry> out;
    for (Window w : top_level_windows(d, a)) {
        if (!qualifies(d, w, a)) continue;
        Property pid;
        // Without a pid the window cannot be matched to a process, so it is dropped.
        if (!get_property(d, w, a.wm_pid, XA_CARDINAL, 1, pid) || pid.format != 32 || pid.count != 1) continue;
        WindowEntry e;
        e.pid = std::uint32_t(pid.items()[0]);
        e.title = window_title(d, w, a);
        Property icon;
        if (get_property(d, w, a.icon, XA_CARDINAL, 1 << 22, icon) && icon.format == 32)
            e.png = icon_png_from_items(icon.items(), icon.count);
        out.push_back(std::move(e));
    }
    // Waits until the server has answered everything, so that late errors still reach
    // ignore_x_error and not the restored handler.
    XSync(d, False);
    XSetErrorHandler(previous);
    XCloseDisplay(d);
    return out;
}

// ---- icons --------------------------------------------------------------

namespace {

void png_append(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
// Must be passed even though it does nothing: given a null flush function, libpng uses its
// default, which treats the io pointer as a FILE*.
void png_flush_nothing(png_structp) {}

// rgba must hold width * height * 4 bytes, as the rows are read straight from it. An empty result
// means that encoding failed.
std::vector<std::uint8_t> encode_rgba_png(std::uint32_t width, std::uint32_t height,
                                          const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return {};
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, so any failure in the calls below ends in this
    // branch and frees both structs.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return {};
    }
    png_set_write_fn(png, &out, png_append, png_flush_nothing);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(rgba.data() + std::size_t(y) * width * 4));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

// The items hold icons one after another, each as width, height and then width * height pixels.
// The one whose longer side is nearest to 32 wins, and a tie keeps the earlier: sizes 16, 48 and
// 128 have distances 16, 16 and 96, so 16 is taken.
std::vector<std::uint8_t> icon_png_from_items(const unsigned long* items, std::size_t count) {
    constexpr std::uint64_t kWanted = 32;
    std::optional<std::pair<std::size_t, std::pair<std::uint32_t, std::uint32_t>>> best;
    std::uint64_t best_distance = 0;
    std::size_t at = 0;
    while (count - at >= 2) {
        std::uint64_t w = items[at], h = items[at + 1];
        // The limits on w and h come before the product, which then is at most 16,777,216 and
        // cannot overflow. A bad header ends the walk, since the start of the next icon is
        // unknown; icons already found still count. The size check also keeps at within count, so
        // count - at cannot wrap.
        if (w == 0 || h == 0 || w > 4096 || h > 4096 || w * h > count - at - 2) break;
        std::uint64_t size = std::max(w, h);
        std::uint64_t distance = size > kWanted ? size - kWanted : kWanted - size;
        if (!best || distance < best_distance) {
            best = {at + 2, {std::uint32_t(w), std::uint32_t(h)}};
            best_distance = distance;
        }
        // A 16x16 icon takes 2 + 256 = 258 items.
        at += 2 + std::size_t(w * h);
    }
    if (!best) return {};
    auto [from, dims] = *best;
    auto [w, h] = dims;
    std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
        // Each pixel is ARGB in the low 32 bits of a long, while PNG wants the bytes as R, G, B,
        // A: 0x80FF0010 becomes FF 00 10 80.
        auto argb = std::uint32_t(items[from + i]);
        rgba[i * 4 + 0] = std::uint8_t(argb >> 16);
        rgba[i * 4 + 1] = std::uint8_t(argb >> 8);
        rgba[i * 4 + 2] = std::uint8_t(argb);
        rgba[i * 4 + 3] = std::uint8_t(argb >> 24);
    }
    return encode_rgba_png(w, h, rgba);
}

// ---- the system ---------------------------------------------------------

namespace {

class LinuxAppAudio final : public System {
  public:
    std::uint32_t windows_build() override { return kBuild; }
    std::uint32_t own_pid() override { return std::uint32_t(getpid()); }

    Result<std::vector<ProcessEntry>> processes() override {
        auto reader = ProcReader::open();
        if (!reader) return std::unexpected(audio::make_error(audio::kFail, "/proc/stat cannot be read"));
        std::error_code ec;
        std::filesystem::directory_iterator it("/proc", ec), end;
        if (ec) return std::unexpected(audio::make_error(audio::kFail, "/proc cannot be listed"));
        std::vector<ProcessEntry> out;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().string();
            // Process directories have all-digit names. Ten digits are enough for any 32-bit pid
            // and too few for stoull to overflow, though 9999999999 still needs the range check
            // below.
            if (name.empty() || name.size() > 10 || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
            std::uint64_t pid = std::stoull(name);
            if (pid == 0 || pid > UINT32_MAX) continue;
            auto st = reader->stat(std::uint32_t(pid));
            // A process may exit between the listing and this read; it is then left out and the
            // walk goes on.
            if (!st) continue;
            auto session = session_of(it->path());
            if (!session) continue;
            ProcessEntry e;
            e.pid = std::uint32_t(pid);
            e.parent = st->first.parent;
            e.created = st->second;
            // Z is a zombie and X a dead process: both stay in the list but do not count as
            // running.
            e.running = st->first.state != 'Z' && st->first.state != 'X';
            e.session = *session;
            std::error_code lec;
            // The link cannot be read for kernel threads or, without the rights, for other users'
            // processes. The name then comes from comm, which the kernel cuts to 15 characters for
            // ordinary processes, and exe_path stays empty.
            auto exe = std::filesystem::read_symlink(it->path() / "exe", lec);
            if (!lec && !exe.empty()) {
                e.exe_path = exe.string();
                e.exe_name = exe.filename().string();
            } else if (auto comm = read_small_file(it->path() / "comm")) {
                if (!comm->empty() && comm->back() == '\n') comm->pop_back();
                e.exe_name = *comm;
            }
            out.push_back(std::move(e));
        }
        return out;
    }

    // Uses the same calculation as processes(), so the result can be compared with
    // ProcessEntry::created to notice a pid that has been reused.
    std::optional<FileTime> running_since(std::uint32_t pid) override {
        auto reader = ProcReader::open();
        if (!reader || pid == 0) return std::nullopt;
        auto st = reader->stat(pid);
        if (!st || st->first.state == 'Z' || st->first.state == 'X') return std::nullopt;
        return st->second;
    }

    Result<std::vector<WindowEntry>> windows() override { return list_x11_windows(); }

    Result<void> probe_loopback() override { return probe_pulse_loopback(); }

    Result<std::unique_ptr<LoopbackSource>> open_loopback(std::uint32_t pid, std::function<void()> waker) override {
        return open_pulse_loopback(pid, std::move(waker), *this);
    }
};

// Not owned, and read without a lock: set it before other threads ask for the system.
System* g_override = nullptr;

}  // namespace

System& system_app_audio() {
    static LinuxAppAudio real;
    return g_override ? *g_override : real;
}

// nullptr brings the real system back. The object passed in must stay alive until then, and
// references already handed out do not change.
void set_app_audio_for_tests(System* system) { g_override = system; }

}  // namespace tsr::platform::app_audio
