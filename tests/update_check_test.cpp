// The update check against the stand-in service, whose answers are signed by
// the minisign program with the test key: no update, an update found twice,
// answers that are refused, and the package checked before it is kept.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <future>

#include "client/self_updater.hpp"
#include "client/updater_routes.hpp"
#include "common/result.hpp"
#include "tests/support/run.hpp"
#include "tests/support/standin.hpp"

namespace tsr {
namespace {

using testing::run_await;

// Base64 of tests/fixtures/update-key/update-test.pub, the default build's key.
constexpr std::string_view kTestKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQ0QxODkzQkJFMjg5MjhBNApSV1NrS0luaXU1TVl6Y3o4Q3EyVG5nSWtYeU9lc"
    "zVvcVJzRzM0ZGRMTUYwTkFxZDZDM0xCTzRlSAo=";

// Tests steer the service with control() posts and then look at the outcome through the helpers
// here. A control post shapes the answers that come after it, so the order of posts and checks
// inside a test matters.
class UpdateCheck : public testing::StandinSuite {
  protected:
    // "1.6.6" stands in the query and again as the last field, and the tests expect it back as
    // currentVersion. Change both places together.
    UpdaterConfig config() {
        return {service().base_url() + "/v1/app/update/desktop/check?version=1.6.6&platform=linux",
                std::string(kTestKey), "1.6.6"};
    }
    // The result has two layers. An error means the check failed or the answer was refused, while
    // a value holding an empty optional means there is no update. Tests therefore test the result
    // first and the optional inside it second.
    tsr::Result<std::optional<FoundUpdate>> check(std::chrono::milliseconds timeout =
                                                                      std::chrono::seconds(10)) {
        HeaderList headers{{"Cache-Control", "no-cache"}};
        return run_await(check_for_update(api_.http, config(), timeout, headers));
    }
    // Gets the raw bytes without verifying them, so a test can hand them to verify_update_package
    // itself. A failed transfer, a missing body and any status but 200 all become the same error.
    tsr::Result<std::string> fetch(const std::string& url) {
        HttpRequest req;
        req.url = url;
        auto res = api_.http->send_blocking(std::move(req));
        if (!res || !res->body || res->status != 200) return std::unexpected(std::string("download failed"));
        return *res->body;
    }
};

TEST_F(UpdateCheck, NoneThenFoundTwiceWithTwoNumbers) {
    auto none = check();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
    // The lookup takes the path alone, although config() adds a query to it.
    auto sent = service().requests_to("/v1/app/update/desktop/check");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["headers"]["cache-control"], "no-cache");

    service().control("POST", "/__control/update", json{{"mode", "update"}, {"version", "1.7.0"}, {"notes", "新功能"}});
    UpdateResources resources;
    std::vector<std::uint32_t> rids;
    for (int i = 0; i < 2; ++i) {
        auto found = check();
        ASSERT_TRUE(found) << found.error();
        ASSERT_TRUE(*found);
        // The reply has to be built before the entry is moved into resources at the end of the
        // loop, since **found must not be read after that.
        auto reply = update_reply(**found, 0);
        EXPECT_EQ(reply["version"], "1.7.0");
        EXPECT_EQ(reply["currentVersion"], "1.6.6");
        EXPECT_EQ(reply["body"], "新功能");
        EXPECT_EQ(reply["date"], "2026-12-01T00:00:00Z");
        EXPECT_EQ(reply["rawJson"]["notes"], "新功能");
        rids.push_back(resources.add("main", std::move(**found)));
    }
    // The same answer kept twice gives two entries with their own numbers, so using one up does
    // not touch the other.
    EXPECT_NE(rids[0], rids[1]);

    // The package verifies; a changed one does not.
    auto update = resources.take("main", rids[0]);
    ASSERT_TRUE(update);
    auto package = fetch(update->url);
    ASSERT_TRUE(package);
    EXPECT_TRUE(verify_update_package(*update, config(), *package));
    // From here on the service sends changed bytes for the same URL. The update entry stays as it
    // was, so its signature is still the one for the unchanged package.
    service().control("POST", "/__control/downloads", json{{"corrupt", true}});
    auto changed = fetch(update->url);
    // The changed package must still arrive with status 200. Otherwise the refusal below would say
    // nothing about the verification.
    ASSERT_TRUE(changed);
    EXPECT_FALSE(verify_update_package(*update, config(), *changed));
}

TEST_F(UpdateCheck, RefusedAnswers) {
    // Both modes must end in an error and not in an empty optional, or a refused answer would look
    // like "no update".
    for (const char* mode : {"other_key", "missing"}) {
        service().control("POST", "/__control/update", json{{"mode", mode}});
        auto r = check();
        EXPECT_FALSE(r) << mode;
    }
    // An offer of the version already running is a valid answer without an update: 1.6.6 against
    // 1.6.6 gives success with an empty optional.
    service().control("POST", "/__control/update", json{{"mode", "update"}, {"version", "1.6.6"}});
    auto same = check();
    ASSERT_TRUE(same) << same.error();
    EXPECT_FALSE(*same);

    // An error status is told by its class, without the number.
    struct Status {
        int status;
        const char* expected;
    } statuses[] = {
        {404, "暂时无法获取更新信息，请稍后再试；也可以到官网下载最新版本。"},
        {403, "暂时无法获取更新信息，请稍后再试；也可以到官网下载最新版本。"},
        {500, "更新服务暂时不可用，请稍后再检查更新。"},
        {503, "更新服务暂时不可用，请稍后再检查更新。"},
    };
    for (const auto& c : statuses) {
        service().script({{"method", "GET"}, {"path", "/v1/app/update/desktop/check"}, {"status", c.status}, {"body", "x"}});
        auto r = check();
        ASSERT_FALSE(r) << c.status;
        // The comparison is for the whole text, so a status number slipping into the message would
        // fail it. 404 and 403 share one sentence, 500 and 503 another.
        EXPECT_EQ(r.error(), c.expected) << c.status;
    }
    // 0 ms is no time at all, not libcurl's "no limit".
    std::size_t before = service().requests_to("/v1/app/update/desktop/check").size();
    auto zero = check(std::chrono::milliseconds(0));
    ASSERT_FALSE(zero);
    // The count is compared with the one taken just before, because the earlier checks in this
    // test have already reached this path. An unchanged count shows that the check failed before
    // sending anything.
    EXPECT_EQ(service().requests_to("/v1/app/update/desktop/check").size(), before);
}

TEST_F(UpdateCheck, RoutesDownloadVerifiedPackagesPerWindow) {
    service().control("POST", "/__control/update", json{{"mode", "update"}, {"version", "1.7.0"}});
    UpdateResources resources;
    UpdaterRoutes routes;
    // The callbacks capture the fixture and routes holds a bare pointer to resources, so both must
    // outlive routes. Declaring resources first sees to that, as locals are destroyed in reverse
    // order.
    routes.config = [this] { return tsr::Result<UpdaterConfig>(config()); };
    routes.http = [this] { return api_.http; };
    routes.resources = &resources;
    auto reply = run_await(check_and_keep_update(routes, "main", std::chrono::seconds(10), {}));
    ASSERT_TRUE(reply) << reply.error();
    const auto rid = (*reply)["rid"].get<std::uint32_t>();

    // Another window's number is not this one's.
    EXPECT_EQ(run_await(download_update(routes, "history", rid)).error(), "更新资源不存在或已被关闭。");
    auto ok = run_await(download_update(routes, "main", rid));
    ASSERT_TRUE(ok) << ok.error();
    // The downloaded bytes are kept in the entry itself, under the window and number that asked
    // for them.
    EXPECT_EQ(resources.get("main", rid)->package.size(), 300000u);

    // A changed package is refused and nothing of it is kept.
    auto second = run_await(check_and_keep_update(routes, "main", std::chrono::seconds(10), {}));
    ASSERT_TRUE(second);
    // A second entry is needed here, since the first already holds a good package and could not
    // show that a refused one leaves nothing behind.
    const auto rid2 = (*second)["rid"].get<std::uint32_t>();
    service().control("POST", "/__control/downloads", json{{"corrupt", true}});
    auto bad = run_await(download_update(routes, "main", rid2));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("更新文件未通过校验：")) << bad.error();
    // The entry survives the refusal and can still be looked up; its package alone is empty.
    EXPECT_TRUE(resources.get("main", rid2)->package.empty());

    // A window that goes away takes its entries along.
    FoundUpdate unreachable = *resources.get("main", rid);
    // The entry whose package was refused counts as well, hence two.
    EXPECT_EQ(resources.size("main"), 2u);
    resources.drop_window("main");
    EXPECT_EQ(resources.size("main"), 0u);
    EXPECT_FALSE(resources.get("main", rid));

    // A download that cannot connect says so in words, not in the transfer
    // library's.
    unreachable.url = "https://127.0.0.1:1/tessarin-setup.exe";
    // The copy was taken before drop_window, and a dropped window name can be used again for new
    // entries.
    const auto rid3 = resources.add("main", std::move(unreachable));
    EXPECT_EQ(run_await(download_update(routes, "main", rid3)).error(), "下载更新失败：连不上服务器，请检查网络后重试。");
}

TEST_F(UpdateCheck, InstallHandsThePublishedInstallerOverAndEnds) {
    namespace fs = std::filesystem;
    const fs::path file = fs::temp_directory_path() / ("tsr-published-" + std::to_string(::getpid()));
    const std::string installer = "#!/bin/sh\necho the new installer\n" + std::string(4096, '#');
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the service is given its path.
    std::ofstream(file, std::ios::binary) << installer;
    service().control("POST", "/__control/update", json{{"version", "3.8.0"}, {"path", file.string()}});
    // With the file gone, the later download has to come from what the service took in during the
    // post above.
    fs::remove(file);

    UpdateResources resources;
    UpdaterRoutes routes;
    routes.config = [this] { return tsr::Result<UpdaterConfig>(config()); };
    routes.http = [this] { return api_.http; };
    routes.resources = &resources;
    std::vector<std::string> handed;
    int shutdowns = 0;
    bool start_fails = false;
    // Stands in for starting the installer. start_fails is captured by reference, so the test can
    // switch the outcome between calls, and a failed start returns before anything is recorded in
    // handed.
    routes.hand_over = [&](std::string_view bytes) -> tsr::Result<void> {
        if (start_fails) return std::unexpected(std::string("无法启动更新安装程序。"));
        handed.emplace_back(bytes);
        return {};
    };
    routes.shutdown = [&] { ++shutdowns; };
    TaskRuntime runtime(1, 1);
    // Turns the routed call into a blocking one: the reply fulfils a promise, and the helper waits
    // for its future.
    auto route = [&](std::string op, std::uint32_t rid) {
        std::promise<platform::CallResult> done;
        platform::PageCall call;
        call.window = "main";
        call.cmd = "plugin:updater|" + op;
        call.args = json{{"rid", rid}};
        call.reply = platform::Reply([&done](platform::CallResult r) { done.set_value(std::move(r)); });
        EXPECT_TRUE(route_updater_call(routes, runtime, call));
        call.reply = {};
        // The promise lives on this stack frame and the reply refers to it, so the helper must not
        // return before the answer is in.
        return done.get_future().get();
    };

    auto reply = run_await(check_and_keep_update(routes, "main", std::chrono::seconds(10), {}));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["version"], "3.8.0");
    EXPECT_TRUE((*reply)["rawJson"]["url"].get<std::string>().ends_with("/updates/" + file.filename().string()));
    const auto rid = (*reply)["rid"].get<std::uint32_t>();
    // Keeping an update does not fetch its package, so an install straight after the check is
    // refused.
    EXPECT_EQ(route("install", rid).error(), "请先下载更新。");

    start_fails = true;
    // The download part succeeds here and the start fails. The package stays in the entry, which
    // is why the plain "install" further down works without another download.
    EXPECT_EQ(route("download_and_install", rid).error(), "无法启动更新安装程序。");
    EXPECT_TRUE(resources.get("main", rid)) << "kept for another try";
    // Shutdown must wait for a successful hand-over, or a failed start would leave the user with
    // neither program running.
    EXPECT_EQ(shutdowns, 0);

    start_fails = false;
    auto installed = route("install", rid);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, nullptr);
    // One and not two, because the failed attempt never reached emplace_back.
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0], installer) << "the verified bytes, unchanged";
    EXPECT_EQ(shutdowns, 1);
    EXPECT_FALSE(resources.get("main", rid)) << "the entry is used up";
    // Stops the runtime while the routes and the locals captured by the callbacks are still alive.
    runtime.shutdown();
}

}  // namespace
}  // namespace tsr
