// The session bus's file manager: ShowItems as the desktop's file manager
// receives it, and the failures the share commands report.
#include "platform/file_manager.hpp"

#include <gtest/gtest.h>

#include "platform/testing/bus_file_manager.hpp"

namespace tsr::platform {
namespace {

using namespace std::chrono_literals;

// Starts one bus for the whole suite. The pointer is static because the suite functions are, and
// it is raw, so TearDownTestSuite has to delete it.
class FileManagerOnBus : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto bus = testing::PrivateSessionBus::start();
        ASSERT_TRUE(bus) << bus.error();
        bus_ = bus->release();
    }
    static void TearDownTestSuite() {
        // Still null if the start failed, and deleting null does nothing.
        delete bus_;
        bus_ = nullptr;
    }
    static inline testing::PrivateSessionBus* bus_ = nullptr;
};

TEST_F(FileManagerOnBus, ShowItemsCarriesTheFileUriAndAnEmptyStartupId) {
    auto manager = testing::BusFileManager::start();
    ASSERT_TRUE(manager) << manager.error();
    auto uri = file_uri("/tmp/下载/my card (1).png");
    ASSERT_TRUE(uri) << uri.error();
    // Each UTF-8 byte outside ASCII is encoded by itself, three for each Chinese character, and
    // the space becomes %20, while the parentheses stay as they are.
    EXPECT_EQ(*uri, "file:///tmp/%E4%B8%8B%E8%BD%BD/my%20card%20(1).png");
    auto shown = system_file_manager().show_items({*uri}, 5000ms);
    ASSERT_TRUE(shown) << shown.error();
    auto calls = (*manager)->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].uris, std::vector<std::string>{*uri});
    EXPECT_EQ(calls[0].startup_id, "");
}

TEST_F(FileManagerOnBus, NoReplyWithinTheLimitOrNoFileManagerIsAFailure) {
    {
        // This one takes the request but sends no reply, so only the time limit can end the call.
        auto silent = testing::BusFileManager::start(false);
        ASSERT_TRUE(silent) << silent.error();
        auto started = std::chrono::steady_clock::now();
        auto shown = system_file_manager().show_items({"file:///tmp/x.png"}, 300ms);
        EXPECT_FALSE(shown);
        // Ten times the limit, leaving room for a slow machine while still catching a limit that
        // is ignored.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        // The request did arrive, yet it counts as failed.
        EXPECT_EQ((*silent)->calls().size(), 1u);
    }
    // The silent manager went with its scope, so nobody answers to the name now. Finding
    // "ShowItems" in the text shows that the call itself failed, not the connection to the bus,
    // whose error reads "no session bus".
    auto shown = system_file_manager().show_items({"file:///tmp/x.png"}, 2000ms);
    ASSERT_FALSE(shown);
    EXPECT_NE(shown.error().find("ShowItems"), std::string::npos) << shown.error();
}

}  // namespace
}  // namespace tsr::platform
