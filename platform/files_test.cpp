/*
 * Holds the file layer to its rules with real files, links, pipes and folders in a temporary tree.
 * Each test first builds its own Places, which points the layer's local data folder at root/local
 * through an environment variable, while root/machine stands for everything outside the user's
 * places. The tests usually plant something awkward under user, often a link into machine, call
 * the layer, then check both the returned errno code and that the target in machine is unchanged.
 * The variable belongs to the whole process, so two of these tests cannot run at once in threads
 * of one process.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "platform/atomic_file.hpp"

namespace tsr::platform {
namespace {

namespace fs = std::filesystem;

// A local data folder of the test's own, which the layer takes for one of
// the user's places, and a folder outside every user place beside it.
struct Places {
    // Must be built inside a running test, since the folder's name is taken from the current
    // test's name.
    fs::path root, user, machine;
    Places() {
        // The process id keeps runs going on side by side apart, the test name keeps the tests of
        // one run apart.
        root = fs::temp_directory_path() / ("tsr-files-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that died may have left a tree under the same name; the counts of folder entries
        // below need an empty start.
        fs::remove_all(root);
        user = root / "local";
        machine = root / "machine";
        fs::create_directories(user);
        fs::create_directories(machine);
        ::setenv("TESSARIN_LOCALAPPDATA", user.c_str(), 1);
    }
    // Runs too when an ASSERT returns early from the test body, so neither the variable nor the
    // tree reaches the next test.
    ~Places() {
        ::unsetenv("TESSARIN_LOCALAPPDATA");
        fs::remove_all(root);
    }
    // Makes the parent folders as needed and returns the path, so a test can create and name a
    // file in one line.
    fs::path file(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // bytes can be read as soon as the path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

// Reads through the standard library, not the layer under test, and follows links. A missing file
// gives the same empty string as an empty one.
std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Files, PlacesAreTheUsersFoldersBySpelling) {
    Places places;
    // Neither "tsr" nor "local-other" is ever created, so these answers cannot depend on what is
    // on the disk.
    EXPECT_TRUE(in_user_places(places.user / "tsr" / "settings.json"));
    EXPECT_TRUE(in_user_places(places.user));
    EXPECT_FALSE(in_user_places(places.machine / "x"));
    EXPECT_FALSE(in_user_places(places.root / "local-other" / "x")) << "a prefix of a name is not the folder";
    EXPECT_FALSE(in_user_places("/proc/self/status"));
}

TEST(Files, ReadsOnlyARegularFileWithinItsLimit) {
    Places p;
    // Readable, regular and 12 bytes long, well within the limit of 100 used for "link": only the
    // link itself can be the reason for ELOOP.
    const fs::path secret = p.file(p.machine / "secret", "root's bytes");
    const fs::path dir = p.user / "store";
    fs::create_directories(dir / "folder");
    p.file(dir / "plain", "12345");
    fs::create_symlink(secret, dir / "link");
    fs::create_symlink(p.machine / "nowhere", dir / "dangling");
    fs::create_symlink("/dev/zero", dir / "zero");
    // No writer ever opens this pipe, so an ordinary blocking open for reading would wait forever.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Sparse: its size says 400 MiB, and nothing of it may be read.
    { std::ofstream(dir / "huge"); }
    fs::resize_file(dir / "huge", 400u << 20);

    struct Case {
        const char* name;
        std::uint64_t limit;
        int code;  // 0: read
    };
    // The limit is inclusive: "plain" holds 5 bytes, so 5 reads it and 4 gives EFBIG. "huge"
    // claims 419430400 bytes against a limit of 1048576. The three links give ELOOP alike, whether
    // they lead to a file, to nothing or to a device.
    for (const Case& c : std::vector<Case>{{"plain", 5, 0},
                                           {"plain", 4, EFBIG},
                                           {"link", 100, ELOOP},
                                           {"dangling", 100, ELOOP},
                                           {"zero", 100, ELOOP},
                                           {"fifo", 100, ENXIO},
                                           {"folder", 100, EISDIR},
                                           {"huge", 1u << 20, EFBIG},
                                           {"missing", 100, ENOENT}}) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        auto got = read_file(dir / c.name, c.limit);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "a read blocked";
        if (c.code == 0) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, "12345");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().code, c.code) << got.error().text();
            // Only the refusals of something that exists must name the file; a missing one is held
            // to its code alone.
            if (c.code != ENOENT) {
                EXPECT_NE(got.error().description().find(c.name), std::string::npos)
                    << "the refusal names the file: " << got.error().description();
            }
        }
    }
    // The tail reader takes the same care.
    EXPECT_EQ(read_file_tail(dir / "fifo", 10).error().code, ENXIO);
    // A file longer than the limit is no error here, unlike in read_file: of "12345" the last 2
    // bytes come back.
    EXPECT_EQ(read_file_tail(dir / "plain", 2).value(), "45");
}

TEST(Files, NoLinkOnTheWayIsFollowedInTheUsersPlacesButTheMachinesMayLink) {
    Places p;
    // The link is a folder in the middle of the path, not its last part. O_NOFOLLOW on a single
    // open covers just the last part, so these calls fail if the layer relies on that alone.
    const fs::path target = p.machine / "root-folder";
    p.file(target / "settings.json", "root's");
    fs::create_symlink(target, p.user / "store");
    // Generic because the calls return different result types. Asking for ELOOP keeps another
    // failure, such as ENOENT, from passing as a refusal.
    const auto refused = [](auto r) { return !r && r.error().code == ELOOP; };
    EXPECT_TRUE(refused(read_file(p.user / "store" / "settings.json", 100)));
    EXPECT_TRUE(refused(create_folders(p.user / "store" / "logs")));
    EXPECT_TRUE(refused(open_file(p.user / "store" / "new", OpenFor::CreateNew)));
    EXPECT_TRUE(refused(list_folder(p.user / "store")));
    EXPECT_FALSE(replace_file_atomically(p.user / "store" / "settings.json", "new"));
    EXPECT_EQ(contents(target / "settings.json"), "root's");
    // The one entry is settings.json; "logs", "new" or a leftover temporary file would raise the
    // count.
    EXPECT_EQ(std::distance(fs::directory_iterator(target), {}), 1) << "nothing was made in the linked folder";

    // The machine's own places keep their links.
    fs::create_symlink(target, p.machine / "alias");
    EXPECT_EQ(read_file(p.machine / "alias" / "settings.json", 100).value(), "root's");
}

// The folder's descriptor is what later calls work through: it must be the
// folder at the path, never one a link in the user's places leads to.
TEST(Files, AFolderIsOpenedOnlyWhereNoLinkOfTheUsersLeads) {
    Places p;
    const fs::path target = p.machine / "root-folder";
    p.file(target / "sub" / "held", "root's");
    p.file(p.user / "real" / "sub" / "held", "user's");
    fs::create_symlink(target, p.user / "store");
    // This link stays inside the user's own places, and is refused all the same: what counts is
    // where the link stands, not where it leads.
    fs::create_symlink(p.user / "real" / "sub", p.user / "real" / "alias");
    fs::create_symlink(target, p.machine / "alias");
    // The refusals cover a link in the middle of the path, a link as its last part, a file in a
    // folder's place and a missing name. Both openings that succeed have a "held" with its own
    // text, so the text tells which folder was reached.
    const struct {
        fs::path path;
        int error;           // 0: opened
        const char* holds;   // what "held" reads through the descriptor
    } cases[] = {
        {p.user / "real" / "sub", 0, "user's"},
        {p.user / "store" / "sub", ELOOP, nullptr},
        {p.user / "store", ELOOP, nullptr},
        {p.user / "real" / "alias", ELOOP, nullptr},
        {p.user / "real" / "sub" / "held", ENOTDIR, nullptr},
        {p.user / "real" / "none", ENOENT, nullptr},
        {p.machine / "alias" / "sub", 0, "root's"},
    };
    for (const auto& c : cases) {
        auto dir = open_folder(c.path);
        if (c.error != 0) {
            ASSERT_FALSE(dir) << c.path;
            EXPECT_EQ(dir.error().code, c.error) << c.path;
            continue;
        }
        ASSERT_TRUE(dir) << c.path << ": " << dir.error().text();
        // Opened relative to the descriptor, so the bytes show which folder it really stands for,
        // whatever the path says.
        UniqueFd held(::openat(dir->get(), "held", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(held) << c.path;
        char buf[16] = {};
        const ssize_t n = ::read(held.get(), buf, sizeof buf);
        // Must come before the cast below, which would turn a failed read's -1 into a huge length.
        ASSERT_GT(n, 0) << c.path;
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), c.holds) << c.path;
    }
}

TEST(Files, WritersReplaceOrRefuseWhatStandsAtTheNameNeverWhatItPointsAt) {
    Places p;
    const fs::path secret = p.file(p.machine / "secret", "root's bytes");
    const fs::path dir = p.user / "store";
    fs::create_directories(dir);
    fs::create_symlink(secret, dir / "log");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The target does not exist: an open that creates and follows links would make it, which the
    // check on "made-by-lock" would show.
    fs::create_symlink(p.machine / "made-by-lock", dir / ".lock");

    EXPECT_EQ(open_file(dir / "log", OpenFor::Append).error().code, ELOOP);
    EXPECT_EQ(open_file(dir / "log", OpenFor::Truncate).error().code, ELOOP);
    // A pipe is refused before it is opened: no reader is there, so an
    // open for writing would block or fail otherwise.
    EXPECT_EQ(open_file(dir / "fifo", OpenFor::Append).error().code, ENXIO);
    EXPECT_EQ(lock_file(dir / "fifo", true, false).error().code, ENXIO);
    EXPECT_EQ(lock_file(dir / ".lock", true, false).error().code, ELOOP);
    // symlink_status looks at the name itself, so even a dangling link left there would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.machine / "made-by-lock")));

    // The atomic writer replaces a link at its target or its temporary name.
    fs::create_symlink(secret, dir / "settings.json.tmp");
    // Here the link stands at the temporary name. Writing through it would put "{}" into the
    // secret, which the contents check further down would catch.
    ASSERT_TRUE(replace_file_atomically(dir / "settings.json", "{}").has_value());
    // The first write left a regular file at this name; it has to go before a link can be planted
    // there for the second case.
    fs::remove(dir / "settings.json");
    fs::create_symlink(secret, dir / "settings.json");
    ASSERT_TRUE(replace_file_atomically(dir / "settings.json", "{}").has_value());
    // With plain status a link to the secret would pass as a regular file; symlink_status shows
    // that the link itself was replaced.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "settings.json")));
    EXPECT_EQ(contents(secret), "root's bytes");

    // Removing a tree takes a link inside it away, not what it points at.
    fs::create_directories(dir / "tree" / "inner");
    // The link leads to the folder that holds the secret, so a removal that followed it would
    // delete the secret too.
    fs::create_symlink(p.machine, dir / "tree" / "inner" / "out");
    ASSERT_TRUE(remove_tree(dir / "tree").has_value());
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_EQ(contents(secret), "root's bytes");
    EXPECT_TRUE(remove_tree(dir / "tree").has_value()) << "nothing there is no failure";
}

// An installed program must be exactly 0755 whatever the umask took away,
// and the checks on who may change a file read the same bits.
TEST(Files, AnOpenFileTellsWhatItHoldsAndTakesItsModeExactly) {
    Places p;
    // The mask belongs to the whole process, so it is put back right after the open, before an
    // ASSERT can leave the test. It turns the requested 0755 into 0700, which is the mode seen
    // before set_mode_of.
    const mode_t old_mask = ::umask(077);
    auto fd = open_file(p.machine / "program", OpenFor::Truncate, 0755);
    ::umask(old_mask);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(fd->get(), "#!/bin/sh\n"));
    EXPECT_EQ(file_info_of(fd->get())->mode, 0700u);
    ASSERT_TRUE(set_mode_of(fd->get(), 0755));
    auto info = file_info_of(fd->get());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, FileType::Regular);
    // "#!/bin/sh" is 9 bytes, and the newline makes 10.
    EXPECT_EQ(info->size, 10u);
    EXPECT_EQ(info->mode, 0755u);
    EXPECT_EQ(info->owner, ::geteuid());
    EXPECT_TRUE(info->owner_may_run());
    EXPECT_FALSE(info->others_may_write());
    EXPECT_FALSE(info->sticky());

    // 0775 lets the group write and 0757 everyone else; either one alone must count as others
    // being able to write.
    for (mode_t mode : {0775, 0757}) {
        ASSERT_TRUE(set_mode_of(fd->get(), mode));
        EXPECT_TRUE(file_info_of(fd->get())->others_may_write()) << std::oct << mode;
    }
    ASSERT_TRUE(set_mode_of(fd->get(), 0644));
    EXPECT_FALSE(file_info_of(fd->get())->owner_may_run());
    // The leading 1 in 01777 is the sticky bit. This pair works by path, where the calls above
    // work through the descriptor.
    ASSERT_TRUE(set_mode(p.machine, 01777));
    EXPECT_TRUE(file_info(p.machine)->sticky());
}

TEST(Files, APendingFileAppearsWholeUnderANameNobodyHeld) {
    Places p;
    const fs::path dir = p.user / "Downloads";
    fs::create_directories(dir);
    p.file(dir / "taken.png", "someone's");
    // A dangling link still occupies its name: publishing there must give EEXIST, neither
    // replacing the link nor creating its target.
    fs::create_symlink(p.machine / "nowhere", dir / "dangling.png");

    auto pending = PendingFile::begin(dir);
    ASSERT_TRUE(pending) << pending.error().text();
    ASSERT_TRUE(pending->write("first half, "));
    // The two entries are taken.png and dangling.png; the pending file has no visible name yet,
    // not even a temporary one.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 2) << "nothing is seen before it is whole";
    ASSERT_TRUE(pending->write("second half"));
    // A refused name does not use up the pending file: after two refusals the same object is
    // published under a free name with all its bytes.
    EXPECT_EQ(pending->publish("taken.png").error().code, EEXIST);
    EXPECT_EQ(pending->publish("dangling.png").error().code, EEXIST);
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.machine / "nowhere")));
    ASSERT_TRUE(pending->publish("card.png"));
    EXPECT_EQ(contents(dir / "card.png"), "first half, second half");
    EXPECT_EQ(contents(dir / "taken.png"), "someone's");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 3);

    // Dropped unpublished, it leaves nothing behind.
    { auto dropped = PendingFile::begin(dir); ASSERT_TRUE(dropped); (void)dropped->write("lost"); }
    // Still taken.png, dangling.png and card.png.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 3);
}

}  // namespace
}  // namespace tsr::platform
