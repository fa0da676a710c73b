// Turns a folder of built pages into a C++ source holding the page-asset
// table: every file brotli-compressed, with its content type and the
// content-policy hashes of the inline scripts and styles of HTML pages.
//   tsr-embed-assets SYMBOL DIR OUTPUT
#include <openssl/evp.h>

#include <boost/beast/core/detail/base64.hpp>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/page_assets.hpp"

namespace fs = std::filesystem;

namespace {

// Walks the folder in sorted order and builds the generated source as text in two strings: body
// takes the data and hash arrays file by file, while records takes the table rows that refer to
// them. The rows are appended after the last array, since they use the arrays' names. Nothing is
// written until every file has been read and compressed, so a failure before then leaves an
// existing output untouched.
std::string compress(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
    // Goes in as the room available and comes back as the length written, to which the buffer is
    // then cut.
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        std::fprintf(stderr, "tsr-embed-assets: brotli failed\n");
        std::exit(1);
    }
    out.resize(size);
    return out;
}

// Gives the quoted form a content policy expects. The 32 digest bytes become 44 base64 characters,
// padding included.
std::string sha256_source(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    std::string b64(boost::beast::detail::base64::encoded_size(len), '\0');
    b64.resize(boost::beast::detail::base64::encode(b64.data(), digest, len));
    return "'sha256-" + b64 + "'";
}

// Changes ASCII letters only and keeps the length, so a position found in the lowered copy is
// valid in the original.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Hashes of the bodies of <tag> elements written inline (scripts with a src
// attribute load a file and need no hash).
std::vector<std::string> inline_hashes(const std::string& html, const std::string& tag) {
    std::vector<std::string> out;
    std::string low = lower(html);
    std::size_t pos = 0;
    for (;;) {
        pos = low.find("<" + tag, pos);
        if (pos == std::string::npos) return out;
        // The character after the name must end it, or a search for "style" would also match
        // "<styles>".
        char after = pos + tag.size() + 1 < low.size() ? low[pos + tag.size() + 1] : '\0';
        if (after != '>' && after != ' ' && after != '\t' && after != '\n' && after != '\r') {
            ++pos;
            continue;
        }
        auto open_end = low.find('>', pos);
        if (open_end == std::string::npos) return out;
        std::string open = low.substr(pos, open_end - pos);
        auto close = low.find("</" + tag, open_end);
        if (close == std::string::npos) return out;
        bool external = tag == "script" && open.find(" src=") != std::string::npos;
        // Cut from the original text, since a browser hashes the exact bytes, case and white space
        // included. In "<style>a{}</style>" the tag ends at 6 and the closing tag starts at 10,
        // giving the 3 characters "a{}".
        if (!external) out.push_back(sha256_source(html.substr(open_end + 1, close - open_end - 1)));
        // Continuing from the closing tag skips anything in the body that looks like another
        // opening tag.
        pos = close;
    }
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            // Always three octal digits, because an octal escape stops there: a line break
            // followed by "1" becomes \0121 and cannot absorb the digit.
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tsr-embed-assets SYMBOL DIR OUTPUT\n");
        return 2;
    }
    std::string symbol = argv[1];
    fs::path dir = argv[2];
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
    // Directory order is unspecified; sorting keeps the array numbers and the table the same from
    // one build to the next.
    std::sort(files.begin(), files.end());

    std::string body = "#include <cstddef>\n#include <string_view>\n#include \"platform/page_assets.hpp\"\n";
    body += "namespace tsr::embedded {\nnamespace {\n";
    std::string records;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Forward slashes on every platform, as in "/js/app.js" for a file in a subfolder.
        std::string rel = "/" + fs::relative(files[i], dir).generic_string();
        // Page assets: scripts, styles, fonts and pictures of a few MiB at most.
        auto read = tsr::platform::read_whole_file(files[i], 256u << 20);
        if (!read) {
            std::fprintf(stderr, "tsr-embed-assets: %s\n", read.error().c_str());
            return 1;
        }
        std::string data = std::move(*read);
        std::string packed = compress(data);
        std::string n = std::to_string(i);
        body += "alignas(16) const unsigned char d" + n + "[] = {";
        for (std::size_t k = 0; k < packed.size(); ++k) {
            if (k % 24 == 0) body += "\n";
            body += std::to_string(static_cast<unsigned char>(packed[k])) + ",";
        }
        // No padding element is needed, as a brotli stream has at least one byte even for empty
        // input.
        body += "};\n";
        std::vector<std::string> scripts, styles;
        std::string type(tsr::platform::content_type_for(rel));
        if (type == "text/html") {
            scripts = inline_hashes(data, "script");
            styles = inline_hashes(data, "style");
        }
        // Adds a named array to body and returns its name for the row, such as s3 for the fourth
        // file's scripts. C++ has no empty arrays, so an empty list becomes {} in the row instead.
        auto list = [&](const char* prefix, const std::vector<std::string>& hashes) {
            if (hashes.empty()) return std::string("{}");
            std::string name = std::string(prefix) + n;
            body += "constexpr std::string_view " + name + "[] = {";
            for (const auto& h : hashes) body += cpp_string(h) + ",";
            body += "};\n";
            return name;
        };
        std::string s = list("s", scripts), t = list("t", styles);
        records += "    {" + cpp_string(rel) + ", " + cpp_string(type) + ", d" + n + ", " +
                   std::to_string(packed.size()) + ", " + s + ", " + t + "},\n";
    }
    body += "}  // namespace\n";
    // Declared extern outside the unnamed namespace so that other sources can link to the table,
    // while the data arrays stay private.
    body += "extern const tsr::platform::EmbeddedAssetRecord " + symbol + "[];\n";
    body += "extern const std::size_t " + symbol + "_count;\n";
    body += "const tsr::platform::EmbeddedAssetRecord " + symbol + "[] = {\n" + records + "};\n";
    body += "const std::size_t " + symbol + "_count = " + std::to_string(files.size()) + ";\n}\n";
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << body;
    return out ? 0 : 1;
}
