/*
 * Checks the registry interface against two implementations, one that keeps keys as folders and
 * one in memory, by running the same parameterised tests on both. The tests after those deal with
 * what only folders have: the layout on disk, writers in separate processes, file owners and
 * planted links. A last one makes the in-memory registry fail on purpose. Tests that touch the
 * disk work in a fresh temporary folder that goes away with the test, so none depends on what
 * another left behind.
 */
#include "platform/registry.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/json.hpp"
#include "platform/atomic_file.hpp"

namespace tsr::platform {
namespace {

namespace fs = std::filesystem;
using R = RegistryRoot;
using V = RegistryView;

// The folder is made empty and the roots below it are left to the registry, so a test's first
// write also covers a root that does not exist yet.
struct TempRoots {
    fs::path root;
    TempRoots() {
        // mkdtemp writes the final name over the six X characters, so the template has to be a
        // string that can be changed.
        std::string t = (fs::temp_directory_path() / "tsr-registry-XXXXXX").string();
        root = ::mkdtemp(t.data());
    }
    ~TempRoots() { fs::remove_all(root); }
};

// The same behaviour from the folder registry and the in-memory fake.
class EveryRegistry : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (GetParam())
            reg = make_folder_registry(roots.root / "machine", roots.root / "user");
        else
            reg = std::make_unique<FakeRegistry>();
    }
    // Declared before reg, so the registry is gone by the time its folder is removed.
    TempRoots roots;
    std::unique_ptr<Registry> reg;
};

TEST_P(EveryRegistry, NamesCompareWithoutCaseAndTypesRoundTrip) {
    // Chosen for their edges: a number that needs more than 32 bits, a list with an empty string
    // in the middle, and bytes with a zero, a full 0xff and a zero low half.
    const RegistryValue values[] = {
        RegistryValue::string("/opt/岚音桥"),
        {RegistryType::ExpandString, std::string("%HOME%/x")},
        RegistryValue::dword(157030),
        {RegistryType::Qword, std::uint64_t{1} << 40},
        {RegistryType::MultiString, std::vector<std::string>{"a", "", "ROOT\\DERORODEVEVAZ"}},
        {RegistryType::Binary, std::vector<std::uint8_t>{0, 0xff, 0x10}},
    };
    // Every round writes to the same value, so each write also replaces data of another type.
    for (const auto& v : values) {
        ASSERT_TRUE(reg->set_value(R::LocalMachine, V::View64, "Software\\Tessarin\\岚音桥", "Value", v));
        auto got = reg->get_value(R::LocalMachine, V::View64, "SOFTWARE\\tessarin\\岚音桥", "VALUE");
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, v);
    }
    // One key and one value, whatever the letter case used to write them.
    ASSERT_TRUE(reg->set_value(R::LocalMachine, V::View64, "software\\TESSARIN\\岚音桥", "value", RegistryValue::dword(1)));
    EXPECT_EQ(reg->subkeys(R::LocalMachine, V::View64, "Software")->size(), 1u);
    // The last write said "value", yet the name keeps the spelling it was first stored with.
    EXPECT_EQ(*reg->value_names(R::LocalMachine, V::View64, "Software\\Tessarin\\岚音桥"), std::vector<std::string>{"Value"});
    EXPECT_EQ(reg->read_text(R::CurrentUser, "Software\\Tessarin\\岚音桥", "Value"), "") << "the roots are apart";
}

// Callers act on the numbers, so they are spelled out here: 2 is not found and 5 is access denied.
TEST_P(EveryRegistry, WindowsErrorCodes) {
    struct Case {
        const char* name;
        std::function<std::uint32_t()> call;
        std::uint32_t code;
    };
    // Leaves A with a subkey but no values of its own. That makes A fit both for the refused
    // delete_key and for deleting a value that is not there.
    ASSERT_TRUE(reg->set_value(R::CurrentUser, V::View64, "A\\B", "v", RegistryValue::string("x")));
    const Case cases[] = {
        {"missing key", [&] { return reg->get_value(R::CurrentUser, V::View64, "A\\C", "v").error().code; }, 2},
        {"missing value", [&] { return reg->get_value(R::CurrentUser, V::View64, "A\\B", "w").error().code; }, 2},
        {"key with subkeys", [&] { return reg->delete_key(R::CurrentUser, V::View64, "A").error().code; }, 5},
        {"delete missing value", [&] { return reg->delete_value(R::CurrentUser, V::View64, "A", "v").error().code; }, 2},
        {"delete missing key", [&] { return reg->delete_tree(R::CurrentUser, V::View64, "Z").error().code; }, 2},
    };
    // Each of these calls fails and changes nothing, so the order of the cases does not matter.
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.code) << c.name;
    // B has to go first, because A is refused while it has a subkey. The lower-case path must find
    // the same key.
    ASSERT_TRUE(reg->delete_key(R::CurrentUser, V::View64, "a\\b"));
    ASSERT_TRUE(reg->delete_key(R::CurrentUser, V::View64, "A"));
    ASSERT_TRUE(reg->set_value(R::CurrentUser, V::View64, "A\\B\\C", "v", RegistryValue::string("x")));
    // The same shape that delete_key refuses is removed here in one call, subkeys included.
    ASSERT_TRUE(reg->delete_tree(R::CurrentUser, V::View64, "A"));
    EXPECT_FALSE(reg->subkeys(R::CurrentUser, V::View64, "A"));
}

TEST_P(EveryRegistry, ThirtyTwoBitViewOfTheMachineSoftwareTree) {
    ASSERT_TRUE(reg->set_value(R::LocalMachine, V::View32, "SOFTWARE\\VB-Audio\\Cable", "x", RegistryValue::dword(7)));
    // The 64-bit view shows where the 32-bit write really went, and the next check that nothing
    // landed at the plain path.
    EXPECT_TRUE(reg->get_value(R::LocalMachine, V::View64, "Software\\WOW6432Node\\VB-Audio\\Cable", "x"));
    EXPECT_FALSE(reg->get_value(R::LocalMachine, V::View64, "SOFTWARE\\VB-Audio\\Cable", "x"));
    EXPECT_TRUE(reg->get_value(R::LocalMachine, V::View32, "SOFTWARE\\WOW6432Node\\VB-Audio\\Cable", "x"))
        << "an already redirected path is not redirected twice";
    // The user's tree is shared between the views.
    ASSERT_TRUE(reg->set_value(R::CurrentUser, V::View32, "Software\\X", "y", RegistryValue::dword(1)));
    EXPECT_TRUE(reg->get_value(R::CurrentUser, V::View64, "Software\\X", "y"));
}

INSTANTIATE_TEST_SUITE_P(Registry, EveryRegistry, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Folders" : "Fake"; });

TEST(FolderRegistry, OneValuesFilePerKeyAndABrokenOneIsReported) {
    TempRoots t;
    auto reg = make_folder_registry(t.root / "m", t.root / "u");
    ASSERT_TRUE(reg->set_value(R::LocalMachine, V::View64, "Software\\Tessarin\\岚音桥", "", RegistryValue::string("/opt/t")));
    ASSERT_TRUE(reg->set_value(R::LocalMachine, V::View64, "Software\\Tessarin\\岚音桥", "N", RegistryValue::dword(1)));
    const fs::path file = t.root / "m" / "Software" / "Tessarin" / "岚音桥" / "values.json";
    // Compared as parsed JSON, so indentation and the order of the names are free to change.
    auto j = json::parse(read_whole_file(file, 1 << 20).value());
    EXPECT_EQ(j, json::parse(R"({"":{"type":"REG_SZ","data":"/opt/t"},"N":{"type":"REG_DWORD","data":1}})"));

    // Put in place behind the registry's back, as text that does not parse.
    ASSERT_TRUE(replace_file_atomically(file, "{not json", "tmp"));
    auto broken = reg->get_value(R::LocalMachine, V::View64, "Software\\Tessarin\\岚音桥", "");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, kErrorBadDb);
    // Adding an unrelated value must fail too: the write starts from the table on disk, and
    // starting from an empty one would lose whatever the file held.
    EXPECT_FALSE(reg->set_value(R::LocalMachine, V::View64, "Software\\Tessarin\\岚音桥", "M", RegistryValue::dword(2)));
    EXPECT_EQ(read_whole_file(file, 1 << 20).value(), "{not json") << "a broken table is never overwritten";
}

// Both processes add 40 values to one key, and each write replaces the whole table. If reading and
// writing were not under one lock, both could start from the same table and the later rename would
// drop the other's new name.
TEST(FolderRegistry, WritersInTwoProcessesLoseNothing) {
    TempRoots t;
    pid_t child = ::fork();
    // The child leaves through _exit, which skips destructors. Otherwise its copy of t would
    // delete the folder while the parent is still writing.
    if (child == 0) {
        auto reg = make_folder_registry(t.root / "m", t.root / "u");
        for (int i = 0; i < 40; ++i)
            (void)reg->set_value(R::LocalMachine, V::View64, "K", "child" + std::to_string(i), RegistryValue::dword(i));
        ::_exit(0);
    }
    auto reg = make_folder_registry(t.root / "m", t.root / "u");
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(reg->set_value(R::LocalMachine, V::View64, "K", "parent" + std::to_string(i), RegistryValue::dword(i)));
    int status = 0;
    ::waitpid(child, &status, 0);
    // Counted only after the child has ended: 40 names from each side, all different, make 80.
    EXPECT_EQ(reg->value_names(R::LocalMachine, V::View64, "K")->size(), 80u);
}

TEST(FolderRegistry, KeysWrittenForAUserBelongToThatUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
    TempRoots t;
    // Any owner other than root would do, since the test runs as root and has to see the files
    // change hands.
    auto reg = make_folder_registry(t.root / "m", t.root / "u", std::make_pair(65534u, 65534u));
    ASSERT_TRUE(reg->set_value(R::CurrentUser, V::View64, "Software\\T", "v", RegistryValue::dword(1)));
    ASSERT_TRUE(reg->set_value(R::LocalMachine, V::View64, "Software\\T", "v", RegistryValue::dword(1)));
    struct stat st {};
    // The root, the deepest key folder and the values file are each handed over by a separate
    // call, so each is looked at.
    for (const fs::path& p : {t.root / "u", t.root / "u" / "Software" / "T", t.root / "u" / "Software" / "T" / "values.json"}) {
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, 65534u) << p;
    }
    ASSERT_EQ(::stat((t.root / "m" / "Software" / "T" / "values.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the machine root stays the administrator's";
}

// The user root is one of the user's places: a key folder or a lock that the
// user swapped for a link is refused, and nothing is made where it points.
TEST(FolderRegistry, LinksPlantedInTheUserRootAreRefused) {
    TempRoots t;
    const fs::path user = t.root / "u", elsewhere = t.root / "elsewhere";
    fs::create_directories(user / "Software");
    fs::create_directories(elsewhere);
    ::setenv("TESSARIN_REGISTRY_USER", user.c_str(), 1);
    auto reg = make_folder_registry(t.root / "m", user);
    const std::string run_once = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

    // The link stands in the middle of the path, so the walk meets it after a real folder and
    // before the missing ones.
    fs::create_symlink(elsewhere, user / "Software" / "Microsoft");
    auto linked_key = reg->set_value(R::CurrentUser, V::View64, run_once, "v", RegistryValue::string("x"));
    ASSERT_FALSE(linked_key);
    EXPECT_EQ(linked_key.error().code, kErrorAccessDenied) << linked_key.error().message;
    // Reading fails as well, because a link is not counted as a key.
    EXPECT_FALSE(reg->get_value(R::CurrentUser, V::View64, run_once, "v"));
    // Taken away again so that the second half can fail only because of the lock.
    fs::remove(user / "Software" / "Microsoft");

    // The refused write above still left a lock file, since the lock is taken before the key is
    // looked for.
    fs::remove(user / ".lock");
    // The target does not exist. Opening the lock through the link would create it, and the check
    // for an empty folder would show that.
    fs::create_symlink(elsewhere / "made-by-lock", user / ".lock");
    auto linked_lock = reg->set_value(R::CurrentUser, V::View64, run_once, "v", RegistryValue::string("x"));
    ASSERT_FALSE(linked_lock);
    EXPECT_NE(linked_lock.error().message.find("symbolic link"), std::string::npos) << linked_lock.error().message;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing was made in the linked folder";
    ::unsetenv("TESSARIN_REGISTRY_USER");
}

TEST(FakeRegistry, InjectedFailures) {
    FakeRegistry reg;
    ASSERT_TRUE(reg.set_value(R::LocalMachine, V::View64, "Software\\T", "", RegistryValue::string("x")));
    // Spelled differently from the key that was written, so the match must disregard letter case.
    reg.fail_key(R::LocalMachine, "SOFTWARE\\t", kErrorAccessDenied);
    auto r = reg.get_value(R::LocalMachine, V::View64, "Software\\T", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, kErrorAccessDenied);
    // read_text has no way to report an error: a refused key reads as empty text, although "x" is
    // stored there.
    EXPECT_EQ(reg.read_text(R::LocalMachine, "Software\\T", ""), "");
}

}  // namespace
}  // namespace tsr::platform
