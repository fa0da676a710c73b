/*
 * Turns the JSON configuration compiled into the program into an AppContext, and supplies the
 * options of windows that are opened later. create_app_context drives the build: on a thread of
 * its own, generate_app_context hands the stored text to app_context_from_document, and afterwards
 * the page assets are wrapped with the font files. The reading helpers return a Result, and the
 * first error stops the build and travels up as text. The address, version and window functions
 * work only on their arguments and keep no state.
 */
#include "client/app_context.hpp"


#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "client/embedded_pages.hpp"
#include "client/font_assets.hpp"
#include "common/panic.hpp"
#include "common/process_end.hpp"
#include "common/result.hpp"
#include "platform/process.hpp"

namespace tsr::embedded {
// The length is a separate symbol, so the bytes need no terminating zero and must not be read as a
// C string.
extern const unsigned char app_config[];
extern const std::size_t app_config_size;
}  // namespace tsr::embedded

namespace tsr {

namespace {

using Err = std::unexpected<std::string>;

bool all_digits(std::string_view s) {
    // Without this test an empty part would pass, because the loop finds no bad character; "1..2"
    // has such a part.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Dots are refused here, since parse_semver splits at them first and passes one identifier at a
// time.
bool identifier_chars(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

tsr::Result<std::uint64_t> numeric_part(std::string_view s) {
    // "0" is accepted and "01" is not, so each number has just one spelling.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return Err("invalid version number part `" + std::string(s) + "`");
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Only digits arrive here, so the failure left is overflow: 18446744073709551616 is one more
    // than 64 bits can hold.
    if (ec != std::errc() || p != s.data() + s.size()) return Err("version number part out of range");
    return v;
}

// Accepts "#rrggbb" and "#rrggbbaa" in either letter case; other lengths or characters give
// nullopt.
std::optional<platform::ByteRgba> parse_colour(std::string_view text) {
    if (text.size() != 7 && text.size() != 9) return std::nullopt;
    if (text[0] != '#') return std::nullopt;
    // Alpha starts at 255, so a colour of six digits is opaque.
    unsigned char parts[4] = {0, 0, 0, 255};
    // Seven characters give the pairs at 1, 3 and 5; nine characters add the one at 7, which
    // overwrites the alpha.
    for (std::size_t i = 0; i * 2 + 1 < text.size(); ++i) {
        unsigned v = 0;
        auto s = text.substr(1 + i * 2, 2);
        auto [p, ec] = std::from_chars(s.data(), s.data() + 2, v, 16);
        // Both tests are needed: for "1g" the conversion succeeds after one digit, and only the
        // end pointer shows that the pair was not fully read.
        if (ec != std::errc() || p != s.data() + 2) return std::nullopt;
        parts[i] = static_cast<unsigned char>(v);
    }
    return platform::ByteRgba{parts[0], parts[1], parts[2], parts[3]};
}

// The result points into obj, so the parsed document must live as long as it is used. The `where`
// text names the parent in messages, as in "build lacks `devUrl`".
tsr::Result<const json*> member(const json& obj, std::string_view key, std::string_view where) {
    if (!obj.is_object()) return Err(std::string(where) + " must be an object");
    auto it = obj.find(key);
    if (it == obj.end()) return Err(std::string(where) + " lacks `" + std::string(key) + "`");
    return &*it;
}

// Types are matched strictly and never converted from text: the string "true" is not a boolean. A
// type other than string or bool takes the last branch, which accepts integers and fractions and
// yields a double.
template <class T>
tsr::Result<T> value_of(const json& obj, std::string_view key, std::string_view where) {
    auto m = member(obj, key, where);
    if (!m) return Err(m.error());
    const json& v = **m;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return Err(std::string(where) + "." + std::string(key) + " must be a string");
        return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return Err(std::string(where) + "." + std::string(key) + " must be a boolean");
        return v.get<bool>();
    } else {
        if (!v.is_number()) return Err(std::string(where) + "." + std::string(key) + " must be a number");
        return v.get<double>();
    }
}

// The fallback stands in for an absent key only; a key with the wrong type, null included, is an
// error. contains() is also false on a non-object, so callers first read a required member from
// the same object, which checks that.
template <class T>
tsr::Result<T> value_or(const json& obj, std::string_view key, std::string_view where, T fallback) {
    if (!obj.contains(key)) return fallback;
    return value_of<T>(obj, key, where);
}

// The two keys go together: with neither there is no limit, and with one alone the other is
// reported as lacking.
tsr::Result<std::optional<platform::LogicalSize>> size_pair(const json& w, std::string_view wk,
                                                                          std::string_view hk) {
    bool has_w = w.contains(wk), has_h = w.contains(hk);
    if (!has_w && !has_h) return std::optional<platform::LogicalSize>{};
    auto width = value_of<double>(w, wk, "window");
    auto height = value_of<double>(w, hk, "window");
    if (!width) return Err(width.error());
    if (!height) return Err(height.error());
    return std::optional<platform::LogicalSize>(platform::LogicalSize{*width, *height});
}

tsr::Result<ConfiguredWindow> window_from(const json& w) {
    ConfiguredWindow c;
    // The label is required and read first, because the error texts for the later fields name the
    // window by it.
    auto label = value_of<std::string>(w, "label", "window");
    if (!label) return Err(label.error());
    c.label = *label;
    std::string where = "window " + c.label;
// Each use opens its own block, so `v` can be declared again, and a wrong type returns from
// window_from at once. The macro relies on the locals w, where and c.
#define TSR_READ(field, key, type, fallback)                        \
    {                                                               \
        auto v = value_or<type>(w, key, where, fallback);           \
        if (!v) return Err(v.error());                              \
        c.field = *v;                                               \
    }
    // The last argument of each line is what a window gets when the document leaves the key out.
    TSR_READ(url, "url", std::string, std::string("index.html"))
    TSR_READ(title, "title", std::string, std::string())
    TSR_READ(width, "width", double, 800.0)
    TSR_READ(height, "height", double, 600.0)
    TSR_READ(resizable, "resizable", bool, true)
    TSR_READ(visible, "visible", bool, true)
    TSR_READ(decorations, "decorations", bool, true)
    TSR_READ(transparent, "transparent", bool, false)
    TSR_READ(shadow, "shadow", bool, true)
    TSR_READ(center, "center", bool, false)
    TSR_READ(always_on_top, "alwaysOnTop", bool, false)
    TSR_READ(skip_taskbar, "skipTaskbar", bool, false)
    TSR_READ(focus, "focus", bool, true)
    TSR_READ(focusable, "focusable", bool, true)
    TSR_READ(additional_browser_args, "additionalBrowserArgs", std::string, std::string())
#undef TSR_READ
    auto min = size_pair(w, "minWidth", "minHeight");
    if (!min) return Err(min.error());
    c.min_size = *min;
    auto max = size_pair(w, "maxWidth", "maxHeight");
    if (!max) return Err(max.error());
    c.max_size = *max;
    if (w.contains("backgroundColor")) {
        auto text = value_of<std::string>(w, "backgroundColor", where);
        if (!text) return Err(text.error());
        auto colour = parse_colour(*text);
        if (!colour) return Err(where + ".backgroundColor is not a colour");
        c.background_color = *colour;
    }
    return c;
}

tsr::Result<std::string> parse_dev_url(std::string_view text) {
    auto origin = url_origin(text);
    if (!origin) return Err("invalid development address `" + std::string(text) + "`");
    std::string out(text);
    if (out.size() == origin->size()) out += "/";
    return out;
}

}  // namespace

// Splits from the back: "1.2.3-rc.1+5" first loses build "5", then pre-release "rc.1", and leaves
// "1.2.3" for the number loop.
tsr::Result<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    // The plus has to be cut off before the dash is searched, since build metadata may contain
    // dashes: "1.2.3+a-b" has build "a-b" and no pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        // An empty string later means that the part is absent, so a bare trailing "+" must be
        // refused here; the pre-release test below does the same for "-".
        if (v.build.empty()) return Err(std::string("empty build metadata"));
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        if (v.pre_release.empty()) return Err(std::string("empty pre-release"));
    }
    // Checks the dot-separated identifiers of both parts; an absent part is empty and skips the
    // loop.
    for (const std::string* part : {&v.pre_release, &v.build}) {
        std::string_view s = *part;
        while (!s.empty()) {
            auto dot = s.find('.');
            if (!identifier_chars(s.substr(0, dot))) return Err("invalid version identifier in `" + std::string(text) + "`");
            if (dot == std::string_view::npos) break;
            s = s.substr(dot + 1);
            // A trailing dot, as in "rc.", leaves nothing to check, and the loop would otherwise
            // end as if all were well.
            if (s.empty()) return Err("invalid version identifier in `" + std::string(text) + "`");
        }
    }
    std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = core.find('.');
        if ((i < 2) != (dot != std::string_view::npos)) return Err("invalid version `" + std::string(text) + "`");
        auto n = numeric_part(core.substr(0, dot));
        if (!n) return Err(n.error());
        *fields[i] = *n;
        core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
    }
    return v;
}

std::optional<std::string> url_origin(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    for (std::size_t i = 0; i < sep; ++i) {
        char c = url[i];
        // A scheme starts with a letter; digits, plus, dash and dot are allowed only after it.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
    }
    // The search starts behind "://" so that its slashes do not end the host. With no later
    // delimiter the result is npos and the whole text is the origin.
    auto host_end = url.find_first_of("/?#", sep + 3);
    std::string_view origin = url.substr(0, host_end);
    if (origin.size() == sep + 3) return std::nullopt;
    return std::string(origin);
}

// The arguments are pasted in unquoted, so they may contain no space or semicolon, which separate
// sources and directives. The media origin must come without a trailing slash, because the two
// paths joined to it bring their own; their closing slash makes each match everything below it.
std::string build_content_policy(std::string_view api_origin, std::string_view media_origin,
                                 std::string_view ipc_origin, std::string_view asset_origin) {
    std::string m(media_origin);
    return "default-src 'self'; connect-src 'self' ipc: " + std::string(ipc_origin) + " data: blob: " +
           std::string(api_origin) + " " + m + "/talent-avatars/ " + m + "/experience-packages/; img-src 'self' asset: " +
           std::string(asset_origin) + " data: blob: https:; media-src 'self' blob:; style-src 'self' 'unsafe-inline'; frame-src 'self'";
}

std::string_view embedded_app_config_text() {
    // The view covers static data, so it stays valid for the whole run.
    return {reinterpret_cast<const char*>(embedded::app_config), embedded::app_config_size};
}

tsr::Result<AppContext> generate_app_context(std::shared_ptr<const platform::AssetProvider> assets) {
    return app_context_from_document(embedded_app_config_text(), std::move(assets));
}

tsr::Result<AppContext> app_context_from_document(std::string_view document,
                                                                 std::shared_ptr<const platform::AssetProvider> assets) {
    auto parsed = parse_strict(document);
    if (!parsed) return Err("the embedded client configuration must contain valid JSON: " + parsed.error().message);
    // The pointers from member() lead into `parsed`, which lives until the return; what the
    // context keeps is copied out of it.
    const json& doc = *parsed;
    AppContext ctx;
    auto name = value_of<std::string>(doc, "productName", "configuration");
    auto version = value_of<std::string>(doc, "version", "configuration");
    auto identifier = value_of<std::string>(doc, "identifier", "configuration");
    if (!name) return Err(name.error());
    if (!version) return Err(version.error());
    if (!identifier) return Err(identifier.error());
    ctx.product_name = *name;
    ctx.version = *version;
    ctx.identifier = *identifier;

    auto app = member(doc, "app", "configuration");
    if (!app) return Err(app.error());
    auto windows = member(**app, "windows", "app");
    if (!windows) return Err(windows.error());
    if (!(*windows)->is_array()) return Err(std::string("app.windows must be a list"));
    // Windows keep the order of the document, and one bad entry fails the whole context. An empty
    // list is accepted.
    for (const auto& w : **windows) {
        auto c = window_from(w);
        if (!c) return Err(c.error());
        ctx.windows.push_back(std::move(*c));
    }
    auto security = member(**app, "security", "app");
    if (!security) return Err(security.error());
    auto csp = value_of<std::string>(**security, "csp", "app.security");
    if (!csp) return Err(csp.error());
    ctx.content_policy = *csp;
    auto freeze = value_or<bool>(**security, "freezePrototype", "app.security", false);
    if (!freeze) return Err(freeze.error());
    ctx.freeze_prototype = *freeze;
    auto global_api = value_or<bool>(**app, "withGlobalShellApi", "app", false);
    if (!global_api) return Err(global_api.error());
    ctx.global_api_script = *global_api;

    auto build = member(doc, "build", "configuration");
    if (!build) return Err(build.error());
    auto dev = value_of<std::string>(**build, "devUrl", "build");
    if (!dev) return Err(dev.error());
    auto dev_url = parse_dev_url(*dev);
    if (!dev_url) return Err(dev_url.error());
    ctx.dev_url = *dev_url;
    auto dist = value_of<std::string>(**build, "frontendDist", "build");
    if (!dist) return Err(dist.error());
    ctx.frontend_dist = *dist;

    auto bundle = member(doc, "bundle", "configuration");
    if (!bundle) return Err(bundle.error());
    // Copied whole and without a type check, so whoever reads the bundle has to check its members.
    ctx.bundle = **bundle;

    auto plugins = member(doc, "plugins", "configuration");
    if (!plugins) return Err(plugins.error());
    // items() also runs over a list, with the indexes as keys, so the type has to be tested before
    // the loop.
    if (!(*plugins)->is_object()) return Err(std::string("plugins must be an object"));
    for (const auto& [k, v] : (*plugins)->items()) ctx.plugins.emplace(k, v);

    // The text form stays in ctx.version; a version that does not parse makes the build fail even
    // though every section was read.
    auto semver = parse_semver(ctx.version);
    if (!semver) return Err(semver.error());
    ctx.package = PackageInfo{ctx.product_name, *semver};

    // This platform carries no icon resource: the windows go without a
    // default icon of their own.
    ctx.default_icon = std::nullopt;

    auto table = resolve_permission_table(client_grant_sets());
    if (!table) return Err(table.error());
    ctx.permissions = std::move(*table);
    ctx.assets = std::move(assets);
    return ctx;
}

AppContext create_app_context() {
    // A Result needs some state before the thread fills it; this error would only remain if the
    // job had not run.
    tsr::Result<AppContext> result = std::unexpected(std::string("not run"));
    // The generated context is built on a thread with a stack of its own size.
    auto thread = platform::NamedThread::start(
        "app-context", [&result] { result = generate_app_context(client_page_assets()); }, 8u * 1024 * 1024);
    if (!thread) panic("unable to create thread with 8MiB stack: " + thread.error().text());
    // The job writes to a local through a reference, so the join has to come before the result is
    // read and before this function can leave.
    thread->join();
    if (!result) {
        std::fprintf(stderr, "the generated application context failed during creation: %s\n", result.error().c_str());
        // The line after this block dereferences the result, so it depends on the process ending
        // here.
        end_process(ExitCode::ContextCreationFailed);
    }
    AppContext ctx = std::move(*result);
    // The earlier provider is passed to the wrapper before the assignment replaces it, so the
    // wrapper can still reach the embedded pages.
    ctx.assets = std::make_shared<FontAssets>(font_resource_dir(), ctx.assets);
    return ctx;
}

// Uses the first endpoint only. A missing or misshapen updater section gives nullopt, which
// updater_config reports as not configured.
std::optional<std::string> update_check_url(const AppContext& context) {
    auto it = context.plugins.find("updater");
    if (it == context.plugins.end()) return std::nullopt;
    const json& updater = it->second;
    // Each test protects the next one: the index 0 is touched only after the list is known to
    // exist and to have an entry.
    if (!updater.is_object() || !updater.contains("endpoints") || !updater["endpoints"].is_array() ||
        updater["endpoints"].empty() || !updater["endpoints"][0].is_string())
        return std::nullopt;
    std::string url = updater["endpoints"][0].get<std::string>();
    static constexpr std::string_view kPlaceholder = "{{current_version}}";
    // Replaces every occurrence, so "/v/{{current_version}}" with version 1.2.3 gives "/v/1.2.3".
    // The search resumes at the inserted text; it ends because parse_semver admits no braces in a
    // version.
    for (auto pos = url.find(kPlaceholder); pos != std::string::npos; pos = url.find(kPlaceholder, pos))
        url.replace(pos, kPlaceholder.size(), context.version);
    return url;
}

// Only the two known modes give a window; any other text returns nullopt before it can reach the
// page address.
std::optional<ConfiguredWindow> auth_window_config(std::string_view mode) {
    ConfiguredWindow c;
    if (mode == "register") {
        c.label = "auth-register";
        c.title = "岚音桥 · 创建账号";
        c.height = 660;
    } else if (mode == "reset") {
        c.label = "auth-reset";
        c.title = "岚音桥 · 找回密码";
        c.height = 600;
    } else {
        return std::nullopt;
    }
    c.url = "index.html?auth=" + std::string(mode);
    c.width = 420;
    // Equal limits pin the size, 420 by 660 for registering and 420 by 600 for the reset. This
    // must follow the assignments of width and height, whose values it copies.
    c.min_size = c.max_size = platform::LogicalSize{c.width, c.height};
    c.resizable = false;
    c.visible = false;
    c.decorations = false;
    c.transparent = true;
    c.center = true;
    c.additional_browser_args = std::string(kBrowserArgs);
    return c;
}

namespace {
// Common base of the two subtitle tool windows: hidden at first, frameless, on top of others,
// absent from the taskbar and unable to take the focus. Size is not set, so the defaults of
// WindowConfig apply.
ConfiguredWindow overlay_tool_window(std::string_view label, std::string url, std::string title) {
    ConfiguredWindow c;
    c.label = std::string(label);
    c.url = std::move(url);
    c.title = std::move(title);
    c.resizable = false;
    c.visible = false;
    c.decorations = false;
    c.shadow = false;
    c.transparent = true;
    c.always_on_top = true;
    c.focus = false;
    c.focusable = false;
    c.skip_taskbar = true;
    c.additional_browser_args = std::string(kBrowserArgs);
    return c;
}
}  // namespace

ConfiguredWindow subtitle_setup_window_config(std::string_view label, std::string_view lang) {
    // Any language but "en" falls back to "zh", so the caller's text never enters the address. The
    // label does, unescaped, and must therefore be free of characters such as "&" and "#".
    std::string l = lang == "en" ? "en" : "zh";
    return overlay_tool_window(label, "subtitle-setup.html?mask=" + std::string(label) + "&lang=" + l, "岚音桥字幕设置");
}

// Opens the same page as the setup window, but with live=1 in place of the mask label; for an
// unknown language the query is "live=1&lang=zh".
ConfiguredWindow live_tools_window_config(std::string_view label, std::string_view lang) {
    std::string l = lang == "en" ? "en" : "zh";
    return overlay_tool_window(label, "subtitle-setup.html?live=1&lang=" + l, "字幕设置");
}

}  // namespace tsr
