/*
 * Pins down what the client has built in: the context made from the embedded configuration, the
 * content policy, the updater settings, the version parsers and the options of windows opened
 * later. Tests of the context get it from context(), while the tests of bad input start from the
 * embedded document's text or from short texts of their own. split() takes policy and key texts
 * apart so that pieces can be compared by position. The expected values are literals, so a change
 * of the embedded document has to be matched here.
 */
#include "client/app_context.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/detail/base64.hpp>

#include "client/runtime_config.hpp"

namespace tsr {
namespace {

// Each call builds a new context, so a test can keep references into its own without touching
// another's. The error text is evaluated only when the expectation fails.
AppContext context() {
    auto ctx = generate_app_context(nullptr);
    EXPECT_TRUE(ctx.has_value()) << ctx.error();
    return std::move(*ctx);
}

// Keeps empty pieces and returns at least one: "a; b" cut at "; " gives "a" and "b", and an empty
// input gives one empty string. The separator must not be empty, because find would match at 0
// each time and the loop would never end.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    for (;;) {
        auto p = s.find(sep);
        // With no separator left p is npos, and substr(0, npos) is the whole rest, so the last
        // piece is stored before the return.
        out.emplace_back(s.substr(0, p));
        if (p == std::string_view::npos) return out;
        s.remove_prefix(p + sep.size());
    }
}

TEST(AppContext, IdentityAndPackage) {
    auto ctx = context();
    EXPECT_EQ(ctx.product_name, "岚音桥");
    EXPECT_EQ(ctx.version, "3.7.0");
    EXPECT_EQ(ctx.identifier, "games.tessarin.client");
    EXPECT_EQ(ctx.package.name, "岚音桥");
    EXPECT_EQ(ctx.package.version, (SemVer{3, 7, 0, "", ""}));
    EXPECT_EQ(ctx.dev_url, "http://127.0.0.1:14301/");
    EXPECT_EQ(ctx.frontend_dist, "../dist");
    EXPECT_FALSE(ctx.freeze_prototype);
    EXPECT_FALSE(ctx.global_api_script);
    // Only the count is pinned: adding or dropping one permission fails here, swapping one for
    // another does not.
    EXPECT_EQ(ctx.permissions.allowed.size(), 112u);
}

TEST(AppContext, TheTwoConfiguredWindows) {
    auto ctx = context();
    // An ASSERT, since the indexing below would run past the end of a shorter list.
    ASSERT_EQ(ctx.windows.size(), 2u);
    const auto& main = ctx.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "岚音桥");
    EXPECT_EQ(main.width, 1180);
    EXPECT_EQ(main.height, 760);
    // Equal bounds leave no room for another size, even though the window is marked resizable.
    EXPECT_EQ(main.min_size, (platform::LogicalSize{1180, 760}));
    EXPECT_EQ(main.max_size, (platform::LogicalSize{1180, 760}));
    EXPECT_TRUE(main.resizable);
    EXPECT_FALSE(main.visible);
    EXPECT_FALSE(main.decorations);
    EXPECT_FALSE(main.transparent);
    ASSERT_TRUE(main.background_color.has_value());
    EXPECT_EQ(main.background_color->a, 0);
    EXPECT_FALSE(main.shadow);
    EXPECT_TRUE(main.center);
    EXPECT_FALSE(main.always_on_top);
    EXPECT_FALSE(main.skip_taskbar);
    EXPECT_TRUE(main.focus);
    EXPECT_TRUE(main.focusable);
    EXPECT_EQ(main.additional_browser_args, kBrowserArgs);
    // The comparison above still holds if the constant and the document change together; the
    // length notices such an edit when it alters the size.
    EXPECT_EQ(kBrowserArgs.size(), 123u);

    const auto& history = ctx.windows[1];
    EXPECT_EQ(history.label, "history");
    EXPECT_EQ(history.url, "history.html");
    EXPECT_EQ(history.title, "岚音桥队友历史");
    EXPECT_EQ(history.width, 500);
    EXPECT_EQ(history.height, 40);
    EXPECT_FALSE(history.min_size.has_value());
    EXPECT_FALSE(history.max_size.has_value());
    EXPECT_FALSE(history.resizable);
    EXPECT_FALSE(history.visible);
    EXPECT_TRUE(history.transparent);
    EXPECT_FALSE(history.background_color.has_value());
    EXPECT_TRUE(history.always_on_top);
    EXPECT_TRUE(history.skip_taskbar);
    EXPECT_FALSE(history.focus);
    EXPECT_FALSE(history.focusable);
    EXPECT_FALSE(history.center);
    EXPECT_EQ(history.additional_browser_args, kBrowserArgs);
}

TEST(AppContext, ContentPolicy) {
    // The service origin goes in as it is, while the media base appears twice, once for each path
    // below it. The last two arguments land behind ipc: and asset:.
    EXPECT_EQ(build_content_policy("https://api.example", "https://media.example", "http://ipc.localhost",
                                   "https://asset.localhost"),
              "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost data: blob: https://api.example "
              "https://media.example/talent-avatars/ https://media.example/experience-packages/; img-src 'self' "
              "asset: https://asset.localhost data: blob: https:; media-src 'self' blob:; style-src 'self' "
              "'unsafe-inline'; frame-src 'self'");

    // The stored policy is the same form, built over this build's service.
    auto ctx = context();
    // The six pieces follow the order of the literal above, so index 1 is connect-src and index 2
    // is img-src.
    auto directives = split(ctx.content_policy, "; ");
    ASSERT_EQ(directives.size(), 6u) << ctx.content_policy;
    auto connect = split(directives[1], " ");
    // The directive's name is word 0, which puts the IPC origin at 3, the service at 6 and the two
    // media addresses at 7 and 8.
    ASSERT_EQ(connect.size(), 9u);
    auto api = url_origin(load_runtime_config(kEditionNormal).backend_base_url);
    ASSERT_TRUE(api.has_value());
    EXPECT_EQ(connect[6], *api);
    std::string media = connect[7].substr(0, connect[7].size() - std::string("/talent-avatars/").size());
    // Rebuilds the policy from pieces of itself, so a directive in another order or form fails
    // even though the origins are not written here.
    EXPECT_EQ(ctx.content_policy, build_content_policy(*api, media, connect[3], split(directives[2], " ")[3]));
}

TEST(AppContext, UpdaterSettings) {
    auto ctx = context();
    const json& updater = ctx.plugins.at("updater");
    EXPECT_EQ(updater["windows"], json({{"installMode", "passive"}}));
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    auto url = update_check_url(ctx);
    ASSERT_TRUE(url.has_value());
    std::string base = load_runtime_config(kEditionNormal).backend_base_url;
    EXPECT_TRUE(url->starts_with(base + "/v1/app/update/")) << *url;
    // What stands between the prefix and "/check" is left open; only the start and the query are
    // pinned.
    EXPECT_TRUE(url->ends_with("/check?version=3.7.0&channel=stable&platform=linux&arch=x64")) << *url;

    std::string pubkey = updater["pubkey"].get<std::string>();
    EXPECT_EQ(pubkey.size(), 152u);
    // Room for the most that 152 characters can hold: 152 / 4 * 3 = 114 bytes.
    std::string decoded(boost::beast::detail::base64::decoded_size(pubkey.size()), '\0');
    auto [written, read] = boost::beast::detail::base64::decode(decoded.data(), pubkey.data(), pubkey.size());
    // The decoder stops at the first '=', and padding is at most two characters, so 150 or more
    // read means that the whole key was decoded.
    EXPECT_GE(read, pubkey.size() - 2);
    // Padding makes the result shorter than the buffer; without the cut the last line would end in
    // zero bytes.
    decoded.resize(written);
    auto lines = split(decoded, "\n");
    // A line break at the end adds an empty piece, so the count is a lower bound.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("untrusted comment:")) << lines[0];
    EXPECT_EQ(lines[1].size(), 56u);
}

TEST(AppContext, MinimumRuntimeVersionOfADocument) {
    auto v = minimum_runtime_version(embedded_app_config_text());
    ASSERT_TRUE(v.has_value());
    // Three dots mean four parts; the version itself can move without a change here.
    EXPECT_EQ(std::count(v->begin(), v->end(), '.'), 3);
    EXPECT_EQ(minimum_runtime_version("{").error(), "the embedded client configuration must contain valid JSON");
    EXPECT_EQ(minimum_runtime_version(R"({"bundle":{"windows":{}}})").error(),
              "the bundled Windows configuration must define its WebView2 target");
}

TEST(AppContext, BadBuiltInValuesFailTheBuild) {
    json doc = json::parse(embedded_app_config_text());
    // Every case changes a new copy, so the changes do not add up and each document differs from
    // the embedded one in a single place.
    auto with = [&](auto&& change) {
        json d = doc;
        change(d);
        return app_context_from_document(d.dump(), nullptr);
    };
    EXPECT_FALSE(with([](json& d) { d["version"] = "3.7"; }).has_value());
    EXPECT_FALSE(with([](json& d) { d["build"]["devUrl"] = "localhost"; }).has_value());
    EXPECT_FALSE(with([](json& d) { d["app"]["windows"][0]["backgroundColor"] = "#zz"; }).has_value());
    EXPECT_FALSE(with([](json& d) { d["app"]["windows"][1].erase("label"); }).has_value());
    // Given as text because a json object holds a key once and could not carry the repeated one.
    EXPECT_FALSE(app_context_from_document("{\"version\":1,\"version\":2}", nullptr).has_value());
}

TEST(SemVer, Parse) {
    EXPECT_EQ(parse_semver("1.2.3-rc.1+build.5").value(), (SemVer{1, 2, 3, "rc.1", "build.5"}));
    // In order: too few numbers, too many, a leading zero, a letter, an empty pre-release, an
    // empty build part, an empty identifier between two dots, and no text.
    for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1.2.3-a..b", ""})
        EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
}

TEST(LaterWindows, PagesAndOptions) {
    auto reg = auth_window_config("register");
    ASSERT_TRUE(reg.has_value());
    EXPECT_EQ(reg->label, "auth-register");
    EXPECT_EQ(reg->url, "index.html?auth=register");
    EXPECT_EQ(reg->title, "岚音桥 · 创建账号");
    EXPECT_EQ(reg->min_size, (platform::LogicalSize{420, 660}));
    EXPECT_EQ(reg->max_size, reg->min_size);
    EXPECT_FALSE(reg->visible);
    EXPECT_TRUE(reg->transparent);
    auto reset = auth_window_config("reset");
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ(reset->label, "auth-reset");
    EXPECT_EQ(reset->height, 600);
    EXPECT_FALSE(auth_window_config("login").has_value());

    // The label travels in the address as the mask, and the language "fr" falls back to zh, while
    // "en" below is kept.
    auto setup = subtitle_setup_window_config("subtitle-setup-2-1", "fr");
    EXPECT_EQ(setup.url, "subtitle-setup.html?mask=subtitle-setup-2-1&lang=zh");
    EXPECT_FALSE(setup.focusable);
    EXPECT_TRUE(setup.always_on_top);
    // The live form carries live=1 in place of a mask, so its label does not show in the address.
    auto live = live_tools_window_config("subtitle-setup-live-0", "en");
    EXPECT_EQ(live.url, "subtitle-setup.html?live=1&lang=en");
    EXPECT_EQ(live.title, "字幕设置");
    EXPECT_EQ(live.additional_browser_args, kBrowserArgs);
}

}  // namespace
}  // namespace tsr
