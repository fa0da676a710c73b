// A registry key's "values.json" as the folder registry reads it: any content
// gives values or an error, a value read writes and reads back the same, and
// writing one value keeps every other value of the key.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fuzz_check.hpp"
#include "common/text_case.hpp"
#include "platform/registry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tsr::platform;

struct Roots {
    fs::path root;
    std::unique_ptr<Registry> registry;
    fs::path key_dir;
    Roots() {
        std::string tmpl = (fs::temp_directory_path() / "tsr-registry-fuzz-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        registry = make_folder_registry(root / "m", root / "u", std::nullopt);
        (void)registry->set_value(RegistryRoot::CurrentUser, RegistryView::View64, "Fuzz", "x", RegistryValue::dword(1));
        for (const auto& e : fs::recursive_directory_iterator(root / "u"))
            if (e.path().filename() == "values.json") key_dir = e.path().parent_path();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tsr::fuzz::check;
    static Roots roots;
    check(!roots.key_dir.empty(), "the fuzzed key exists");
    std::ofstream(roots.key_dir / "values.json", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    Registry& reg = *roots.registry;
    constexpr auto kUser = RegistryRoot::CurrentUser;
    constexpr auto kView = RegistryView::View64;

    auto names = reg.value_names(kUser, kView, "Fuzz");
    if (!names) return 0;
    std::map<std::string, RegistryValue> before;
    for (const auto& name : *names) {
        auto value = reg.get_value(kUser, kView, "Fuzz", name);
        if (!value) continue;
        before.emplace(name, *value);
        (void)reg.delete_tree(kUser, kView, "Copy");
        auto copied = reg.set_value(kUser, kView, "Copy", name, *value);
        check(copied.has_value(), "a value read can be written", name);
        auto back = reg.get_value(kUser, kView, "Copy", name);
        check(back && *back == *value, "a value writes and reads back the same", name);
    }
    if (reg.set_value(kUser, kView, "Fuzz", "added by the fuzzer", RegistryValue::string("x"))) {
        for (const auto& [name, value] : before) {
            if (tsr::unicode_lower(name) == "added by the fuzzer") continue;
            auto kept = reg.get_value(kUser, kView, "Fuzz", name);
            check(kept && *kept == value, "writing one value keeps the others", name);
        }
    }
    return 0;
}
