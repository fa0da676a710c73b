// The endpoint layer on PulseAudio. Render endpoints are sinks, capture
// endpoints the sources that are not monitors. What PulseAudio does not keep
// (hidden endpoints, the communications defaults, the listen target of an
// endpoint that is not listening) lives in the layer's store file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fd.hpp"
#include "platform/known_folders.hpp"
#include "platform/pulse_linux.hpp"

namespace tsr::platform::audio {

namespace {

using pulse::NodeInfo;

// Ids follow the Windows form, a flow prefix and then the server's node name: sink hdmi is
// {0.0.0.00000000}.hdmi and source mic is {0.0.1.00000000}.mic. The prefixes also tell endpoint
// ids from adapter ids in device_by_id. Full ids are kept in the store file, so changing a prefix
// orphans the hidden list and the saved defaults and targets.
constexpr std::string_view kRenderPrefix = "{0.0.0.00000000}.";
constexpr std::string_view kCapturePrefix = "{0.0.1.00000000}.";
constexpr std::string_view kLoopbackSourceKey = "tessarin.listen_source";
constexpr std::string_view kLoopbackTargetKey = "tessarin.listen_target";

Error not_found() { return pulse::error_of(PA_ERR_NOENTITY); }

std::string endpoint_id(Flow flow, std::string_view name) {
    return std::string(flow == Flow::Render ? kRenderPrefix : kCapturePrefix) + std::string(name);
}

// The flow and server name an id stands for.
std::optional<std::pair<Flow, std::string>> parse_endpoint_id(std::string_view id) {
    // The inverse of endpoint_id. The match is case-sensitive and the name is not checked against
    // the server; a bare prefix gives an empty name.
    if (id.starts_with(kRenderPrefix)) return std::pair{Flow::Render, std::string(id.substr(kRenderPrefix.size()))};
    if (id.starts_with(kCapturePrefix)) return std::pair{Flow::Capture, std::string(id.substr(kCapturePrefix.size()))};
    return std::nullopt;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string> prop(const NodeInfo& n, std::string_view key) {
    auto it = n.props.find(std::string(key));
    if (it == n.props.end()) return std::nullopt;
    return it->second;
}

// Tells whether the layer described this device. The listen keys are left out because they mark
// loopback streams and say nothing about the hardware.
bool has_layer_keys(const NodeInfo& n) {
    return std::any_of(n.props.begin(), n.props.end(), [](const auto& kv) {
        return kv.first.starts_with("tessarin.") && !kv.first.starts_with("tessarin.listen_");
    });
}

// Splits on semicolons and drops empty pieces: a;;b; gives a and b, and an empty text gives an
// empty list. After the trailing semicolon start equals the length, which substr still accepts.
std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(';', start);
        std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty()) out.emplace_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// ---- the layer's store ------------------------------------------------------

struct StoreData {
    std::vector<std::string> hidden;
    std::map<std::string, std::string> communications;  // "render"/"capture" → id
    std::map<std::string, std::string> listen_targets;  // capture id → target id
};

std::filesystem::path store_path() {
    auto base = known_folder(KnownFolder::ProgramData);
    return (base ? *base : std::filesystem::path("/var/lib")) / "tessarin" / "audio-endpoints.json";
}

// The store file under an exclusive lock for one read or read-and-write.
class StoreLock {
  public:
    StoreLock() {
        auto path = store_path();
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        // The lock sits on a sibling file because update_store replaces the store file itself, and
        // a lock on a replaced file would not hold off a process that opens the new one. O_CLOEXEC
        // keeps a child program from inheriting the descriptor and with it the lock.
        fd_.reset(::open((path.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        // Blocks until the holder lets go. The lock belongs to the open file, so a second
        // StoreLock in the same process waits as well, even on the same thread; never nest two.
        if (fd_) ::flock(fd_.get(), LOCK_EX);
    }

  private:
    UniqueFd fd_;
};

// The caller must hold a StoreLock. No file yet is an empty store, and a missing member stays
// empty, but an unreadable or malformed file is an error. That matters to update_store, which
// would otherwise write an empty store over the old contents.
Result<StoreData> read_store_unlocked() {
    auto path = store_path();
    StoreData d;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return d;
    // A few ids and names per endpoint.
    constexpr std::uint64_t kStoreMax = 4u << 20;
    auto text = read_whole_file(path, kStoreMax);
    if (!text) return std::unexpected(make_error(kFail, "audio endpoint store: " + text.error()));
    auto parsed = parse_strict(*text);
    if (!parsed || !parsed->is_object())
        return std::unexpected(make_error(kFail, "audio endpoint store " + path.string() + " is not a JSON object"));
    const json& j = *parsed;
    try {
        if (j.contains("hidden")) d.hidden = j.at("hidden").get<std::vector<std::string>>();
        if (j.contains("communications")) d.communications = j.at("communications").get<std::map<std::string, std::string>>();
        if (j.contains("listen_targets")) d.listen_targets = j.at("listen_targets").get<std::map<std::string, std::string>>();
    } catch (const std::exception& e) {
        return std::unexpected(make_error(kFail, "audio endpoint store " + path.string() + ": " + e.what()));
    }
    return d;
}

Result<StoreData> read_store() {
    StoreLock lock;
    return read_store_unlocked();
}

template <class F>
Result<void> update_store(F change) {
    // One lock spans the read, the change and the write, to hold off another process's change in
    // between. The unlocked reader is needed here, as read_store would wait forever for the lock
    // already held. For the same reason change must not call the store functions.
    StoreLock lock;
    auto d = TSR_TRY(read_store_unlocked());
    change(d);
    json j = {{"hidden", d.hidden}, {"communications", d.communications}, {"listen_targets", d.listen_targets}};
    auto written = replace_file_atomically(store_path(), j.dump(2) + "\n");
    if (!written) return std::unexpected(make_error(kAccessDenied, "audio endpoint store: " + written.error().text));
    return {};
}

// ---- one connection's view --------------------------------------------------

struct Backend {
    std::unique_ptr<pulse::Connection> conn;

    Result<std::vector<NodeInfo>> nodes(Flow flow) {
        if (flow == Flow::Render) return conn->sinks();
        auto all = conn->sources();
        if (!all) return all;
        // A monitor source carries what a sink plays, not a recording device, so it is dropped and
        // can be neither listed nor found by name.
        std::vector<NodeInfo> out;
        for (auto& n : *all)
            if (!n.is_monitor) out.push_back(std::move(n));
        return out;
    }

    Result<NodeInfo> node(Flow flow, std::string_view name) {
        auto all = TSR_TRY(nodes(flow));
        for (auto& n : all)
            if (n.name == name) return std::move(n);
        return std::unexpected(not_found());
    }

    Result<std::vector<NodeInfo>> all_nodes() {
        auto r = nodes(Flow::Render);
        if (!r) return r;
        auto c = nodes(Flow::Capture);
        if (!c) return c;
        r->insert(r->end(), std::make_move_iterator(c->begin()), std::make_move_iterator(c->end()));
        return r;
    }

    // Hidden is tested first: a hidden sink whose port is unavailable reports 2 (disabled), not 8
    // (unplugged), and goes back to 8 once it is shown. Ids are compared as whole strings, prefix
    // included.
    static std::uint32_t state_of(const NodeInfo& n, Flow flow, const StoreData& store) {
        std::string id = endpoint_id(flow, n.name);
        if (std::find(store.hidden.begin(), store.hidden.end(), id) != store.hidden.end()) return kStateDisabled;
        if (n.port_unavailable) return kStateUnplugged;
        return kStateActive;
    }

    // The loopback that listens to `source`, if any.
    Result<std::optional<pulse::SinkInputInfo>> listener(std::string_view source) {
        // The layer's source key marks its own loopbacks, so streams without it are ignored. The
        // first match is returned even if several exist; commit unloads them all.
        auto inputs = TSR_TRY(conn->sink_inputs());
        for (auto& si : inputs)
            if (auto v = si.props.find(std::string(kLoopbackSourceKey)); v != si.props.end() && v->second == source)
                return std::optional(std::move(si));
        return std::optional<pulse::SinkInputInfo>();
    }
};

struct ListenState {
    bool enabled = false;
    std::string target;
};

// Properties of one node. The descriptive ones come from the NodeInfo copied when the store was
// opened, while the listen pair is looked up on each get. Writes are staged by set and take effect
// together at commit, so switching on with a new target reloads the loopback once.
class PulseStore final : public PropertyStore {
  public:
    PulseStore(std::shared_ptr<Backend> b, Flow flow, NodeInfo node, bool write)
        : b_(std::move(b)), flow_(flow), node_(std::move(node)), write_(write) {}

    Result<PropVariant> get(const PropertyKey& key) override {
        if (key == keys::kListenEnabled || key == keys::kListenTarget) {
            if (flow_ != Flow::Capture) return PropVariant::empty();
            auto live = TSR_TRY(listen_state());
            if (key == keys::kListenEnabled) return PropVariant::of_bool(live.enabled);
            return live.target.empty() ? PropVariant::empty() : PropVariant::of_bstr(live.target);
        }
        auto text = [&](std::optional<std::string> v) -> Result<PropVariant> {
            if (!v) return std::unexpected(not_found());
            return PropVariant::of_lpwstr(std::move(*v));
        };
        if (key == keys::kFriendlyName) return text(prop(node_, "device.description"));
        if (key == keys::kDeviceDesc) {
            auto v = prop(node_, "tessarin.device_desc");
            return text(v ? v : std::optional(node_.name));
        }
        if (key == keys::kJackSubType) return text(prop(node_, "tessarin.jack_subtype"));
        if (key == keys::kMatchingDeviceId) {
            // A device our layer did not describe is hardware.
            if (!has_layer_keys(node_)) return PropVariant::of_lpwstr("PA\\" + node_.name);
            return text(prop(node_, "tessarin.matching_device_id"));
        }
        if (key == keys::kParent) return text(prop(node_, "tessarin.parent"));
        return std::unexpected(not_found());
    }

    Result<void> set(const PropertyKey& key, const PropVariant& value) override {
        if (!write_) return std::unexpected(make_error(kAccessDenied, "Access is denied."));
        if (flow_ != Flow::Capture || !(key == keys::kListenEnabled || key == keys::kListenTarget))
            return std::unexpected(make_error(kAccessDenied, "the property cannot be written"));
        if (key == keys::kListenEnabled) {
            // Converted here so that a value that does not convert fails at set, before commit
            // touches the loopback. Setting a key again replaces its staged value.
            auto on = TSR_TRY(prop_variant_to_bool(value));
            staged_enabled_ = on;
        } else {
            auto t = TSR_TRY(prop_variant_to_text(value));
            staged_target_ = t;
        }
        return {};
    }

    // Reloads the loopback as the staged values say.
    Result<void> commit() override {
        if (!write_) return std::unexpected(make_error(kAccessDenied, "Access is denied."));
        // Without staged values the running loopback is left alone, so an idle commit causes no
        // gap in the sound.
        if (!staged_enabled_ && !staged_target_) return {};
        // Start from the current setting and lay the staged values over it, so setting only one
        // keeps the other: with listening off and target hdmi saved, staging only the switch loads
        // a loopback to hdmi.
        auto live = TSR_TRY(listen_state());
        ListenState want = live;
        if (staged_enabled_) want.enabled = *staged_enabled_;
        if (staged_target_) want.target = *staged_target_;
        // Cleared ahead of the steps that can fail, so after an error the caller must set the
        // values again before a new commit.
        staged_enabled_.reset();
        staged_target_.reset();

        std::string sink;
        // The target is resolved only when it is about to be used. With listening off it is saved
        // as given; with listening on, an unknown or capture target fails here, while the old
        // loopback is still running.
        if (want.enabled && !want.target.empty()) {
            auto parsed = parse_endpoint_id(want.target);
            if (!parsed || parsed->first != Flow::Render) return std::unexpected(not_found());
            auto n = TSR_TRY(b_->node(Flow::Render, parsed->second));
            // Only names the server reported go into the module's arguments.
            sink = n.name;
            want.target = endpoint_id(Flow::Render, sink);
        }
        std::string args;
        if (want.enabled) {
            auto props = TSR_TRY(pulse::proplist_text({{std::string(kLoopbackSourceKey), node_.name},
                                                       {std::string(kLoopbackTargetKey), want.target}}));
            // For source mic and sink hdmi this reads source=mic sink=hdmi, followed by the two
            // layer keys as stream properties. With no target the sink argument is left out and
            // the choice of sink is the server's.
            args = "source=" + node_.name + (sink.empty() ? "" : " sink=" + sink) + " sink_input_properties='" + props + "'";
        }
        // Drop every loopback of this source, then load the wanted one.
        auto inputs = TSR_TRY(b_->conn->sink_inputs());
        for (const auto& si : inputs) {
            auto v = si.props.find(std::string(kLoopbackSourceKey));
            if (v == si.props.end() || v->second != node_.name || si.owner_module == PA_INVALID_INDEX) continue;
            auto gone = b_->conn->unload_module(si.owner_module);
            if (!gone) return gone;
        }
        std::string id = endpoint_id(flow_, node_.name);
        // The target has one home at a time. While listening it is on the loopback's properties
        // and the saved entry is erased; when off there is no stream to carry it, so it goes in
        // the store file, where listen_state finds it.
        auto kept = update_store([&](StoreData& d) {
            if (want.enabled || want.target.empty())
                d.listen_targets.erase(id);
            else
                d.listen_targets[id] = want.target;
        });
        if (!kept) return kept;
        if (want.enabled) {
            // Loaded last: the old loopbacks must be gone first or the source would be heard
            // twice.
            TSR_TRY(b_->conn->load_module("module-loopback", args));
        }
        return {};
    }

  private:
    Result<ListenState> listen_state() {
        // A live loopback outranks the store file: its presence alone means listening is on, and a
        // missing target key reads as no target.
        auto si = TSR_TRY(b_->listener(node_.name));
        if (si) {
            auto t = si->props.find(std::string(kLoopbackTargetKey));
            return ListenState{true, t == si->props.end() ? std::string() : t->second};
        }
        auto store = TSR_TRY(read_store());
        auto it = store.listen_targets.find(endpoint_id(flow_, node_.name));
        return ListenState{false, it == store.listen_targets.end() ? std::string() : it->second};
    }

    std::shared_ptr<Backend> b_;
    Flow flow_;
    NodeInfo node_;
    bool write_;
    std::optional<bool> staged_enabled_;
    std::optional<std::string> staged_target_;
};

// The adapter behind our layer's endpoints: the filter a topology connects
// to, whose only property is the adapter's instance id.
class AdapterStore final : public PropertyStore {
  public:
    explicit AdapterStore(std::optional<std::string> instance) : instance_(std::move(instance)) {}
    Result<PropVariant> get(const PropertyKey& key) override {
        if (key == keys::kInstanceId && instance_) return PropVariant::of_lpwstr(*instance_);
        return std::unexpected(not_found());
    }
    Result<void> set(const PropertyKey&, const PropVariant&) override {
        return std::unexpected(make_error(kAccessDenied, "Access is denied."));
    }
    Result<void> commit() override { return std::unexpected(make_error(kAccessDenied, "Access is denied.")); }

  private:
    std::optional<std::string> instance_;
};

// Holds only the flow and name, and looks the node up again in each call but id, so a device that
// has gone gives a not-found error while its id can still be read.
class PulseEndpoint final : public Endpoint {
  public:
    PulseEndpoint(std::shared_ptr<Backend> b, Flow flow, std::string name) : b_(std::move(b)), flow_(flow), name_(std::move(name)) {}

    Result<std::optional<std::string>> id() override { return std::optional(endpoint_id(flow_, name_)); }

    Result<std::uint32_t> state() override {
        auto n = TSR_TRY(b_->node(flow_, name_));
        auto store = TSR_TRY(read_store());
        return Backend::state_of(n, flow_, store);
    }

    Result<std::unique_ptr<PropertyStore>> open_property_store(bool write) override {
        auto n = TSR_TRY(b_->node(flow_, name_));
        return std::unique_ptr<PropertyStore>(std::make_unique<PulseStore>(b_, flow_, std::move(n), write));
    }

    tsr::Result<std::optional<std::u16string>, TopologyFailure> connected_device_id() override {
        auto n = b_->node(flow_, name_);
        if (!n) return std::unexpected(TopologyFailure{TopologyStep::Activate, n.error()});
        auto id = prop(*n, "tessarin.connected_device_id");
        // A node without the key fails at the Activate step, as if it had no topology, not with a
        // null id.
        if (!id) return std::unexpected(TopologyFailure{TopologyStep::Activate, not_found()});
        return std::optional(utf8_to_utf16(*id));
    }

  private:
    std::shared_ptr<Backend> b_;
    Flow flow_;
    std::string name_;
};

// Built by device_by_id from a node's properties and independent of the connection afterwards: its
// id and instance are copies, and the state is a constant. Its own topology fails, so a walk from
// an endpoint ends after one hop.
class AdapterDevice final : public Endpoint {
  public:
    AdapterDevice(std::string id, std::optional<std::string> instance) : id_(std::move(id)), instance_(std::move(instance)) {}
    Result<std::optional<std::string>> id() override { return std::optional(id_); }
    Result<std::uint32_t> state() override { return kStateActive; }
    Result<std::unique_ptr<PropertyStore>> open_property_store(bool) override {
        return std::unique_ptr<PropertyStore>(std::make_unique<AdapterStore>(instance_));
    }
    tsr::Result<std::optional<std::u16string>, TopologyFailure> connected_device_id() override {
        return std::unexpected(TopologyFailure{TopologyStep::Activate, not_found()});
    }

  private:
    std::string id_;
    std::optional<std::string> instance_;
};

class PulsePolicy final : public PolicyConfig {
  public:
    explicit PulsePolicy(std::shared_ptr<Backend> b) : b_(std::move(b)) {}

    Result<void> set_default_endpoint(std::string_view id, Role role) override {
        auto parsed = parse_endpoint_id(id);
        if (!parsed) return std::unexpected(not_found());
        TSR_TRY(b_->node(parsed->first, parsed->second));
        // The server keeps one default per flow, so Console and Multimedia share it and setting
        // either changes both. Communications has no counterpart there and goes in the store file.
        if (role == Role::Communications)
            return update_store([&](StoreData& d) { d.communications[flow_key(parsed->first)] = std::string(id); });
        return parsed->first == Flow::Render ? b_->conn->set_default_sink(parsed->second)
                                             : b_->conn->set_default_source(parsed->second);
    }

    Result<void> set_endpoint_visibility(std::string_view id, bool visible) override {
        auto parsed = parse_endpoint_id(id);
        if (!parsed) return std::unexpected(not_found());
        TSR_TRY(b_->node(parsed->first, parsed->second));
        return update_store([&](StoreData& d) {
            // Erasing before adding keeps the id in the list at most once, however often an
            // endpoint is hidden. Showing an endpoint that was not hidden leaves the list as it
            // was.
            std::erase(d.hidden, std::string(id));
            if (!visible) d.hidden.emplace_back(id);
        });
    }

    static std::string flow_key(Flow f) { return f == Flow::Render ? "render" : "capture"; }

  private:
    std::shared_ptr<Backend> b_;
};

DeviceFormat format_of(const pa_sample_spec& sample) {
    DeviceFormat f;
    f.rate = sample.rate;
    f.channels = sample.channels;
    // The server converts anything else to what we ask for.
    f.sample = sample.format == PA_SAMPLE_S16LE ? SampleFormat::I16 : SampleFormat::F32;
    return f;
}

Device device_of(const NodeInfo& n, Flow flow) {
    Device d;
    d.flow = flow;
    std::string id = endpoint_id(flow, n.name);
    d.id = id;
    d.handle = {flow, n.name, id};
    d.default_format = format_of(n.sample);
    auto desc = prop(n, "device.description");
    // The name falls from the description to the layer's own text and at last to the node name, so
    // it always holds a value. An empty description counts as missing here, unlike in
    // PulseStore::get, which returns it.
    if (desc && !desc->empty()) {
        d.name = *desc;
    } else {
        auto alt = prop(n, "tessarin.device_desc");
        d.name = alt ? *alt : n.name;
    }
    return d;
}

// Shares its Backend with the endpoints, stores and policy objects it makes, so they use one
// connection, which lasts until the last of them is gone.
class PulseSession final : public Session {
  public:
    explicit PulseSession(std::shared_ptr<Backend> b) : b_(std::move(b)) {}

    Result<std::vector<EndpointPtr>> enum_endpoints(Flow flow, std::uint32_t mask) override {
        auto all = TSR_TRY(b_->nodes(flow));
        auto store = TSR_TRY(read_store());
        std::sort(all.begin(), all.end(), [](const NodeInfo& a, const NodeInfo& b) { return a.index < b.index; });
        std::vector<EndpointPtr> out;
        // The store is read once for the whole list. Mask 9 takes active (1) and unplugged (8)
        // nodes and leaves out hidden ones (2).
        for (const auto& n : all)
            if (Backend::state_of(n, flow, store) & mask) out.push_back(std::make_unique<PulseEndpoint>(b_, flow, n.name));
        return out;
    }

    Result<EndpointPtr> default_endpoint(Flow flow, Role role) override {
        auto name = TSR_TRY(default_name(flow, role));
        return EndpointPtr(std::make_unique<PulseEndpoint>(b_, flow, name));
    }

    Result<EndpointPtr> device_by_id(std::string_view id) override {
        // Ids with a flow prefix are endpoints. Others are taken as adapter ids and matched
        // exactly against the layer's key on all nodes; several endpoints may name one adapter,
        // and the first, sinks before sources, supplies the instance id.
        if (auto parsed = parse_endpoint_id(id)) {
            TSR_TRY(b_->node(parsed->first, parsed->second));
            return EndpointPtr(std::make_unique<PulseEndpoint>(b_, parsed->first, parsed->second));
        }
        auto all = TSR_TRY(b_->all_nodes());
        for (const auto& n : all)
            if (prop(n, "tessarin.connected_device_id") == std::string(id))
                return EndpointPtr(std::make_unique<AdapterDevice>(std::string(id), prop(n, "tessarin.adapter_instance_id")));
        return std::unexpected(not_found());
    }

    Result<std::unique_ptr<PolicyConfig>> create_policy_config() override {
        return std::unique_ptr<PolicyConfig>(std::make_unique<PulsePolicy>(b_));
    }

    std::uint32_t open_enum_key(std::string_view instance_id) override {
        // Node properties play the registry: a key exists when some endpoint names that instance
        // as its parent. The compare ignores ASCII case, as Windows does for key names.
        return find_by(std::string("tessarin.parent"), instance_id) ? 0 : kErrorFileNotFound;
    }

    tsr::Result<RegistryValue, std::uint32_t> enum_key_value(std::string_view instance_id,
                                                               std::string_view value_name) override {
        auto n = find_by("tessarin.parent", instance_id);
        if (!n) return std::unexpected(kErrorFileNotFound);
        if (value_name == "Service") {
            auto v = prop(*n, "tessarin.parent.service");
            if (!v) return std::unexpected(kErrorFileNotFound);
            return RegistryValue{kRegSz, wide_string_bytes(*v)};
        }
        if (value_name == "HardwareID") {
            auto v = prop(*n, "tessarin.parent.hardware_ids");
            if (!v) return std::unexpected(kErrorFileNotFound);
            return RegistryValue{kRegMultiSz, wide_list_bytes(split_list(*v))};
        }
        return std::unexpected(kErrorFileNotFound);
    }

    DevnodeLocate locate_devnode(std::string_view instance_id) override {
        if (!find_by("tessarin.adapter_instance_id", instance_id)) return {kCrNoSuchDevnode, ""};
        return {kCrSuccess, std::string(instance_id)};
    }

    DevpropRead devnode_property(std::string_view node, const PropertyKey& key, std::uint32_t buffer_size) override {
        auto n = find_by("tessarin.adapter_instance_id", node);
        if (!n) return {kCrNoSuchDevnode, 0, 0, {}};
        std::uint32_t type = 0;
        std::vector<std::uint8_t> bytes;
        if (key == keys::kDevnodeService) {
            auto v = prop(*n, "tessarin.adapter_service");
            if (!v) return {kCrNoSuchValue, 0, 0, {}};
            type = kDevpropTypeString;
            bytes = wide_string_bytes(*v);
        } else if (key == keys::kDevnodeHardwareIds) {
            auto v = prop(*n, "tessarin.adapter_hardware_ids");
            if (!v) return {kCrNoSuchValue, 0, 0, {}};
            type = kDevpropTypeStringList;
            bytes = wide_list_bytes(split_list(*v));
        } else {
            return {kCrNoSuchValue, 0, 0, {}};
        }
        // Taken before the bytes are moved out. A three-letter service is four units with its NUL,
        // so size is 8: a buffer of 0 gives kCrBufferSmall with 8, and a second call with 8 gets
        // the bytes. The terminator means size is never 0, so the zero-byte query cannot succeed
        // by itself.
        auto size = static_cast<std::uint32_t>(bytes.size());
        if (buffer_size < size) return {kCrBufferSmall, type, size, {}};
        return {kCrSuccess, type, size, std::move(bytes)};
    }

    Result<std::vector<Device>> devices() override {
        auto store = TSR_TRY(read_store());
        std::vector<Device> out;
        for (Flow flow : {Flow::Render, Flow::Capture}) {
            auto all = TSR_TRY(b_->nodes(flow));
            std::sort(all.begin(), all.end(), [](const NodeInfo& a, const NodeInfo& b) { return a.index < b.index; });
            for (const auto& n : all)
                if (Backend::state_of(n, flow, store) == kStateActive) out.push_back(device_of(n, flow));
        }
        return out;
    }

    Result<std::optional<Device>> default_output_device() override {
        auto name = default_name(Flow::Render, Role::Console);
        // Only the not-found code becomes nullopt here; other errors are left to the check below.
        if (!name && name.error().hr == kElementNotFound) return std::optional<Device>();
        TSR_CHECK(name);
        auto n = b_->node(Flow::Render, *name);
        if (!n) return std::optional<Device>();
        return std::optional(device_of(*n, Flow::Render));
    }

  private:
    Result<std::string> default_name(Flow flow, Role role) {
        if (role == Role::Communications) {
            auto store = TSR_TRY(read_store());
            auto it = store.communications.find(PulsePolicy::flow_key(flow));
            if (it != store.communications.end()) {
                auto parsed = parse_endpoint_id(it->second);
                // A saved choice counts only while its node exists and has the right flow.
                // Otherwise the server's default stands in, and the saved id is kept, so the
                // choice returns with the device.
                if (parsed && parsed->first == flow && b_->node(flow, parsed->second)) return parsed->second;
            }
        }
        auto d = TSR_TRY(b_->conn->defaults());
        std::string name = flow == Flow::Render ? d.sink : d.source;
        // A monitor as the default source is no capture endpoint.
        if (name.empty() || !b_->node(flow, name)) return std::unexpected(not_found());
        return name;
    }

    // The first match wins, sinks before sources. A failed listing gives nullopt too, so callers
    // report it with their not-found codes.
    std::optional<NodeInfo> find_by(const std::string& key, std::string_view value) {
        auto all = b_->all_nodes();
        if (!all) return std::nullopt;
        for (auto& n : *all)
            if (auto v = prop(n, key); v && ascii_iequal(*v, value)) return std::move(n);
        return std::nullopt;
    }

    std::shared_ptr<Backend> b_;
};

class PulseHost final : public Host {
  public:
    Result<std::unique_ptr<Session>> open() override {
        auto conn = TSR_TRY(pulse::Connection::open());
        auto b = std::make_shared<Backend>();
        b->conn = std::move(conn);
        return std::unique_ptr<Session>(std::make_unique<PulseSession>(std::move(b)));
    }
};

}  // namespace

Host& system_host() {
    // Built on first use, with thread-safe initialization, and kept to the end of the process;
    // each open makes its own connection.
    static PulseHost host;
    return host;
}

}  // namespace tsr::platform::audio
