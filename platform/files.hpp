#pragma once
// The one way the programs reach files and folders. The place a path names
// decides how:
//
// - The desktop user's places (home, local data and config folders, Desktop
//   and the public desktop, Downloads, the runtime folder, the user registry
//   root): reached with the served user's file-system identity when the
//   process runs as root for a user (session_user.hpp says who), so the
//   kernel applies the user's rights and what is made belongs to the user.
//   Below the outermost such folder no link is ever followed:
//   the path is walked one folder descriptor at a time, each part opened
//   without following, and the last part is never followed either.
// - Every other place (the install folder, ProgramData, /proc, ...) is the
//   machine's: reached with this process's own rights, links on the way
//   followed as the machine made them; a link in the last part is never
//   followed, for reading or writing.
//
// Only regular files are read: a folder, pipe, socket or device is refused
// by its type before it is opened, and a read names the most it takes, so
// a file larger than that is refused unread.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/system_error.hpp"

namespace tsr::platform {

// True when `path` lies, by its spelling, in the desktop user's places (see
// above): the served user's when a user is served, else this process's own.
bool in_user_places(const std::filesystem::path& path);

enum class FileType { Regular, Folder, Link, Other };

struct FileInfo {
    FileType type = FileType::Regular;
    std::uint64_t size = 0;
    mode_t mode = 0;  // permission bits
    uid_t owner = 0;
    std::int64_t modified_unix = 0;

    // Its group or everyone else may write it.
    bool others_may_write() const { return (mode & 0022) != 0; }
    // A sticky folder: only a name's owner may remove or rename it there.
    bool sticky() const { return (mode & 01000) != 0; }
    // Its owner may run it (or, for a folder, enter it).
    bool owner_may_run() const { return (mode & 0100) != 0; }
};

// What stands at the name itself; a link is reported as a link, never
// followed. ENOENT when nothing does. With `follow`, outside the user's
// places, a link there is followed to what it names.
SysResult<FileInfo> file_info(const std::filesystem::path& path, bool follow = false);
// What an open descriptor holds (its type, size, mode and owner).
SysResult<FileInfo> file_info_of(int fd);
// Anything at the name, a dangling link included.
bool file_exists(const std::filesystem::path& path);
// A regular file, or a folder, reached at the name (links followed outside
// the user's places, as file_info with `follow`).
bool is_file(const std::filesystem::path& path);
bool is_folder(const std::filesystem::path& path);

// A regular file whole, refused with EFBIG when it holds more than
// `max_bytes`. ELOOP for a link in the user's places, EISDIR for a folder,
// ENXIO for a pipe, socket or device.
SysResult<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes);
// The last `max_bytes` bytes of a regular file (all of it when smaller).
SysResult<std::string> read_file_tail(const std::filesystem::path& path, std::uint64_t max_bytes);
// A file the user chose (a dialog's answer, a path from a page): reached with
// the user's rights wherever it lies, so links the user made are followed as
// the user would follow them, and read only when they end at a regular file.
SysResult<std::string> read_chosen_file(const std::filesystem::path& path, std::uint64_t max_bytes);
SysResult<FileInfo> chosen_file_info(const std::filesystem::path& path);
// A file the served user names for root's own use (the sound server's
// cookie, the display's authority): read with the user's rights wherever it
// lies, a link at the name never followed (ELOOP), only a regular file.
SysResult<std::string> read_file_as_user(const std::filesystem::path& path, std::uint64_t max_bytes);

// Writing modes never follow a link in the last component (ELOOP), and an
// existing name that is not a regular file is refused before it is opened.
enum class OpenFor {
    Read,      // existing regular file, read only
    Append,    // created when missing, every write at the end
    Truncate,  // created when missing, emptied
    // Created new: an existing name, even a dangling link, fails with EEXIST
    // and is never opened or followed.
    CreateNew,
};
// Opened close-on-exec; created files get `mode` (0644 unless said).
SysResult<UniqueFd> open_file(const std::filesystem::path& path, OpenFor mode, mode_t create_mode = 0644);

// The folder and every missing folder above it, made with `mode`. An
// existing name that is not a folder fails with ENOTDIR.
SysResult<void> create_folders(const std::filesystem::path& path, mode_t mode = 0755);
// A new folder "<prefix>" and six random letters and digits in `parent`,
// made 0700 under a name nothing held.
SysResult<std::filesystem::path> make_fresh_folder(const std::filesystem::path& parent, std::string_view prefix);

// "open /path: Permission denied", or a refusal's own sentence.
std::string describe_file_error(const SystemError& e, const std::filesystem::path& path);

// Renames within one kind of place (EXDEV otherwise), replacing what the
// target names (a link there is replaced, not followed), or with `replace`
// false failing with EEXIST when anything holds the target's name.
SysResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to, bool replace = true);
// A file or link (never what the link points at); EISDIR for a folder.
SysResult<void> remove_file(const std::filesystem::path& path);
// An empty folder.
SysResult<void> remove_folder(const std::filesystem::path& path);
// The name and, for a folder, everything in it; links inside are removed,
// never followed. Nothing there is no failure.
SysResult<void> remove_tree(const std::filesystem::path& path);

struct FolderEntry {
    std::string name;
    FileType type = FileType::Regular;
};
// A folder opened for reading, for calls relative to it: reached as its
// place demands, and a link at the name itself is never followed (ELOOP).
// The descriptor keeps naming that folder whatever happens to its path.
SysResult<UniqueFd> open_folder(const std::filesystem::path& path);

// The entries of a folder (no "." or ".."), in no set order.
SysResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& path);

// Gives the name itself (never a link's target) to another owner.
SysResult<void> set_owner(const std::filesystem::path& path, uid_t owner, gid_t group);

// Sets the permission bits of a regular file or folder.
SysResult<void> set_mode(const std::filesystem::path& path, mode_t mode);
// The same for the file an open descriptor holds, exactly `mode` whatever
// the file was created with.
SysResult<void> set_mode_of(int fd, mode_t mode);

// Copies a regular file into a file created new with `mode`; a partial copy
// is removed.
SysResult<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode);

// A lock file, made when missing (with its folders), held with flock for as
// long as the descriptor lives. With `wait` false a lock held elsewhere
// fails with EWOULDBLOCK at once. Where the file cannot be made (a folder
// the process may only read), an existing one is opened for reading.
SysResult<UniqueFd> lock_file(const std::filesystem::path& path, bool exclusive, bool wait, mode_t mode = 0644);

// A new file written beside its final name and given that name only when
// whole and on disk, so no reader ever sees part of it under the name.
// Until then it has no name at all where the file system allows (or a
// hidden temporary one, removed when the file is dropped).
class PendingFile {
  public:
    // In `folder`, which must exist.
    static SysResult<PendingFile> begin(const std::filesystem::path& folder, mode_t mode = 0644);
    PendingFile(PendingFile&&) noexcept;
    PendingFile& operator=(PendingFile&&) noexcept;
    ~PendingFile();

    SysResult<void> write(std::string_view bytes);
    // Flushes the file to disk and gives it `name` in the folder, never
    // replacing anything there: EEXIST when the name is taken (the file
    // stays pending and another name may be tried).
    SysResult<void> publish(std::string_view name);

  private:
    struct State;
    explicit PendingFile(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace tsr::platform
