/*
 * Runs the bootstrap call on a settings store on disk, with the device lists and the cable step
 * replaced so that the results do not depend on the machine. Every posted job gets a thread of its
 * own, which the fixture joins at the end. The tests check the order of the reply's parts, how
 * failed jobs and a failed save are reported, that the device lists reach the later steps, and
 * that a held session lock delays the reply but not the reads.
 */
#include "client/bootstrap.hpp"

#include <gtest/gtest.h>

#include "client/translator/translation_events.hpp"

#include <atomic>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "client/settings/store.hpp"
#include "client/testing/local_data.hpp"
#include "common/result.hpp"
#include "tests/support/run.hpp"

namespace tsr {
namespace {

VbCableStatus unknown_cable() {
    VbCableStatus c;
    c.install_state = "unknown";
    return c;
}

class BootstrapTest : public testing_support::LocalDataTest {
  protected:
    void TearDown() override {
        // A reply that fails early can leave jobs running that still use the stored data, so they
        // are joined before the base class clears up. Destroying a thread that was not joined
        // would also end the program.
        for (auto& t : threads_) t.join();
        LocalDataTest::TearDown();
    }

    static AppState make(std::uint8_t edition = kEditionNormal) { return test_app_state("tsr-bootstrap-test", edition); }

    PostBlocking poster() {
        // Returns as soon as the thread has started, as handing a job to a pool would. The mutex
        // guards the vector because a test may run the call on another thread than its own.
        return [this](std::function<void()> job) {
            std::lock_guard lock(mu_);
            threads_.emplace_back(std::move(job));
        };
    }

    static BootstrapSources sources() {
        BootstrapSources s = default_bootstrap_sources();
        s.list_inputs = [] { return tsr::Result<std::vector<AudioDevice>>(std::vector<AudioDevice>{}); };
        s.list_outputs = s.list_inputs;
        // The real step would look at this machine's sound server and registry.
        s.advance_cable = [](std::span<const AudioDevice>) { return unknown_cable(); };
        return s;
    }

    // Goes on after a failed expectation with an empty object, so later lookups fail as ordinary
    // comparisons instead of reading a value that is not there.
    static ordered_json parse(const tsr::Result<std::string>& reply) {
        EXPECT_TRUE(reply) << reply.error();
        auto v = parse_strict_ordered(reply.value_or("{}"));
        EXPECT_TRUE(v);
        return v.value_or(ordered_json::object());
    }

    std::mutex mu_;
    std::vector<std::thread> threads_;
};

TEST_F(BootstrapTest, ReplyCarriesEveryPartInItsOrder) {
    for (auto [edition, word, brand] : {std::tuple{kEditionNormal, "normal", "岚音桥"},
                                        std::tuple{kEditionStreamer, "streamer", "岚音桥 · 主播版"}}) {
        AppState state = make(edition);
        auto reply = parse(testing::run_await(bootstrap(state, poster(), sources())));
        std::vector<std::string> keys;
        // The ordered JSON type iterates in the order of the text. The plain type would sort the
        // keys and hide a wrong order.
        for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"edition", "brandName", "config", "settings", "session",
                                                  "audioDevices", "outputAudioDevices", "cable", "translation"}));
        EXPECT_EQ(reply["edition"], word);
        EXPECT_EQ(reply["brandName"], brand);
        EXPECT_EQ(reply["config"].dump(), runtime_config_to_json(state.config).dump());
        EXPECT_EQ(reply["session"]["signedIn"], false);
        EXPECT_EQ(reply["audioDevices"], ordered_json::array());
        EXPECT_EQ(reply["outputAudioDevices"], ordered_json::array());
        EXPECT_EQ(reply["cable"]["installState"], "unknown");
        EXPECT_EQ(reply["translation"]["running"], false);
        EXPECT_EQ(reply["translation"]["state"], "idle");
        // With both device lists empty there is nothing to switch to, and the stored cable name
        // stays.
        EXPECT_EQ(reply["settings"]["cableDeviceName"], "CABLE Output");
    }
}

TEST_F(BootstrapTest, JobsThatDoNotCompleteAreNamedInOrder) {
    // These throw on purpose: an error returned by a listing would only give an empty list and the
    // call would succeed.
    auto fail_list = [] () -> tsr::Result<std::vector<AudioDevice>> { throw std::runtime_error("boom"); };
    auto fail_auth = [](CredentialStore&) -> AuthState { throw std::runtime_error("vault gone"); };
    struct Case {
        bool a, b, c;
        const char* prefix;
    };
    // The flags say which of the input, output and login jobs throw. The expected prefix belongs
    // to the first failing job in the order of the waits, whichever thread ended first: with
    // outputs and login both failing, the outputs are named.
    const Case cases[] = {
        {true, false, false, "音频设备枚举线程失败："},
        {false, true, false, "播放设备枚举线程失败："},
        {false, false, true, "本地登录状态读取线程失败："},
        {false, true, true, "播放设备枚举线程失败："},
        {true, true, true, "音频设备枚举线程失败："},
    };
    AppState state = make();
    for (const auto& c : cases) {
        BootstrapSources s = sources();
        if (c.a) s.list_inputs = fail_list;
        if (c.b) s.list_outputs = fail_list;
        if (c.c) s.load_auth_state = fail_auth;
        auto reply = testing::run_await(bootstrap(state, poster(), s));
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().starts_with(c.prefix)) << reply.error();
        // The exception's own text must follow the prefix. "vault gone" is expected only when the
        // login job alone throws, because a failing device list is reported before it.
        EXPECT_NE(reply.error().find(c.c && !c.a && !c.b ? "vault gone" : "boom"), std::string::npos) << reply.error();
    }
}

TEST_F(BootstrapTest, DeviceListsReachTheCableStepAndTheRepair) {
    AppState state = make();
    AudioDevice driver;
    driver.name = "Tessarin Receive";
    driver.audio_role = "receive";
    AudioDevice speakers;
    speakers.name = "Speakers";
    speakers.is_default = true;
    BootstrapSources s = sources();
    // The sources capture locals of the test by reference. That holds because a successful reply
    // has waited for all three jobs before the test body ends.
    s.list_inputs = [&] { return tsr::Result<std::vector<AudioDevice>>(std::vector{driver}); };
    s.list_outputs = [&] { return tsr::Result<std::vector<AudioDevice>>(std::vector{speakers}); };
    std::vector<std::string> seen;
    s.advance_cable = [&](std::span<const AudioDevice> inputs) {
        // The cable step gets the inputs alone, so the speakers must not turn up in this list.
        for (const auto& d : inputs) seen.push_back(d.name);
        return unknown_cable();
    };
    auto reply = parse(testing::run_await(bootstrap(state, poster(), s)));
    EXPECT_EQ(seen, (std::vector<std::string>{"Tessarin Receive"}));
    // The stored cable name matched nothing: the driver's receive endpoint
    // replaced it, in the reply and in the store.
    EXPECT_EQ(reply["settings"]["cableDeviceName"], "Tessarin Receive");
    EXPECT_EQ(read_settings(*state.settings).cable_device_name, "Tessarin Receive");
    // Compared as text so that the order of the keys counts too. Only output entries carry
    // isDefault, and a role that is not set is written as null.
    EXPECT_EQ(reply["audioDevices"].dump(),
              R"([{"index":0,"name":"Tessarin Receive","hostApi":"Wasapi","channels":0,"rate":0,"isVbCable":false,)"
              R"("audioRole":"receive","endpointId":"","identityError":null}])");
    EXPECT_EQ(reply["outputAudioDevices"].dump(),
              R"([{"index":0,"name":"Speakers","hostApi":"Wasapi","channels":0,"rate":0,"isDefault":true,"isVbCable":false,)"
              R"("audioRole":null,"endpointId":"","identityError":null}])");
}

// With the teammates' voice on the own receive endpoint the cable is never
// installed; a page load must not undo the cable check done on that endpoint.
TEST_F(BootstrapTest, PageLoadsKeepTheCableCheckOfTheOwnReceiveEndpoint) {
    AppState state = make();
    AudioDevice receive;
    receive.name = "Tessarin Receive Output";
    receive.audio_role = "receive";
    Settings checked = read_settings(*state.settings);
    checked.cable_device_name = receive.name;
    checked.tutorial_cable_check_done = true;
    // The finished check must really be stored first, or the loads below would have nothing to
    // undo.
    ASSERT_TRUE(persist_settings(*state.settings, checked));
    BootstrapSources s = sources();
    s.list_inputs = [&] { return tsr::Result<std::vector<AudioDevice>>(std::vector{receive}); };
    s.advance_cable = [](std::span<const AudioDevice>) {
        VbCableStatus c;
        c.install_state = "not_installed";
        return c;
    };
    // The second load starts from what the first one left in the store, so a flag lost there would
    // show in the second reply even if the first looked right.
    for (int load = 0; load < 2; ++load) {
        auto reply = parse(testing::run_await(bootstrap(state, poster(), s)));
        EXPECT_EQ(reply["settings"]["tutorialCableCheckDone"], true) << load;
    }
    EXPECT_TRUE(read_settings(*state.settings).tutorial_cable_check_done);
}

TEST_F(BootstrapTest, ASettingsSaveThatFailsIsTheReply) {
    AppState state = make();
    // The cable reports a configured listen route, so the settings change and
    // are saved; a folder in the file's place makes the save fail.
    const auto path = state.settings->settings_path();
    std::filesystem::remove(path);
    // The subfolder makes the path a folder that is not empty, which neither opening it for
    // writing nor renaming a file over it can replace.
    std::filesystem::create_directories(path / "blocker");
    BootstrapSources s = sources();
    s.advance_cable = [](std::span<const AudioDevice>) {
        VbCableStatus c;
        c.install_state = "installed";
        c.listen_configured = true;
        return c;
    };
    auto reply = testing::run_await(bootstrap(state, poster(), s));
    ASSERT_FALSE(reply);
    EXPECT_FALSE(reply.error().empty());
    // The change that could not be saved must not be visible to later readers either.
    EXPECT_FALSE(read_settings(*state.settings).tutorial_listen_done);
}

TEST_F(BootstrapTest, WaitsForTheSessionSlotWhileTheReadsRun) {
    AppState state = make();
    // Taken before the call starts, so the coroutine has to wait when it reaches the session.
    // Holding the lock also lets the test fill the slot meanwhile.
    ASSERT_TRUE(state.translation->lock.try_lock());
    SessionHandle session;
    session.channel_states = new_channel_states({{"cable", true}});
    state.translation->session = session;

    // One count for each read. The wait below returns once all three have begun while the test
    // still holds the lock, which shows that the reads do not depend on it. If they were posted
    // after the session step, the test would hang there.
    std::latch reads_started(3);
    BootstrapSources s = sources();
    auto inputs = s.list_inputs;
    s.list_inputs = [&] { reads_started.count_down(); return inputs(); };
    s.list_outputs = [&] { reads_started.count_down(); return inputs(); };
    s.load_auth_state = [&](CredentialStore& c) { reads_started.count_down(); return load_auth_state(c); };

    tsr::Result<std::string> reply;
    // Atomic because the test reads it while the other thread may write it. The reply itself needs
    // no such care, as it is read after the join.
    std::atomic<bool> done{false};
    // run_await blocks until the reply is there, so it needs a thread of its own while this one
    // holds the lock and later releases it.
    std::thread t([&] {
        reply = testing::run_await(bootstrap(state, poster(), s));
        done = true;
    });
    reads_started.wait();
    // Suspended on the slot's lock, not merely late.
    ASSERT_TRUE(testing::wait_until([&] { return state.translation->lock.has_waiters(); }));
    EXPECT_FALSE(done);
    state.translation->lock.unlock();
    t.join();
    auto v = parse(reply);
    // The session was put into the slot before the lock was released, so the status must show it
    // as running. A status read without waiting for the lock could have missed it.
    EXPECT_EQ(v["translation"]["running"], true);
    EXPECT_EQ(v["translation"]["state"], "running");
    EXPECT_EQ(v["translation"]["title"], "翻译进行中");
}

}  // namespace
}  // namespace tsr
