#!/usr/bin/env bash
# The file-call check on a small tree: a stream planted in the client is
# listed at its line, as are a file-system call through a namespace alias and
# an operating-system header; a mention in a comment or a string, a test
# file, a test-support folder and the platform layer are not.
set -uo pipefail
check=${1:?usage: planted.sh CHECK_SCRIPT}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/client/testing" "$tree/platform" "$tree/tests"
cat >"$tree/client/planted.cpp" <<'CPP'
#include <fstream>
// std::ifstream in a comment is no call, and neither is "fopen(x)".
std::string read_planted(const std::string& path) {
    std::ifstream in(path);
    const char* text = "std::ofstream out(path); ::open(path)";
    return text;
}
CPP
cat >"$tree/client/alias.cpp" <<'CPP'
namespace stdfs = std::filesystem;
bool there(const stdfs::path& p) { return stdfs::exists(p); }
CPP
cat >"$tree/client/os_header.cpp" <<'CPP'
#include <cstdio>
// #include <pthread.h> in a comment is no include
#include <sys/stat.h>
#  include <unistd.h>
const char* text = R"(
#include <fcntl.h>
)";
CPP
cat >"$tree/client/planted_test.cpp" <<'CPP'
#include <unistd.h>
std::ifstream in("a test may read its fixtures");
CPP
cat >"$tree/client/testing/fake_child.cpp" <<'CPP'
#include <signal.h>
CPP
cat >"$tree/platform/files_linux.cpp" <<'CPP'
#include <fcntl.h>
int fd = ::open("the layer itself", 0);
CPP
cat >"$tree/tests/fixture.cpp" <<'CPP'
FILE* f = fopen("tests are aside", "r");
CPP

out=$(python3 "$check" "$tree" 2>/dev/null)
code=$?
expected="client/alias.cpp:2: stdfs::exists: file-system and process calls go through platform/
client/os_header.cpp:3: <sys/stat.h>: operating-system headers are included in platform/ alone
client/os_header.cpp:4: <unistd.h>: operating-system headers are included in platform/ alone
client/planted.cpp:4: file stream: file-system and process calls go through platform/"
if [ "$code" -ne 1 ]; then
    echo "the check passed a tree with a planted stream (exit $code):"; echo "$out"; exit 1
fi
if [ "$out" != "$expected" ]; then
    echo "the check listed:"; echo "$out"; echo "instead of:"; echo "$expected"; exit 1
fi
# Without the planted calls the same tree passes.
rm "$tree/client/planted.cpp" "$tree/client/alias.cpp" "$tree/client/os_header.cpp"
if ! out=$(python3 "$check" "$tree" 2>&1); then
    echo "the check failed a clean tree:"; echo "$out"; exit 1
fi
echo "the planted calls were listed at their lines, and the clean tree passed"
