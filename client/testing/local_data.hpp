#pragma once
// For tests: a folder of the test's own as the local data folder, and an
// application state in it with an in-memory credential vault.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "client/app_state.hpp"
#include "client/testing/test_folder.hpp"
#include "platform/credential_vault.hpp"

namespace tsr::testing_support {

class LocalDataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fresh_test_folder("tsr-local");
        ::setenv("TESSARIN_LOCALAPPDATA", root_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TESSARIN_LOCALAPPDATA");
        std::filesystem::remove_all(root_);
    }

    // Logs, settings and credentials under the storage id, in this folder.
    static AppState test_app_state(std::string storage_id, std::uint8_t edition = kEditionNormal,
                                   std::string base_url = "http://127.0.0.1:9") {
        ClientRuntimeConfig config = load_runtime_config_from_text("", edition);
        config.storage_id = std::move(storage_id);
        config.backend_base_url = std::move(base_url);
        return create_app_state_with(config, edition, [](std::string_view id) {
            return new_credential_store(id, std::make_shared<platform::MemoryVault>(), {});
        });
    }

    std::filesystem::path root_;
};

}  // namespace tsr::testing_support
