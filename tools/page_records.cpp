// Writes the TypeScript types of the records the pages receive, from the same
// field tables the program writes them with, so the two cannot drift apart.
//   tsr-page-records OUT.ts
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "client/auth/auth_state_fields.hpp"
#include "client/translation_fields.hpp"
#include "client/vb_cable/status_fields.hpp"
#include "common/error_code.hpp"
#include "platform/os_error_text.hpp"
#include "runtime/runtime_status_fields.hpp"

namespace tsr {
namespace {

template <class T, class = void>
struct HasTable : std::false_type {};
template <class T>
struct HasTable<T, std::void_t<decltype(RecordFields<T>::fields)>> : std::true_type {};

template <class T>
inline constexpr bool kIsList = false;
template <class T>
inline constexpr bool kIsList<std::vector<T>> = true;

class Writer {
  public:
    // One interface per record, each after the records it names.
    template <class R>
    void record() {
        std::string body;
        std::apply([&](const auto&... f) { (field(body, f), ...); }, RecordFields<R>::fields);
        out_ += "export interface " + std::string(RecordFields<R>::name) + " {\n" + body + "}\n\n";
        written_.insert(std::string(RecordFields<R>::name));
    }

    // Every record named by a field has its interface above it.
    bool complete() const {
        for (const auto& name : named_)
            if (!written_.contains(name)) {
                std::fprintf(stderr, "tsr-page-records: %s is named by a field but not written\n", name.c_str());
                return false;
            }
        return true;
    }
    const std::string& text() const { return out_; }

    // The codes a failure's text may begin with, as a list the pages' one
    // reader of errors knows them by.
    void error_codes() {
        out_ += "export const ERROR_CODES = [\n";
        for (ErrorCode c : all_error_codes()) out_ += "  \"" + std::string(code_name(c)) + "\",\n";
        out_ += "] as const;\n\nexport type ErrorCode = (typeof ERROR_CODES)[number];\n\n";
    }

    // The program's sentences for a system's errors, keyed as the system's
    // text shows them: the C library's words for an error number (this tool
    // runs in the C locale, as the program's texts are made), an HRESULT's
    // eight hex digits.
    void system_errors() {
        out_ += "export const SYSTEM_ERROR_SENTENCES: readonly (readonly [string, string])[] = [\n";
        for (const auto& e : platform::os_error_sentences())
            out_ += "  [" + quoted(std::strerror(e.code)) + ", " + quoted(e.sentence) + "],\n";
        out_ += "];\n\nexport const HRESULT_SENTENCES: Readonly<Record<string, string>> = {\n";
        for (const auto& h : platform::hresult_sentences()) {
            char hex[9];
            std::snprintf(hex, sizeof hex, "%08X", h.hr);
            out_ += "  " + quoted(hex) + ": " + quoted(h.sentence) + ",\n";
        }
        out_ += "};\n\nexport const HRESULT_OTHER = " + quoted(platform::hresult_other_sentence()) + ";\n\n";
    }

  private:
    std::string out_;

    static std::string quoted(std::string_view text) { return json(std::string(text)).dump(); }
    std::set<std::string> written_, named_;

    template <class Q, class M>
    void field(std::string& body, const JsonField<Q, M>& f) {
        std::string type;
        bool omitted = false;
        if constexpr (kIsOptional<M>) {
            // As the writer does: an empty value is left out or written as null.
            omitted = f.presence == JsonPresence::Omitted;
            type = type_of<typename M::value_type>();
            if (!omitted) type += " | null";
        } else {
            type = type_of<M>();
        }
        body += "  " + std::string(f.key) + (omitted ? "?: " : ": ") + type + ";\n";
    }

    template <class T>
    std::string type_of() {
        if constexpr (std::is_same_v<T, bool>) {
            return "boolean";
        } else if constexpr (std::is_same_v<T, std::string>) {
            return "string";
        } else if constexpr (std::is_arithmetic_v<T>) {
            return "number";
        } else if constexpr (std::is_same_v<T, json> || std::is_same_v<T, ordered_json>) {
            return "unknown";
        } else if constexpr (kIsList<T>) {
            return type_of<typename T::value_type>() + "[]";
        } else {
            static_assert(HasTable<T>::value, "a field type the pages have no type for");
            named_.insert(std::string(RecordFields<T>::name));
            return std::string(RecordFields<T>::name);
        }
    }
};

}  // namespace
}  // namespace tsr

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tsr-page-records OUT.ts\n");
        return 2;
    }
    tsr::Writer w;
    w.record<tsr::RuntimeStatus>();
    w.record<tsr::EndpointRef>();
    w.record<tsr::VbCableStatus>();
    w.record<tsr::AuthState>();
    w.record<tsr::TranslationStatus>();
    w.record<tsr::TranslationEvent>();
    if (!w.complete()) return 1;
    w.error_codes();
    w.system_errors();

    std::string text =
        "// The records the program sends the pages, as the program's field tables\n"
        "// write them. Written by tools/page_records.cpp; do not edit:\n"
        "// `cmake --build build --target page-records` writes it again.\n\n" +
        w.text();
    text.pop_back();  // one newline at the end
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "tsr-page-records: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
