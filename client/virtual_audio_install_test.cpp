/*
 * Tests the own-driver installation against the fake registry and sound world, with a small
 * package written to a temporary folder. Only the driver update and the administrator check are
 * replaced here; reading the package, finding the node and restoring the defaults run as real
 * code. Each test compares the nodes left in the registry with the instances the fake update was
 * called for, which shows both what was changed and what was left alone.
 */
#include "client/virtual_audio_install.hpp"

#include "client/vb_cable/test_cable.hpp"
#include "common/result.hpp"

namespace tsr {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using platform::RegistryRoot;
using platform::RegistryView;

// A small INF that the real readers accept. Its class GUID has to be the media class, its hardware
// id the one the installer looks for, and its service name the one the fake update checks.
constexpr const char* kInf = R"([Version]
Class=MEDIA
ClassGuid={4D36E96C-E325-11CE-BFC1-08002BE10318}
[Manufacturer]
%P%=M
[M]
%D%=I,ROOT\DERORODEVEVAZ
[I]
CopyFiles=F
[F]
DerorodeVevaz.sys
[I.Services]
AddService=derorodevevaz,2,S
[Strings]
P="Tessarin"
D="Tessarin Audio"
)";

// Each test starts with the package complete and no device node, so an installation succeeds
// unless the test changes something.
class OwnDriver : public vb_cable::testing::FakeCableTest {
  public:
    void SetUp() override {
        // The base set-up comes first, as it makes dir and the fake world that the lines below
        // use.
        FakeCableTest::SetUp();
        // Speakers and a microphone but no cable, so that there are defaults to snapshot and
        // restore.
        cable_world(false);
        package = dir / "app" / "resources" / "tessarin-audio";
        put("DerorodeVevaz.inf", kInf);
        // Plain text stands in for the driver; the pair reader is expected to find two pairs in
        // it.
        put("DerorodeVevaz.sys", "own_send\nown_receive\n");
        put("DerorodeVevaz.cat", "catalogue");
        own.cable = &sys;
        own.is_admin = [this] { return admin; };
        own.update_driver = [this](platform::Registry&, const std::string& instance, const pa::InfDriver& d,
                                   const std::vector<pa::VirtualPairKind>& pairs)
            -> tsr::Result<pa::DriverUpdate> {
            // Recorded before the scripted failure, so updates counts attempts and not successes.
            // An empty list proves that the installer stopped before this step.
            updates.push_back(instance);
            EXPECT_EQ(d.service, "derorodevevaz");
            EXPECT_EQ(pairs.size(), 2u);
            if (update_error) return std::unexpected(*update_error);
            return pa::DriverUpdate{restart};
        };
    }
    // An assertion in a helper leaves only the helper: after a failed write the test goes on,
    // already marked as failed.
    void put(const std::string& name, const std::string& text) {
        ASSERT_TRUE(platform::replace_file_atomically(package / name, text, "tmp"));
    }
    // A key that cannot be read counts as no nodes, which is the state before the first one is
    // created.
    std::vector<std::string> nodes() {
        return registry->subkeys(RegistryRoot::LocalMachine, RegistryView::View64, pa::kMediaEnumKey)
            .value_or(std::vector<std::string>{});
    }

    fs::path package;
    OwnDriverSystem own;
    bool admin = true;
    bool restart = false;
    std::optional<std::string> update_error;
    std::vector<std::string> updates;
};

// The first run creates node 0000; the second must find it again by its hardware id, so there are
// two updates but still one node.
TEST_F(OwnDriver, CreatesTheNodeOnceAndUpdatesItAfterwards) {
    auto first = install_own_audio_driver(own);
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->restart_needed);
    EXPECT_EQ(updates, std::vector<std::string>{"ROOT\\MEDIA\\0000"});
    auto ids = registry->get_value(RegistryRoot::LocalMachine, RegistryView::View64,
                                   std::string(pa::kMediaEnumKey) + "\\0000", "HardwareID");
    ASSERT_TRUE(ids);
    EXPECT_EQ(std::get<std::vector<std::string>>(ids->data), std::vector<std::string>{"ROOT\\DERORODEVEVAZ"});
    // Changed between the runs to show that the flag comes from each update's own answer.
    restart = true;
    auto second = install_own_audio_driver(own);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->restart_needed);
    EXPECT_EQ(nodes(), std::vector<std::string>{"0000"});
    EXPECT_EQ(updates.size(), 2u);
}

// Three nodes are made in turn, 0000 to 0002. The first has a foreign id, the second only a padded
// one, and the third matches apart from its case, so the update must go to 0002 and no fourth node
// may appear.
TEST_F(OwnDriver, ALowerCaseHardwareIdIsOurs) {
    ASSERT_TRUE(pa::create_device_node(*registry, {"Other"}, pa::kMediaClassGuid, "x"));
    ASSERT_TRUE(pa::create_device_node(*registry, {"Something", " root\\derorodevevaz"}, pa::kMediaClassGuid, "padded"));
    ASSERT_TRUE(pa::create_device_node(*registry, {"root\\derorodevevaz"}, pa::kMediaClassGuid, "y"));
    ASSERT_TRUE(install_own_audio_driver(own));
    EXPECT_EQ(updates, std::vector<std::string>{"ROOT\\MEDIA\\0002"}) << "an id with blanks around is not ours";
    EXPECT_EQ(nodes().size(), 3u);
}

// The same failure is run twice. First the installer has made the node itself and must take it
// away; then the test makes one beforehand, and that one must survive.
TEST_F(OwnDriver, AFailedUpdateRemovesOnlyANodeItMade) {
    update_error = "no sound server";
    EXPECT_EQ(install_own_audio_driver(own).error(), "Windows 未能安装声音组件：no sound server");
    EXPECT_TRUE(nodes().empty());
    ASSERT_TRUE(pa::create_device_node(*registry, {"ROOT\\DERORODEVEVAZ"}, pa::kMediaClassGuid, "Tessarin Audio"));
    EXPECT_FALSE(install_own_audio_driver(own));
    EXPECT_EQ(nodes(), std::vector<std::string>{"0000"});
}

// The cases follow the order of the installer's checks: rights, lock, package files, INF class.
// Each must stop before a node is created or an update is tried.
TEST_F(OwnDriver, RefusalsTouchNothing) {
    struct Case {
        const char* what;
        std::function<void(OwnDriver&)> prepare;
        std::string error;
    };
    const Case cases[] = {
        {"not elevated", [](OwnDriver& t) { t.admin = false; }, "administrator_required"},
        {"lock held", [](OwnDriver& t) { t.mutex_busy = true; }, "audio_operation_busy"},
        {"no catalogue", [](OwnDriver& t) { fs::remove(t.package / "DerorodeVevaz.cat"); },
         "声音组件安装包缺少 DerorodeVevaz.cat，请重新安装客户端。"},
        {"driver file is a folder",
         [](OwnDriver& t) {
             // A folder with the right name must count as missing, so a check that the path merely
             // exists would not be enough.
             fs::remove(t.package / "DerorodeVevaz.sys");
             fs::create_directory(t.package / "DerorodeVevaz.sys");
         },
         "声音组件安装包缺少 DerorodeVevaz.sys，请重新安装客户端。"},
        {"no class GUID", [](OwnDriver& t) { t.put("DerorodeVevaz.inf", "[Version]\nClass=MEDIA\n"); },
         "无法读取声音组件：INF 没有声明 ClassGuid"},
        {"another class",
         [](OwnDriver& t) { t.put("DerorodeVevaz.inf", "[Version]\nClass=Net\nClassGuid={4d36e972-e325-11ce-bfc1-08002be10318}\n"); },
         "声音组件 INF 类别不正确。"},
    };
    // The framework's own SetUp has already run and its TearDown still follows, so tearing down
    // before setting up keeps the calls in pairs.
    for (const auto& c : cases) {
        // Each case in fresh folders and a fresh world.
        TearDown();
        SetUp();
        // SetUp does not reset these fields, so without these lines the refusal from one case
        // would carry over and hide the next case's error.
        admin = true;
        mutex_busy = false;
        updates.clear();
        c.prepare(*this);
        auto r = install_own_audio_driver(own);
        // A success turns into an empty text, which matches none of the expected errors and so
        // fails the case.
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.what;
        EXPECT_TRUE(nodes().empty()) << c.what;
        EXPECT_TRUE(updates.empty()) << c.what;
    }
}

TEST_F(OwnDriver, DefaultsAreRestoredOnlyFromASnapshot) {
    // A virtual device became the default while the driver was installed: the defaults are put back.
    const auto plain = own.update_driver;
    // Stands in for a system that makes a new device the default during the update. The change
    // comes after the installer's snapshot, so only a restore can bring the speakers back.
    own.update_driver = [this](platform::Registry&, const std::string&, const pa::InfDriver&,
                               const std::vector<pa::VirtualPairKind>&) -> tsr::Result<pa::DriverUpdate> {
        std::lock_guard lock(audio->mu);
        audio->add(tsr::testing::cable("cable-in", pa::Flow::Render, "CABLE Input"));
        audio->set_default(pa::Flow::Render, "cable-in");
        return pa::DriverUpdate{};
    };
    ASSERT_TRUE(install_own_audio_driver(own));
    EXPECT_EQ(audio->defaults.at({pa::Flow::Render, pa::Role::Console}).value_or(""), "speakers");

    // Without a snapshot the defaults are left alone and the driver's result stands.
    own.update_driver = plain;
    // Makes the snapshot fail. The node from the first run is still there, so this second run only
    // updates it, and must succeed without a restore.
    audio->enum_error = pa::make_error(pa::kFail, "enumeration failed");
    auto r = install_own_audio_driver(own);
    EXPECT_TRUE(r) << r.error();
}

}  // namespace
}  // namespace tsr
