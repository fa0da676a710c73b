#pragma once
// Reads what strace (-f -y, the calls of kTracedCalls) logged about a
// program and its children: every call that opens, makes, removes, renames
// or changes a file, with the file-system user id its thread held at the
// time. A thread's id starts as its creator's (at the clone), and changes
// with setfsuid and with the effective id of setresuid, setreuid and setuid.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tsr::testing {

// For strace's -e trace=.
inline constexpr const char* kTracedCalls =
    "open,openat,openat2,creat,mkdir,mkdirat,mknod,mknodat,unlink,unlinkat,rename,renameat,renameat2,link,linkat,"
    "symlink,symlinkat,chmod,fchmodat,chown,lchown,fchownat,truncate,setfsuid,setresuid,setreuid,setuid,clone,"
    "clone3,fork,vfork";

struct TracedFileCall {
    pid_t tid = 0;
    uid_t fsuid = 0;
    std::string call;
    std::filesystem::path path;  // as reached: a name relative to a folder descriptor joined to its folder
    std::string line;            // the log's line, for a failure's message
};

// The file calls in `log` on paths that lie in one of `folders` (by their
// spelling), in the order they were made. The first thread (the program
// strace started) begins with `first_fsuid`.
std::vector<TracedFileCall> file_calls_in(const std::string& log, const std::vector<std::filesystem::path>& folders,
                                          uid_t first_fsuid = 0);

}  // namespace tsr::testing
