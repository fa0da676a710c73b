/*
 * Checks how driver package files are read and how device nodes are kept in a registry. The
 * package tests write small text files into a temporary folder made for each test, pass their
 * paths to the readers, and check either the parsed fields or the refusal. The device tree test
 * needs no files: it creates, removes and finds nodes in one in-memory registry, so each step
 * depends on the nodes left by the steps before it.
 */
#include "platform/driver_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/atomic_file.hpp"

namespace tsr::platform::audio {
namespace {

namespace fs = std::filesystem;

class DriverPackage : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "tsr-driver-XXXXXX").string();
        // mkdtemp replaces the X's inside the buffer it is given, so the template must be a
        // writable string and not a literal.
        dir = ::mkdtemp(t.data());
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path write(const std::string& name, const std::string& text) {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and do not compile
        // in a function that returns a value.
        EXPECT_TRUE(replace_file_atomically(dir / name, text, "tmp"));
        return dir / name;
    }
    fs::path dir;
};

// Section and key names vary in case on purpose. The [Models] section is a decoy: the manufacturer
// line names NTamd64, so the hardware ID must come from [Models.NTamd64]. The semicolon after
// Media starts a comment, while the one inside the quoted Desc belongs to the text.
constexpr const char* kInf = R"([version]
signature="$WINDOWS NT$"
CLASS=Media ; the setup class
classguid={4d36e96c-e325-11ce-bfc1-08002be10318}
[Manufacturer]
%Mfg%=Models,NTamd64
[Models.NTamd64]
%Desc%=Inst, ROOT\DERORODEVEVAZ
[Models]
"wrong"=Other, WRONG
[Inst]
CopyFiles=Files
[Files]
driver.sys
[inst.services]
AddService = derorodevevaz, 0x00000002, Svc
[Strings]
Mfg="Maker"
Desc="Tessarin Audio; with a semicolon"
)";

TEST_F(DriverPackage, ReadsTheInfWithoutRegardToCase) {
    auto d = read_inf_driver(write("a.inf", kInf));
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->class_name, "Media");
    EXPECT_EQ(d->class_guid, kMediaClassGuid);
    EXPECT_EQ(d->hardware_id, "ROOT\\DERORODEVEVAZ");
    EXPECT_EQ(d->description, "Tessarin Audio; with a semicolon");
    EXPECT_EQ(d->service, "derorodevevaz");
    // No test writes driver.sys, so the path is built from the INF's own folder without the file
    // having to exist.
    EXPECT_EQ(d->driver_file, dir / "driver.sys");
}

TEST_F(DriverPackage, RefusesWhatItCannotInstall) {
    struct Case {
        const char* what;
        std::string inf;
        std::string error_part;
    };
    // The search is case-sensitive and must match the spelling in kInf; if nothing is found,
    // replace throws. The added x renames the key and leaves its value in place.
    const std::string no_guid = std::string(kInf).replace(std::string(kInf).find("classguid"), 9, "classguidx");
    const std::string no_service = std::string(kInf).replace(std::string(kInf).find("AddService"), 10, "DelService");
    const Case cases[] = {
        {"no class GUID", no_guid, "ClassGuid"},
        {"no service", no_service, "adds no service"},
        {"unclosed section", "[Version\nClass=Media\n", "unclosed"},
    };
    for (const auto& c : cases) {
        auto d = read_inf_driver(write("x.inf", c.inf));
        ASSERT_FALSE(d) << c.what;
        EXPECT_NE(d.error().find(c.error_part), std::string::npos) << c.what << ": " << d.error();
    }
    EXPECT_FALSE(read_inf_class(dir / "missing.inf"));
}

TEST_F(DriverPackage, DriverFilesListKnownPairsOnly) {
    auto pairs = read_driver_pairs(write("ok.sys", "# devices\nown_send\n  own_receive  # the other\n"));
    ASSERT_TRUE(pairs) << pairs.error();
    EXPECT_EQ(*pairs, (std::vector<VirtualPairKind>{VirtualPairKind::OwnSend, VirtualPairKind::OwnReceive}));
    // One unknown name refuses the whole file, even after a valid line.
    EXPECT_FALSE(read_driver_pairs(write("bad.sys", "own_send\nspeakers\n")));
    EXPECT_FALSE(read_driver_pairs(write("empty.sys", "# nothing\n")));
}

TEST(DeviceTree, NodesTakeTheLowestFreeNumberAndAreFoundInAnyCase) {
    FakeRegistry reg;
    auto a = create_device_node(reg, {"VBAudioVACWDM"}, kMediaClassGuid, "Cable");
    auto b = create_device_node(reg, {"root\\derorodevevaz"}, kMediaClassGuid, "Tessarin Audio");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, "ROOT\\MEDIA\\0000");
    EXPECT_EQ(*b, "ROOT\\MEDIA\\0001");
    ASSERT_TRUE(remove_device_node(reg, *a));
    // Removing the first node freed 0000 while 0001 stays in use, so numbering by count or by
    // highest plus one would fail here.
    EXPECT_EQ(create_device_node(reg, {"Other"}, kMediaClassGuid, "x").value_or(""), "ROOT\\MEDIA\\0000");
    EXPECT_EQ(find_device_nodes(reg, "ROOT\\DERORODEVEVAZ").value_or(std::vector<std::string>{}),
              std::vector<std::string>{"ROOT\\MEDIA\\0001"});
    auto node = read_device_node(reg, "ROOT\\MEDIA\\0001");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->hardware_ids, std::vector<std::string>{"root\\derorodevevaz"});
    EXPECT_EQ(reg.read_text(RegistryRoot::LocalMachine, std::string(kMediaEnumKey) + "\\0001", "DeviceDesc"),
              "Tessarin Audio");
    // Only media nodes by number: nothing else below the machine root.
    EXPECT_FALSE(remove_device_node(reg, "ROOT\\MEDIA\\..\\..\\Services"));
    EXPECT_FALSE(read_device_node(reg, "SYSTEM\\x"));
}

}  // namespace
}  // namespace tsr::platform::audio
