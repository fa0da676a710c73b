/*
 * Replays an strace log to find the file-system user id behind each file call. The log is parsed
 * into lines first; one pass then pairs each clone with the thread it made, and a second walks the
 * lines in order, keeps the current id of each thread and collects the calls whose paths lie in
 * the given folders. The pairing needs its own pass because a new thread's lines can stand before
 * the line where its creator's clone returns. Paths are compared as text, and nothing here touches
 * the file system.
 */
#include "tests/support/fsuid_trace.hpp"

#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

namespace tsr::testing {

namespace {

namespace fs = std::filesystem;

// Mirrors the file calls of kTracedCalls: one missing there is not logged, one missing here is
// left out of the result.
const std::set<std::string, std::less<>> kFileCalls{
    "open",  "openat", "openat2", "creat",  "mkdir",     "mkdirat", "mknod",  "mknodat", "unlink", "unlinkat",
    "rename", "renameat", "renameat2", "link", "linkat", "symlink", "symlinkat", "chmod", "fchmodat", "chown",
    "lchown", "fchownat", "truncate"};
const std::set<std::string, std::less<>> kCloneCalls{"clone", "clone3", "fork", "vfork"};

// A call that strace splits gives two of these: an entry line with done false, then a resumed line
// with entry false.
struct Line {
    pid_t tid = 0;
    std::string call;
    std::string_view args;  // from after the opening parenthesis (entry lines only)
    bool entry = false;     // the call's arguments are on this line
    bool done = false;      // the call's result is on this line
    std::optional<long long> result;
    std::string text;
};

std::optional<long long> number(std::string_view s) {
    long long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end == s.data()) return std::nullopt;
    return v;
}

std::optional<long long> result_of(std::string_view s) {
    // Searches from the end, since a quoted path may hold the same characters.
    const auto eq = s.rfind(") = ");
    if (eq == std::string_view::npos) return std::nullopt;
    return number(s.substr(eq + 4));
}

std::optional<Line> parse_line(std::string text) {
    Line l;
    l.text = std::move(text);
    std::string_view s = l.text;
    std::size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    auto tid = number(s.substr(0, i));
    if (!tid) return std::nullopt;
    l.tid = static_cast<pid_t>(*tid);
    while (i < s.size() && s[i] == ' ') ++i;
    s.remove_prefix(i);
    if (s.starts_with("<... ")) {
        const auto end = s.find(" resumed>");
        if (end == std::string_view::npos) return std::nullopt;
        // The 5 skips the opening mark: 77 <... clone resumed>) = 78 gives call clone and result
        // 78.
        l.call = std::string(s.substr(5, end - 5));
        l.done = true;
        l.result = result_of(s);
        return l;
    }
    const auto open = s.find('(');
    if (open == std::string_view::npos || s.starts_with("+++") || s.starts_with("---")) return std::nullopt;
    l.call = std::string(s.substr(0, open));
    l.entry = true;
    l.args = s.substr(open + 1);
    l.done = !s.ends_with("<unfinished ...>");
    if (l.done) l.result = result_of(s);
    return l;
}

std::string unquote(std::string_view q) {
    std::string out;
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (q[i] != '\\' || i + 1 >= q.size()) {
            out += q[i];
            continue;
        }
        const char c = q[++i];
        if (c == 'x' && i + 2 < q.size()) {
            out += static_cast<char>(std::stoi(std::string(q.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else if (c == 'n') {
            out += '\n';
        } else if (c == 't') {
            out += '\t';
        } else {
            out += c;
        }
    }
    return out;
}

// The top-level arguments of a call, split at commas outside strings,
// brackets and descriptor decorations.
std::vector<std::string_view> split_args(std::string_view args) {
    std::vector<std::string_view> out;
    int depth = 0;
    bool quoted = false, angled = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const char c = args[i];
        if (quoted) {
            if (c == '\\') ++i;
            else if (c == '"') quoted = false;
            continue;
        }
        // 3</a,b> stays one argument: commas and brackets in a decoration belong to the path.
        if (angled) {
            if (c == '>') angled = false;
            continue;
        }
        if (c == '"') quoted = true;
        else if (c == '<' && i > 0 && args[i - 1] >= '0' && args[i - 1] <= '9') angled = true;
        else if (c == '(' || c == '{' || c == '[') ++depth;
        else if (c == ')' || c == '}' || c == ']') {
            // A closing bracket at depth 0 is the call's own, so the result after it is not read
            // as an argument.
            if (depth == 0) {
                out.push_back(args.substr(start, i - start));
                return out;
            }
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(args.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(args.substr(start));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Every path the call names: its string arguments, a relative one joined to
// the folder of the descriptor argument before it.
std::vector<fs::path> paths_of(std::string_view args) {
    std::vector<fs::path> out;
    std::optional<fs::path> folder;
    for (std::string_view a : split_args(args)) {
        a = trim(a);
        if (a.size() >= 2 && a.front() == '"') {
            // Looks for the last quote because more can follow it, as in "/a" <unfinished ...>.
            const auto end = a.rfind('"');
            fs::path p = unquote(a.substr(1, end > 0 ? end - 1 : 0));
            if (p.is_relative() && folder) p = *folder / p;
            out.push_back(p.lexically_normal());
            // A folder serves only the name right after it: renameat(3</a>, "x", 4</b>, "y") gives
            // /a/x and /b/y.
            folder.reset();
            continue;
        }
        const auto lt = a.find('<');
        if (lt != std::string_view::npos && lt > 0 && a.back() == '>') folder = fs::path(unquote(a.substr(lt + 1, a.size() - lt - 2)));
        else folder.reset();
    }
    return out;
}

// Compares whole components, so /a/bc is not within /a/b, while /a/b itself is.
bool within(const fs::path& p, const fs::path& folder) {
    auto pi = p.begin();
    for (const auto& part : folder) {
        // A trailing slash yields an empty last component, which must not count.
        if (part.empty()) break;
        if (pi == p.end() || *pi != part) return false;
        ++pi;
    }
    return true;
}

std::optional<uid_t> uid_arg(std::string_view a) {
    a = trim(a);
    if (a == "-1") return std::nullopt;
    auto v = number(a);
    if (!v || *v < 0) return std::nullopt;
    return static_cast<uid_t>(*v);
}

}  // namespace

std::vector<TracedFileCall> file_calls_in(const std::string& log, const std::vector<fs::path>& folders,
                                          uid_t first_fsuid) {
    std::vector<Line> lines;
    std::istringstream in(log);
    for (std::string text; std::getline(in, text);)
        if (auto l = parse_line(std::move(text))) lines.push_back(std::move(*l));

    // Who made each thread: the line where its creator entered the clone.
    std::map<pid_t, std::size_t> clone_entry_of;
    {
        std::map<pid_t, std::size_t> entering;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const Line& l = lines[i];
            if (!kCloneCalls.contains(l.call)) continue;
            if (l.entry) entering[l.tid] = i;
            // With an entry at index 4 and its return of 78 at index 7, clone_entry_of[78] is 4. A
            // failed clone returns -1 and makes no thread.
            if (l.done && l.result && *l.result > 0 && entering.contains(l.tid))
                clone_entry_of[static_cast<pid_t>(*l.result)] = entering[l.tid];
        }
    }

    std::vector<TracedFileCall> out;
    std::map<pid_t, uid_t> fsuid;
    // Holds the creator's id at the clone itself, since it may change its own id before the new
    // thread's first line.
    std::map<std::size_t, uid_t> fsuid_at_clone;
    std::vector<fs::path> normal;
    for (const auto& f : folders) normal.push_back(f.lexically_normal());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& l = lines[i];
        // A known creator passes on its id; otherwise the first thread in the log takes
        // first_fsuid and a later one counts as 0.
        if (!fsuid.contains(l.tid)) {
            auto made = clone_entry_of.find(l.tid);
            uid_t start = 0;
            if (made != clone_entry_of.end() && fsuid_at_clone.contains(made->second))
                start = fsuid_at_clone[made->second];
            else if (fsuid.empty())
                start = first_fsuid;
            fsuid[l.tid] = start;
        }
        // Resumed lines carry no arguments, and the call was already handled where it began.
        if (!l.entry) continue;
        uid_t& now = fsuid[l.tid];
        if (kCloneCalls.contains(l.call)) {
            fsuid_at_clone[i] = now;
            continue;
        }
        const auto args = split_args(l.args);
        if (l.call == "setfsuid" || l.call == "setuid") {
            if (!args.empty())
                if (auto u = uid_arg(args[0])) now = *u;
            continue;
        }
        if (l.call == "setresuid" || l.call == "setreuid") {
            // Both calls take the effective id second and the file-system id follows it:
            // setresuid(-1, 1000, -1) sets now to 1000.
            if (args.size() >= 2)
                if (auto u = uid_arg(args[1])) now = *u;
            continue;
        }
        if (!kFileCalls.contains(l.call)) continue;
        for (const auto& p : paths_of(l.args)) {
            // One flag for all folders lists a path once even where folders overlap; a rename with
            // both names inside is listed twice.
            bool inside = false;
            for (const auto& f : normal) inside = inside || within(p, f);
            if (inside) out.push_back({l.tid, now, l.call, p, l.text});
        }
    }
    return out;
}

}  // namespace tsr::testing
