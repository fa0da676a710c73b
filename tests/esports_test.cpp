// Esports fetches over TLS against the stand-in's esports sites, whose host
// names reach loopback through the test hook: the headers each site gets,
// statuses, redirects checked hop by hop, the 8 MiB limit as the server sees
// it, and one cancel signal ending every fetch in flight.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "client/esports.hpp"
#include "common/result.hpp"
#include "common/task_runtime.hpp"
#include "tests/support/run.hpp"
#include "tests/support/standin.hpp"

namespace tsr {
namespace {

using Outcome = tsr::Result<std::string>;

class Esports : public testing::StandinSuite {
  protected:
    void SetUp() override {
        StandinSuite::SetUp();
        ::setenv("SSL_CERT_FILE", service().ca_file().c_str(), 1);
        const std::string port = service().base_url().substr(service().base_url().rfind(':') + 1);
        std::string hooks;
        for (const char* host : {"esports.publisher.test", "stats.esports.test", "www.stats.esports.test"})
            hooks += std::string(hooks.empty() ? "" : ",") + host + ":443:127.0.0.1:" + port;
        ::setenv("TESSARIN_TEST_CONNECT_TO", hooks.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TESSARIN_TEST_CONNECT_TO");
        ::unsetenv("SSL_CERT_FILE");
    }
    // Returns at once while the fetch runs on runtime_. The cancel subscription is made here, on
    // the calling thread, before the coroutine is spawned, so a cancel sent after start() returns
    // finds it already in place.
    std::future<Outcome> start(const std::string& url) {
        return boost::asio::co_spawn(runtime_.executor(),
                                     fetch_esports_data(url, esports_cancel_signal().subscribe()),
                                     boost::asio::use_future);
    }
    // Blocks the test's thread until the reply or the error is there, so successive calls reach
    // the server in order.
    Outcome fetch(const std::string& url) { return start(url).get(); }
    // The stand-in's record of the esports replies carrying this tag.
    std::vector<json> served(const std::string& tag) {
        std::vector<json> out;
        // This is a plain substring match: "tag=r1" would also count a query with "tag=r10". Tags
        // must not be prefixes of one another.
        for (const auto& e : service().control("GET", "/__control/esports"))
            if (e["query"].get<std::string>().find("tag=" + tag) != std::string::npos) out.push_back(e);
        return out;
    }

    // GoogleTest builds a new fixture object for each test, so each test has its own runtime,
    // which is destroyed only after TearDown.
    TaskRuntime runtime_{2, 1};
};

const std::string kStats = "https://stats.esports.test";
const std::string kPublisher = "https://esports.publisher.test";

TEST_F(Esports, EachSiteGetsItsHeadersAndTheAddressAsGiven) {
    // The mixed-case host must arrive in lower case in the Host header, while the query stays as
    // written.
    auto stats = fetch("https://WWW.Stats.Esports.Test/esports/schedule?tag=h1&day=2026-12-18");
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_NE(stats->find("晨星"), std::string::npos);
    // The explicit default port must not show up in the Host header, and the escaped braces must
    // arrive still escaped.
    auto publisher = fetch(kPublisher + ":443/esports/schedule?tag=h2&operationName=getSchedule&variables=%7B%7D");
    ASSERT_TRUE(publisher) << publisher.error();
    auto requests = service().requests_to("/esports/schedule");
    // Each fetch finished before the next began, so index 0 is the stats request and index 1 the
    // publisher's.
    ASSERT_EQ(requests.size(), 2u);
    const auto& s = requests[0]["headers"];
    EXPECT_EQ(s["host"], "www.stats.esports.test");
    EXPECT_EQ(requests[0]["query"], "tag=h1&day=2026-12-18");
    EXPECT_EQ(s["user-agent"],
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0 "
              "Safari/537.36");
    EXPECT_EQ(s["accept-language"], "zh-CN,zh;q=0.9,en;q=0.8");
    for (const char* only_publisher : {"apollographql-client-name", "apollographql-client-version", "content-type"})
        EXPECT_FALSE(s.contains(only_publisher)) << only_publisher;
    const auto& p = requests[1]["headers"];
    EXPECT_EQ(p["host"], "esports.publisher.test");
    EXPECT_EQ(requests[1]["query"], "tag=h2&operationName=getSchedule&variables=%7B%7D");
    EXPECT_EQ(p["apollographql-client-name"], "Esports Web");
    EXPECT_EQ(p["apollographql-client-version"], "1.0.0");
    EXPECT_EQ(p["content-type"], "application/json");
    EXPECT_EQ(requests[1]["body"], "");
}

TEST_F(Esports, StatusesAndText) {
    // A 404 counts as success with empty text, while 500 and 503 are errors that name the status.
    // Bytes that are not valid UTF-8 come back as U+FFFD instead of failing the fetch.
    struct Case {
        std::string path;
        Outcome expected;
    } cases[] = {
        {"/esports/status/404", std::string()},
        {"/esports/status/500", std::unexpected(std::string("赛事数据加载失败（500）。"))},
        {"/esports/status/503", std::unexpected(std::string("赛事数据加载失败（503）。"))},
        {"/esports/invalid-utf8", std::string("ok \uFFFD\uFFFD end \uFFFD")},
        {"/esports/nowhere", std::string()},
    };
    for (const auto& c : cases) EXPECT_EQ(fetch(kStats + c.path), c.expected) << c.path;
}

TEST_F(Esports, RedirectsAreFollowedOnlyToAllowedSitesAndOnlyFourTimes) {
    const std::string all = "stats.esports.test,www.stats.esports.test,esports.publisher.test";
    EXPECT_EQ(fetch(kStats + "/esports/redirect/4?to=" + all + "&tag=r4"), Outcome(std::string("arrived")));
    // Four redirects and the page they lead to make five replies.
    EXPECT_EQ(served("r4").size(), 5u);
    EXPECT_EQ(fetch(kStats + "/esports/redirect/5?to=" + all + "&tag=r5"),
              Outcome(std::unexpected(std::string("赛事数据加载失败（302）。"))));
    // Also five replies, but the fifth is itself a redirect. It is not followed, and its 302
    // becomes the error.
    EXPECT_EQ(served("r5").size(), 5u);
    EXPECT_EQ(fetch(kStats + "/esports/redirect/2?to=evil.test&tag=rx"),
              Outcome(std::unexpected(std::string("赛事数据加载失败（302）。"))));
    // One reply only: the target is refused before a second request is made.
    EXPECT_EQ(served("rx").size(), 1u);
    // The publisher's host under www is not one of the sites.
    EXPECT_EQ(fetch(kStats + "/esports/redirect/1?to=www.esports.publisher.test&tag=rw"),
              Outcome(std::unexpected(std::string("赛事数据加载失败（302）。"))));
}

TEST_F(Esports, BodiesUpTo8MiBAndNotAByteMore) {
    // 8 * 1024 * 1024 bytes. A body of exactly this size passes and one byte more fails, with
    // either value of "declared".
    constexpr std::size_t kLimit = 8388608;
    for (const char* declared : {"1", "0"}) {
        auto exact = fetch(kStats + "/esports/body?bytes=" + std::to_string(kLimit) + "&declared=" + declared);
        ASSERT_TRUE(exact) << declared << ": " << exact.error();
        EXPECT_EQ(exact->size(), kLimit);
        EXPECT_EQ(fetch(kStats + "/esports/body?bytes=" + std::to_string(kLimit + 1) + "&declared=" + declared),
                  Outcome(std::unexpected(std::string("赛事数据过大，已停止加载。"))))
            << declared;
    }
}

// The client stops reading, and the server sees it: a long reply, declared
// or not, is never sent whole.
TEST_F(Esports, TheServerSeesTheStopOfALongBody) {
    // 64 MiB, eight times the limit.
    constexpr std::size_t kLong = 64u << 20;
    for (const char* declared : {"1", "0"}) {
        const std::string tag = std::string("long") + declared;
        EXPECT_EQ(fetch(kStats + "/esports/body?bytes=" + std::to_string(kLong) + "&declared=" + declared +
                        "&tag=" + tag),
                  Outcome(std::unexpected(std::string("赛事数据过大，已停止加载。"))));
        // The client may return before the server has noticed the closed connection, so the record
        // is polled.
        ASSERT_TRUE(testing::wait_until([&] {
            auto s = served(tag);
            return s.size() == 1 && s[0].value("closed", false);
        })) << declared;
        auto s = served(tag)[0];
        EXPECT_FALSE(s["complete"].get<bool>());
        // The bound is 32 MiB rather than 8, since the server can have handed over bytes to socket
        // buffers that the client never read.
        EXPECT_LT(s["sent"].get<std::size_t>(), kLong / 2) << declared;
    }
}

TEST_F(Esports, OneCancelEndsEveryFetchInFlightButNoLaterOne) {
    auto first = start(kStats + "/esports/held?tag=c1");
    auto second = start(kPublisher + "/esports/held?tag=c2");
    // Both requests must have reached the server first, or the cancel would not be tested on
    // fetches in flight.
    ASSERT_TRUE(testing::wait_until([&] { return served("c1").size() == 1 && served("c2").size() == 1; }));
    esports_cancel_requests();
    EXPECT_EQ(first.get(), Outcome(std::unexpected(std::string("赛事数据请求已取消。"))));
    EXPECT_EQ(second.get(), Outcome(std::unexpected(std::string("赛事数据请求已取消。"))));
    ASSERT_TRUE(testing::wait_until([&] {
        return served("c1")[0].value("closed", false) && served("c2")[0].value("closed", false);
    }));
    // A fetch started after the cancel takes a new subscription and must not inherit the earlier
    // signal.
    auto later = fetch(kStats + "/esports/schedule?tag=c3");
    ASSERT_TRUE(later) << later.error();
}

// Checks the address rule alone, without a server. Host names must match whole and regardless of
// case: an extra label in front, a suffix behind or the name in the path is refused. User info,
// another port and a fragment are accepted.
TEST(EsportsAddresses, OnlyHttpsOnTheThreeSites) {
    struct Case {
        const char* url;
        const char* error;  // nullptr: accepted
        // Rows that leave this out expect a site other than the publisher's.
        bool publisher = false;
    } cases[] = {
        {"https://stats.esports.test/a?b=c", nullptr},
        {"https://www.stats.esports.test/", nullptr},
        {"https://STATS.Esports.TEST/x", nullptr},
        {"https://user:pw@stats.esports.test:8443/p?q#f", nullptr},
        {"https://esports.publisher.test/graphql?query=x", nullptr, true},
        {"https://Esports.Publisher.Test", nullptr, true},
        {"http://stats.esports.test/", "不支持的赛事数据来源。"},
        {"ftp://stats.esports.test/", "不支持的赛事数据来源。"},
        {"https://www.esports.publisher.test/", "不支持的赛事数据来源。"},
        {"https://api.stats.esports.test/", "不支持的赛事数据来源。"},
        {"https://stats.esports.test.evil.test/", "不支持的赛事数据来源。"},
        {"https://evil.test/stats.esports.test", "不支持的赛事数据来源。"},
        {"not a url", "赛事数据地址无效。"},
        {"", "赛事数据地址无效。"},
        {"/esports/schedule", "赛事数据地址无效。"},
    };
    for (const auto& c : cases) {
        auto r = check_esports_url(c.url);
        // The table tells two refusals apart: a complete address with a wrong scheme or host, and
        // text that is no absolute address at all, such as an empty string or a bare path.
        if (c.error) {
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error(), c.error) << c.url;
        } else {
            ASSERT_TRUE(r) << c.url << ": " << r.error();
            EXPECT_EQ(r->publisher, c.publisher) << c.url;
        }
    }
}

}  // namespace
}  // namespace tsr
