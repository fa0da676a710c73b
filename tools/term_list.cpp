// Builds the subtitle filter's built-in term list: one "code\tterm" line per
// entry of the downloaded word lists (CR LF, in the fixed code order and the
// package's order), followed by our own committed block (LF) as it stands.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace {

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tsr-term-list LIST-FOLDER OUR-BLOCK OUTPUT\n");
        return 2;
    }
    const std::string folder = argv[1];
    std::string text;
    for (const char* code : {"zh", "en", "ja", "ko", "de", "it", "pt", "es", "fr", "ru", "th"}) {
        const std::string path = folder + "/" + code + ".json";
        std::string raw;
        if (!read_file(path, raw)) {
            std::fprintf(stderr, "tsr-term-list: cannot read %s (run scripts/setup)\n", path.c_str());
            return 1;
        }
        nlohmann::json list = nlohmann::json::parse(raw, nullptr, false);
        if (!list.is_array()) {
            std::fprintf(stderr, "tsr-term-list: %s is not a JSON array\n", path.c_str());
            return 1;
        }
        for (const auto& entry : list) {
            // An empty term or one holding a line break or tab would break
            // the line format the client reads.
            if (!entry.is_string() || entry.get_ref<const std::string&>().empty() ||
                entry.get_ref<const std::string&>().find_first_of("\t\r\n") != std::string::npos) {
                std::fprintf(stderr, "tsr-term-list: %s holds an empty entry or one with a tab or line break: %s\n",
                             path.c_str(), entry.dump().c_str());
                return 1;
            }
            text += code;
            text += '\t';
            text += entry.get_ref<const std::string&>();
            text += "\r\n";
        }
    }
    std::string ours;
    if (!read_file(argv[2], ours)) {
        std::fprintf(stderr, "tsr-term-list: cannot read %s\n", argv[2]);
        return 1;
    }
    text += ours;
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << text;
    return out ? 0 : 1;
}
