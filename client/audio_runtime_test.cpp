/*
 * Runs load_audio_runtime against a real shared library inside a private local-data folder. The
 * fixture works out where the carried copy belongs, and the tests first shape that place on disk
 * (untouched, damaged, blocked by a file, redirected by a link). They then load, comparing the
 * error text and what is left on disk. The last test leaves the disk alone and drives
 * AudioRuntimeCell with counting loaders.
 */
#include "client/audio_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "client/testing/local_data.hpp"
#include "common/result.hpp"

namespace tsr {
namespace {

namespace fs = std::filesystem;

// Any real shared library serves as the carried bytes here.
std::vector<std::uint8_t> some_library() {
    // A library that cannot be opened gives an empty vector, which the size check in SetUp turns
    // into a failure.
    std::ifstream in("/usr/lib/x86_64-linux-gnu/libopus.so.0", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A file that cannot be opened reads as empty, so a comparison with bytes_ also fails when the
// copy is missing.
std::vector<std::uint8_t> read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A new file each time: truncating the loaded copy in place would pull the
// pages from under the library mapped from it.
void write(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(p.parent_path());
    // Removing a path that does not exist is no error, so the first write takes the same route as
    // later ones.
    fs::remove(p);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Adds 0 or 1 per entry. The iterator throws if the folder does not exist, so it must have been
// made beforehand.
std::size_t temp_files(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += e.path().filename().string().starts_with(".tmp");
    return n;
}

class AudioRuntime : public testing_support::LocalDataTest {
  protected:
    void SetUp() override {
        // The base class goes first because folder_ below is built on its root_.
        LocalDataTest::SetUp();
        bytes_ = some_library();
        ASSERT_GT(bytes_.size(), 65536u * 2);
        // The digest names the folder, so other bytes would lead to another folder.
        folder_ = root_ / "Tessarin" / "runtime" / sha256_hex(bytes_);
        file_ = folder_ / "Tessarin.Audio.so";
    }
    std::vector<std::uint8_t> bytes_;
    fs::path folder_, file_;
};

TEST_F(AudioRuntime, CleanFolderIsCreatedCheckedAndLoaded) {
    EXPECT_EQ(sha256_hex(std::vector<std::uint8_t>{}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    auto lib = load_audio_runtime(bytes_);
    ASSERT_TRUE(lib) << lib.error();
    // The symbol is one that libopus exports, so finding it shows that the handle belongs to the
    // carried bytes.
    EXPECT_NE(platform::library_symbol(*lib, "opus_encoder_create"), nullptr);
    EXPECT_EQ(read(file_), bytes_);
    EXPECT_EQ(temp_files(folder_), 0u);
}

TEST_F(AudioRuntime, DamagedFileIsLeftInPlaceAndRefused) {
    struct Case {
        const char* name;
        void (*damage)(std::vector<std::uint8_t>&);
    };
    // The first case keeps the length, so comparing sizes alone would miss it; the next two are
    // off by one in each direction.
    const Case cases[] = {
        {"one byte different", [](auto& b) { b[b.size() / 2] ^= 1; }},
        {"one byte shorter", [](auto& b) { b.pop_back(); }},
        {"one byte longer", [](auto& b) { b.push_back(0); }},
        {"empty", [](auto& b) { b.clear(); }},
    };
    for (const auto& c : cases) {
        auto damaged = bytes_;
        c.damage(damaged);
        write(file_, damaged);
        auto lib = load_audio_runtime(bytes_);
        ASSERT_FALSE(lib) << c.name;
        EXPECT_EQ(lib.error(), "Audio runtime integrity check failed") << c.name;
        EXPECT_EQ(read(file_), damaged) << c.name << ": never rewritten";
        EXPECT_EQ(temp_files(folder_), 0u) << c.name;
    }
}

TEST_F(AudioRuntime, TwoProcessesAtOnceBothLoad) {
    // Both children are started before either is waited for, so their loads can overlap in a
    // folder that does not exist yet.
    pid_t children[2];
    for (auto& pid : children) {
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child answers through its exit code; _exit keeps it from running the rest of the
            // test and the fixture's tear-down.
            auto lib = load_audio_runtime(bytes_);
            ::_exit(lib ? 0 : 1);
        }
    }
    for (auto pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(read(file_), bytes_);
    EXPECT_EQ(temp_files(folder_), 0u);
}

TEST_F(AudioRuntime, FolderInTheWayFailsWithTheFileSystemsError) {
    write(root_ / "Tessarin", {1});  // a file where the folder belongs
    auto lib = load_audio_runtime(bytes_);
    ASSERT_FALSE(lib);
    EXPECT_NE(lib.error().find("Not a directory"), std::string::npos) << lib.error();
}

// Root loads this library for the user, so a link the user planted on the
// way to the folder must lead to a refusal, with nothing written where it
// points.
TEST_F(AudioRuntime, LinkOnTheWayToTheFolderIsRefusedAndNothingWrittenThrough) {
    // This folder is a sibling of root_, outside it, so the test has to remove it itself.
    const fs::path elsewhere = root_.parent_path() / (root_.filename().string() + "-elsewhere");
    const fs::path runtime = root_ / "Tessarin" / "runtime";
    // `made` is where the loader would arrive through the link: with Tessarin linked to
    // `elsewhere`, Tessarin/runtime/<sha256> becomes elsewhere/runtime/<sha256>.
    const struct {
        const char* name;
        fs::path link;     // replaced by a link to `elsewhere`
        fs::path made;     // made in `elsewhere` first, as the link's far side
    } cases[] = {
        {"the product's folder", root_ / "Tessarin", elsewhere / "runtime" / sha256_hex(bytes_)},
        {"the runtime folder", runtime, elsewhere / sha256_hex(bytes_)},
        {"the library's own folder", folder_, elsewhere},
    };
    for (const auto& c : cases) {
        // remove_all deletes a link itself and does not follow it, so the previous case's target
        // needs its own removal.
        fs::remove_all(root_ / "Tessarin");
        fs::remove_all(elsewhere);
        fs::create_directories(c.made);
        fs::create_directories(c.link.parent_path());
        fs::create_symlink(elsewhere, c.link);
        auto lib = load_audio_runtime(bytes_);
        ASSERT_FALSE(lib) << c.name;
        EXPECT_NE(lib.error().find("symbolic link"), std::string::npos) << c.name << ": " << lib.error();
        EXPECT_TRUE(fs::is_empty(c.made)) << c.name << ": nothing is written through the link";
    }
    // With the links gone the same call succeeds, which ties the refusals above to the links.
    fs::remove_all(elsewhere);
    fs::remove_all(root_ / "Tessarin");
    auto lib = load_audio_runtime(bytes_);
    ASSERT_TRUE(lib) << lib.error();
    EXPECT_EQ(read(file_), bytes_);
}

TEST(AudioRuntimeCell, FailureIsKeptWithoutLoadingAgain) {
    AudioRuntimeCell cell;
    int loads = 0;
    auto failing = [&]() -> tsr::Result<platform::LoadedLibrary> {
        ++loads;
        return std::unexpected("Audio runtime integrity check failed");
    };
    EXPECT_EQ(cell.get(failing).error(), "语音组件初始化失败");
    // This loader would succeed if it ran; the first failure still answers, and the count stays at
    // 1.
    EXPECT_EQ(cell.get([&] { ++loads; return tsr::Result<platform::LoadedLibrary>(); }).error(),
              "语音组件初始化失败");
    EXPECT_EQ(loads, 1);
}

}  // namespace
}  // namespace tsr
