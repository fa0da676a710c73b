/*
 * Checks the descriptor calls on real temporary files and pipes, with contents whose characters
 * show their own offsets. The cases cover which file positions move, and what happens when a file
 * ends before the bytes asked for.
 */
#include "platform/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace tsr::platform {
namespace {

namespace fs = std::filesystem;

struct TempFile {
    fs::path path;
    UniqueFd fd;
    TempFile(const std::string& name, const std::string& bytes) {
        // The process id keeps test processes running side by side from sharing a file.
        path = fs::temp_directory_path() / ("tsr-fd-" + std::to_string(::getpid()) + "-" + name);
        std::ofstream(path, std::ios::binary) << bytes;
        fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    }
    // Runs before the descriptor member closes; an open file may be unlinked on Linux.
    ~TempFile() { fs::remove(path); }
};

TEST(Fd, ReadsExactlyAtAnOffsetAndLeavesThePosition) {
    TempFile f("read", "0123456789");
    std::string part(4, '\0');
    ASSERT_TRUE(read_exact_at(f.fd.get(), part, 3));
    EXPECT_EQ(part, "3456");
    // Had the read at 3 moved the position, this would give "78" instead.
    char first[2];
    ASSERT_EQ(read_some(f.fd.get(), first).value(), 2u);
    EXPECT_EQ(std::string(first, 2), "01");

    auto past = read_exact_at(f.fd.get(), part, 8);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().code, EIO) << "two bytes are left at 8, not four";
}

// Into a regular file the kernel copies; into a pipe it refuses, and the
// bytes pass through the process instead. Either way they land at the
// destination's position, after what it already holds.
TEST(Fd, CopiesAPartOfAFileIntoAFileOrAPipe) {
    TempFile from("from", "abcdefghij");
    for (bool to_pipe : {false, true}) {
        SCOPED_TRACE(to_pipe ? "pipe" : "file");
        TempFile to("to", "");
        auto pipe = make_pipe();
        ASSERT_TRUE(pipe);
        const int out = to_pipe ? pipe->second.get() : to.fd.get();
        // Nobody reads the pipe yet, but the seven bytes written in all fit in its buffer, so
        // nothing blocks.
        ASSERT_TRUE(write_all(out, "XY"));
        ASSERT_TRUE(copy_file_part(from.fd.get(), 2, 5, out));
        std::string got;
        if (to_pipe) {
            // The write end must be closed first, or read_to_end would wait for more and never
            // return.
            pipe->second.reset();
            got = read_to_end(pipe->first.get()).value();
        } else {
            // A new descriptor starts at 0, while the one written through stands after the copy.
            // The temporary owner lives until the whole expression is done.
            got = read_to_end(UniqueFd(::open(to.path.c_str(), O_RDONLY | O_CLOEXEC)).get()).value();
        }
        EXPECT_EQ(got, "XYcdefg");

        // Only "ij" is left at 8, so five bytes cannot be had.
        auto past = copy_file_part(from.fd.get(), 8, 5, to.fd.get());
        ASSERT_FALSE(past);
        EXPECT_EQ(past.error().code, EIO);
    }
}

}  // namespace
}  // namespace tsr::platform
