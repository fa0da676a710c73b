// Turns a file into a C++ source holding its bytes, optionally scrambled with
// the keystream of common/scramble.hpp so the text does not sit in the binary
// in the clear.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/scramble.hpp"

// Reads the whole input into memory, scrambles it in place if asked, and writes a source defining
// the byte array, its size and its key. Unscrambled data gets key 0. The exit code is 2 for wrong
// arguments and 1 for an unreadable input or a failed write.
int main(int argc, char** argv) {
    bool scramble = false;
    int i = 1;
    if (i < argc && std::string(argv[i]) == "--scramble") {
        scramble = true;
        ++i;
    }
    if (argc - i != 3) {
        std::fprintf(stderr, "usage: tsr-embed [--scramble] SYMBOL INPUT OUTPUT\n");
        return 2;
    }
    std::string symbol = argv[i], input = argv[i + 1], output = argv[i + 2];
    std::ifstream in(input, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "tsr-embed: cannot read %s\n", input.c_str());
        return 1;
    }
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::uint64_t key = 0;
    if (scramble) {
        // The key is computed from the plain bytes, so this must come before they are overwritten.
        key = tsr::scramble_key_for(bytes.data(), bytes.size());
        tsr::scramble_in_place(bytes.data(), bytes.size(), key);
    }
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << "#include <cstddef>\n#include <cstdint>\nnamespace tsr::embedded {\n";
    // A const at namespace scope is local to its source file unless first declared extern.
    out << "extern const unsigned char " << symbol << "[];\n";
    out << "extern const std::size_t " << symbol << "_size;\n";
    out << "extern const std::uint64_t " << symbol << "_key;\n";
    out << "alignas(16) const unsigned char " << symbol << "[] = {";
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        if (k % 24 == 0) out << "\n";
        out << static_cast<unsigned>(bytes[k]) << ",";
    }
    // The closing 0 keeps the array legal for an empty input and is not counted: three bytes give
    // four elements and a size of 3.
    out << "0};\nconst std::size_t " << symbol << "_size = " << bytes.size() << "u;\n";
    out << "const std::uint64_t " << symbol << "_key = " << key << "ull;\n}\n";
    return out ? 0 : 1;
}
