/*
 * Installs and removes virtual audio drivers across the registry, the sound servers' start-up
 * files and the running server. add_and_install_driver reads the INF and the pair list, finds or
 * creates the device node, and passes all of it to update_device_driver. The instance id ties the
 * places together: node_key turns it into the registry key, and its last four digits name both
 * start-up files. Removal relies on the pair names stored in the node's key, so that key is
 * deleted last.
 */
#include "common/result.hpp"
#include "platform/driver_store.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/atomic_file.hpp"

namespace tsr::platform::audio {

namespace fs = std::filesystem;

namespace {

// Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes pass
// through unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string trim(std::string_view s) {
    const auto* ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// Strips one pair of quotes, and only when both ends have one. The size check keeps a lone quote
// from counting as both ends.
std::string unquote(std::string s) {
    s = trim(s);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// Returns at least one item, even for empty text, so callers may use front() unchecked. Empty
// items are kept: "a,,b" gives "a", "" and "b".
std::vector<std::string> split_commas(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto comma = s.find(',', start);
        out.push_back(trim(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

struct InfEntry {
    std::string key;    // as written; empty for a bare line
    std::string value;  // raw, quotes kept
};

// Sections by lower-case name, entries in file order.
struct InfText {
    std::map<std::string, std::vector<InfEntry>> sections;
    std::map<std::string, std::string> strings;  // [Strings], lower-case keys

    const std::vector<InfEntry>* section(std::string_view name) const {
        auto it = sections.find(lower(name));
        return it == sections.end() ? nullptr : &it->second;
    }
    // When a key is repeated in a section, the first entry wins.
    const InfEntry* entry(std::string_view sec, std::string_view key) const {
        const auto* s = section(sec);
        if (!s) return nullptr;
        for (const auto& e : *s)
            if (lower(e.key) == lower(key)) return &e;
        return nullptr;
    }
    // %token% replaced from [Strings], quotes removed.
    std::string expand(const std::string& raw) const {
        // Quotes are removed before tokens are replaced. With cable=Cable in [Strings], "%Cable%
        // 1" becomes Cable 1. A token without an entry stays as written, percent signs included,
        // and replaced text is not scanned again.
        std::string v = unquote(raw), out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto end = v[i] == '%' ? v.find('%', i + 1) : std::string::npos;
            if (end == std::string::npos) {
                out += v[i];
                continue;
            }
            auto it = strings.find(lower(v.substr(i + 1, end - i - 1)));
            out += it == strings.end() ? v.substr(i, end - i + 1) : it->second;
            // Moves to the closing percent sign; the loop's own increment then steps past it.
            i = end;
        }
        return out;
    }
};

// Driver descriptions and their driver files are a few KiB.
constexpr std::uint64_t kDriverTextMax = 1u << 20;

// Splits the text into sections without expanding tokens. Expansion has to wait until the whole
// file is read, because [Strings] may come after the sections that use it.
tsr::Result<InfText> parse_inf(const fs::path& path) {
    auto text = TSR_TRY(read_whole_file(path, kDriverTextMax));
    InfText inf;
    std::string current;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // ';' starts a comment outside quotes.
        bool quoted = false;
        // The quote state starts afresh on every line, so an unclosed quote affects no later line.
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '"') quoted = !quoted;
            if (line[i] == ';' && !quoted) {
                line.resize(i);
                break;
            }
        }
        std::string t = trim(line);
        if (t.empty()) continue;
        if (t.front() == '[') {
            auto close = t.find(']');
            if (close == std::string::npos) return std::unexpected("INF: unclosed section name: " + t);
            current = lower(trim(t.substr(1, close - 1)));
            // Creates the section even if no entry follows, so section() can tell an empty one
            // from a missing one. A repeated name adds to the earlier list.
            inf.sections[current];
            continue;
        }
        // Lines before the first section belong to nothing and are ignored.
        if (current.empty()) continue;
        InfEntry e;
        if (auto eq = t.find('='); eq != std::string::npos) {
            e.key = trim(t.substr(0, eq));
            e.value = trim(t.substr(eq + 1));
        } else {
            e.value = t;
        }
        // The map holds the last value of a repeated string key. The entry is also kept in the
        // section list, like any other.
        if (current == "strings" && !e.key.empty()) inf.strings[lower(e.key)] = unquote(e.value);
        inf.sections[current].push_back(std::move(e));
    }
    return inf;
}

std::optional<std::uint32_t> node_number(const std::string& name) {
    // Checking for exactly four digits first means stoul cannot throw, and the result lies between
    // 0 and 9999.
    if (name.size() != 4 || name.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(name));
}

// "ROOT\MEDIA\NNNN" to its key, refusing anything else.
std::optional<std::string> node_key(const std::string& instance_id) {
    constexpr std::string_view prefix = "ROOT\\MEDIA\\";
    if (!lower(instance_id).starts_with(lower(prefix))) return std::nullopt;
    // With exactly four digits after the prefix, the key is one node directly below MEDIA.
    // remove_device_node depends on this, since it deletes the whole tree at that key.
    if (!node_number(instance_id.substr(prefix.size()))) return std::nullopt;
    return std::string("SYSTEM\\CurrentControlSet\\Enum\\") + instance_id;
}

// Needs an id that node_key has accepted, since a text shorter than four characters would make the
// subtraction wrap. ROOT\MEDIA\0003 gives tessarin-media-0003.
std::string file_stem(const std::string& instance_id) {
    return "tessarin-media-" + instance_id.substr(instance_id.size() - 4);
}
fs::path pulse_dropin(const std::string& instance_id) {
    return sysconf_dir() / "pulse" / "default.pa.d" / (file_stem(instance_id) + ".pa");
}
fs::path pipewire_dropin(const std::string& instance_id) {
    return sysconf_dir() / "pipewire" / "pipewire-pulse.conf.d" / (file_stem(instance_id) + ".conf");
}

// Quotes a text for PipeWire's configuration. Module arguments may hold quotes of their own, which
// would end the string early if they were not escaped: a"b becomes "a\"b".
std::string spa_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::vector<std::string> node_names_of(const std::vector<VirtualPairKind>& pairs) {
    std::vector<std::string> names;
    for (auto k : pairs)
        for (auto& n : virtual_pair_node_names(k)) names.push_back(std::move(n));
    return names;
}

// fs::remove reports no error for a file that does not exist, so a removal can be repeated after
// it stopped halfway.
tsr::Result<void> remove_file_if_there(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) return std::unexpected(p.string() + ": " + ec.message());
    return {};
}

}  // namespace

fs::path sysconf_dir() {
    // An empty or relative value is ignored, and /etc is used.
    if (const char* v = std::getenv("TESSARIN_SYSCONFDIR"); v && *v == '/') return v;
    return "/etc";
}

tsr::Result<InfClass> read_inf_class(const fs::path& inf) {
    auto text = TSR_TRY(parse_inf(inf));
    const InfEntry* cls = text.entry("Version", "Class");
    const InfEntry* guid = text.entry("Version", "ClassGuid");
    // A ClassGuid that expands to nothing counts as missing. The class name is optional and is
    // left empty when absent.
    if (!guid || text.expand(guid->value).empty()) return std::unexpected(std::string("INF 没有声明 ClassGuid"));
    return InfClass{cls ? text.expand(cls->value) : std::string(), text.expand(guid->value)};
}

tsr::Result<InfDriver> read_inf_driver(const fs::path& inf) {
    auto text = TSR_TRY(parse_inf(inf));
    auto cls = TSR_TRY(read_inf_class(inf));
    InfDriver d;
    d.class_name = cls.name;
    d.class_guid = cls.guid;
    const auto* mfg = text.section("Manufacturer");
    if (!mfg || mfg->empty()) return std::unexpected(std::string("INF: no [Manufacturer] entry"));
    // The entry gives a base name and then optional suffixes. For "Models, NTx86, NTamd64" where
    // only [Models.NTamd64] exists, that section is chosen; when no suffixed section exists, plain
    // [Models] is used.
    auto model_parts = split_commas(unquote(mfg->front().value));
    std::string models = model_parts.front();
    for (std::size_t i = 1; i < model_parts.size(); ++i)
        if (text.section(models + "." + model_parts[i])) {
            models += "." + model_parts[i];
            break;
        }
    const auto* model = text.section(models);
    if (!model || model->empty()) return std::unexpected("INF: no model in [" + models + "]");
    // A model line has the form description = install section, hardware id. The key therefore
    // supplies the description, and install[0] leads to the files and the service.
    auto install = split_commas(model->front().value);
    if (install.size() < 2 || install[1].empty()) return std::unexpected(std::string("INF: the model names no hardware id"));
    d.description = text.expand(model->front().key);
    d.hardware_id = unquote(install[1]);
    // CopyFiles names another section, and the first entry there names the driver file. A bare
    // line works because parse_inf stores it as a value.
    const InfEntry* copy = text.entry(install[0], "CopyFiles");
    const auto* files = copy ? text.section(trim(copy->value)) : nullptr;
    if (!files || files->empty()) return std::unexpected("INF: [" + install[0] + "] copies no driver file");
    d.driver_file = inf.parent_path() / unquote(files->front().value);
    const InfEntry* service = text.entry(install[0] + ".Services", "AddService");
    if (!service) return std::unexpected("INF: [" + install[0] + ".Services] adds no service");
    // The first item is the service name; whatever follows it on the line is not used.
    d.service = unquote(split_commas(service->value).front());
    return d;
}

tsr::Result<std::vector<VirtualPairKind>> read_driver_pairs(const fs::path& driver_file) {
    auto text = TSR_TRY(read_whole_file(driver_file, kDriverTextMax));
    std::vector<VirtualPairKind> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::string name = trim(line);
        if (name.empty()) continue;
        auto kind = virtual_pair_kind(name);
        // One unknown name rejects the whole file, so a driver is not installed with part of its
        // pairs.
        if (!kind) return std::unexpected(driver_file.filename().string() + ": unknown device pair \"" + name + "\"");
        out.push_back(*kind);
    }
    if (out.empty()) return std::unexpected(driver_file.filename().string() + ": no device pair");
    return out;
}

RegistryResult<std::string> create_device_node(Registry& reg, const std::vector<std::string>& hardware_ids,
                                               const std::string& class_guid, const std::string& description) {
    std::set<std::uint32_t> taken;
    auto subs = reg.subkeys(RegistryRoot::LocalMachine, RegistryView::View64, kMediaEnumKey);
    // No enumeration key yet: no number is taken.
    if (!subs && subs.error().code == kErrorFileNotFound) subs = std::vector<std::string>{};
    TSR_CHECK(subs);
    // Subkeys whose names are not four digits take no number.
    for (const auto& s : *subs)
        if (auto n = node_number(s)) taken.insert(*n);
    // Finds the lowest gap: with 0000, 0001 and 0003 taken, n stops at 2. Numbers above 9999 are
    // refused because a node name has four digits.
    std::uint32_t n = 0;
    while (taken.count(n)) ++n;
    if (n > 9999) return std::unexpected(RegistryError{kErrorInvalidParameter, "no free device number"});
    char num[8];
    std::snprintf(num, sizeof num, "%04u", n);
    const std::string instance = std::string("ROOT\\MEDIA\\") + num;
    // Dereferencing is fine here: the id was just built from the prefix and four digits, which
    // node_key accepts.
    const std::string key = *node_key(instance);
    auto set = [&](const char* name, platform::RegistryValue v) {
        return reg.set_value(RegistryRoot::LocalMachine, RegistryView::View64, key, name, v);
    };
    TSR_TRY(set("HardwareID", {platform::RegistryType::MultiString, hardware_ids}));
    TSR_TRY(set("ClassGUID", platform::RegistryValue::string(class_guid)));
    TSR_TRY(set("DeviceDesc", platform::RegistryValue::string(description)));
    return instance;
}

RegistryResult<void> remove_device_node(Registry& reg, const std::string& instance_id) {
    auto key = node_key(instance_id);
    if (!key) return std::unexpected(RegistryError{kErrorInvalidParameter, "not a media device: " + instance_id});
    return reg.delete_tree(RegistryRoot::LocalMachine, RegistryView::View64, *key);
}

RegistryResult<DeviceNode> read_device_node(Registry& reg, const std::string& instance_id) {
    auto key = node_key(instance_id);
    if (!key) return std::unexpected(RegistryError{kErrorInvalidParameter, "not a media device: " + instance_id});
    DeviceNode node;
    node.instance_id = instance_id;
    // Gives an empty list for a value that cannot be read and treats a single string as a list of
    // one.
    auto list = [&](const char* name) -> std::vector<std::string> {
        auto v = reg.get_value(RegistryRoot::LocalMachine, RegistryView::View64, *key, name);
        if (!v) return {};
        if (v->type == platform::RegistryType::MultiString) return std::get<std::vector<std::string>>(v->data);
        if (auto t = v->text()) return {*t};
        return {};
    };
    // The names themselves are not used. Since the list helper hides errors, this call is what
    // lets a failure on the node's key reach the caller.
    TSR_TRY(reg.value_names(RegistryRoot::LocalMachine, RegistryView::View64, *key));
    node.hardware_ids = list("HardwareID");
    auto service = list("Service");
    if (!service.empty()) node.service = service.front();
    // Pair names this program does not know are skipped, so the node can still be read and
    // removed.
    for (const auto& p : list("TessarinPairs"))
        if (auto k = virtual_pair_kind(p)) node.pairs.push_back(*k);
    return node;
}

RegistryResult<std::vector<std::string>> find_device_nodes(Registry& reg, const std::string& hardware_id) {
    std::vector<std::string> out;
    auto subs = reg.subkeys(RegistryRoot::LocalMachine, RegistryView::View64, kMediaEnumKey);
    // Without the enumeration key there are no devices, which is an empty result and not an error.
    if (!subs && subs.error().code == kErrorFileNotFound) return out;
    TSR_CHECK(subs);
    for (const auto& s : *subs) {
        if (!node_number(s)) continue;
        auto node = read_device_node(reg, "ROOT\\MEDIA\\" + s);
        // A node that cannot be read is passed over, so it does not stop the search through the
        // others.
        if (!node) continue;
        if (std::any_of(node->hardware_ids.begin(), node->hardware_ids.end(),
                        [&](const std::string& id) { return lower(trim(id)) == lower(hardware_id); }))
            out.push_back(node->instance_id);
    }
    return out;
}

tsr::Result<DriverUpdate> update_device_driver(Registry& reg, const std::string& instance_id,
                                                              const InfDriver& driver,
                                                              const std::vector<VirtualPairKind>& pairs) {
    auto key = node_key(instance_id);
    if (!key) return std::unexpected("not a media device: " + instance_id);
    const PairProvider provider{driver.hardware_id, driver.service, instance_id};

    // The text of both files is built before anything is written. If the modules of one pair
    // cannot be determined, the registry, the files and the server stay as they were.
    std::string pa_lines = "# " + driver.description + " (" + instance_id + ")\n";
    std::string pw_lines = "# " + driver.description + " (" + instance_id + ")\npulse.cmd = [\n";
    std::vector<ModuleLoad> loads;
    for (auto kind : pairs) {
        auto modules = virtual_pair_modules(kind, provider);
        if (!modules) return std::unexpected(modules.error().text);
        for (auto& m : *modules) {
            pa_lines += "load-module " + m.module + " " + m.arguments + "\n";
            // The same load command in PipeWire's syntax, with module and arguments joined in one
            // quoted string. The nofail flag lets PipeWire carry on when the command fails.
            pw_lines += "    { cmd = \"load-module\" args = " + spa_string(m.module + " " + m.arguments) +
                        " flags = [ \"nofail\" ] }\n";
            loads.push_back(std::move(m));
        }
    }
    pw_lines += "]\n";

    // The node first: a reader that finds start-up lines finds their node.
    std::vector<std::string> pair_names;
    for (auto k : pairs) pair_names.emplace_back(virtual_pair_kind_name(k));
    for (auto [name, value] : {std::pair<const char*, platform::RegistryValue>{"Service", platform::RegistryValue::string(driver.service)},
                               {"TessarinPairs", platform::RegistryValue{platform::RegistryType::MultiString, pair_names}}})
        if (auto r = reg.set_value(RegistryRoot::LocalMachine, RegistryView::View64, *key, name, value); !r)
            return std::unexpected(r.error().message);
    if (auto w = replace_file_atomically(pulse_dropin(instance_id), pa_lines, "pa.tmp"); !w)
        return std::unexpected(w.error().text);
    if (auto w = replace_file_atomically(pipewire_dropin(instance_id), pw_lines, "conf.tmp"); !w)
        return std::unexpected(w.error().text);

    // Does two jobs: it clears nodes already loaded under these names, so a repeated install does
    // not load them twice, and it shows whether a server can be reached.
    auto conn_check = unload_nodes_named(node_names_of(pairs));
    if (!conn_check) {
        // No server to load into now; the lines load the pairs at its next start.
        if (conn_check.error().hr == kServiceNotRunning) return DriverUpdate{true};
        return std::unexpected(conn_check.error().text);
    }
    for (auto kind : pairs)
        if (auto p = create_virtual_pair(kind, provider); !p) return std::unexpected(p.error().text);
    return DriverUpdate{false};
}

tsr::Result<void> remove_device_driver(Registry& reg, const std::string& instance_id) {
    // Read before anything is deleted, because the node's key is the record of which pairs to
    // unload.
    auto node = read_device_node(reg, instance_id);
    if (!node) return std::unexpected(node.error().message);
    if (!node->pairs.empty()) {
        auto gone = unload_nodes_named(node_names_of(node->pairs));
        // With no server running there is nothing to unload, so removal goes on with the files and
        // the key. Other failures stop it while both are still in place.
        if (!gone && gone.error().hr != kServiceNotRunning) return std::unexpected(gone.error().text);
    }
    if (auto r = remove_file_if_there(pulse_dropin(instance_id)); !r) return r;
    if (auto r = remove_file_if_there(pipewire_dropin(instance_id)); !r) return r;
    // The key goes last. If an earlier step fails, the pair names are still there and the call can
    // be repeated.
    if (auto r = remove_device_node(reg, instance_id); !r) return std::unexpected(r.error().message);
    return {};
}

tsr::Result<DriverUpdate> add_and_install_driver(Registry& reg, const fs::path& inf) {
    auto driver = TSR_TRY(read_inf_driver(inf));
    // Both package files are read before the registry is touched, so a faulty package creates no
    // node.
    auto pairs = TSR_TRY(read_driver_pairs(driver.driver_file));
    auto nodes = find_device_nodes(reg, driver.hardware_id);
    if (!nodes) return std::unexpected(nodes.error().message);
    std::string instance;
    if (!nodes->empty()) {
        // If several nodes carry the hardware id, the first one found gets the driver and the rest
        // are left alone.
        instance = nodes->front();
    } else {
        auto created = create_device_node(reg, {driver.hardware_id}, driver.class_guid, driver.description);
        if (!created) return std::unexpected(created.error().message);
        instance = *created;
    }
    // A node created above stays if this step fails; the next attempt finds it by its hardware id
    // and uses it again.
    return update_device_driver(reg, instance, driver, pairs);
}

}  // namespace tsr::platform::audio
