// The writers the client uses in a user's folders, run from outside so a test
// can run them as root on behalf of a user (PKEXEC_UID) against links the
// user planted.
//   tsr-user-files-probe replace FILE TEXT | append FILE TEXT | share FOLDER NAME TEXT [TIMES] | voice FILE
// (share saves a PNG signature followed by TEXT, TIMES times over; voice
// checks and reads a chosen voice file as enrolment does and prints its size)
// Exit 0 on success (share prints the saved path); 1 with the error on
// standard error.
#include <cstdio>
#include <string>
#include <string_view>

#include "client/share_image.hpp"
#include "client/voice_library.hpp"
#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "platform/file_manager_fake.hpp"

namespace {

int failed(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tsr;
    if (argc < 3) return 64;
    const std::string_view op = argv[1];
    if (op == "replace" && argc == 4) {
        auto r = platform::replace_file_atomically(argv[2], argv[3], "json.tmp");
        return r ? 0 : failed(r.error().text);
    }
    if (op == "append" && argc == 4) {
        auto fd = platform::open_file(argv[2], platform::OpenFor::Append);
        if (!fd) return failed(fd.error().text());
        auto w = platform::write_all(fd->get(), argv[3]);
        return w ? 0 : failed(w.error().text());
    }
    if (op == "voice" && argc == 3) {
        auto type = check_voice_file(argv[2]);
        if (!type) return failed(type.error());
        auto bytes = read_voice_file(argv[2]);
        if (!bytes) return failed(bytes.error());
        std::printf("%zu\n", bytes->size());
        return 0;
    }
    if (op == "share" && (argc == 5 || argc == 6)) {
        platform::RecordingFileManager shown;
        const std::filesystem::path folder = argv[2];
        ShareTarget target{[folder] { return std::optional(folder); }, &shown};
        // A PNG as far as the saver looks: its signature, then the text.
        std::string bytes = std::string("\x89PNG\r\n\x1a\n");
        const std::size_t times = argc == 6 ? std::stoul(argv[5]) : 1;
        for (std::size_t i = 0; i < times; ++i) bytes += argv[4];
        auto r = save_share_image_file(target, argv[3],
                                       {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        if (!r) return failed(r.error());
        std::printf("%s\n", r->c_str());
        return 0;
    }
    return 64;
}
