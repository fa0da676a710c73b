/*
 * Answers the endpoint interfaces from tables that a test fills in, so no audio system is needed.
 * FakeAudio::open hands out a session, which makes devices, property stores and a policy object;
 * they all keep a reference to the one FakeAudio, which must outlive them. Devices and stores hold
 * only an endpoint id and look it up again in later calls, so a change made by the test or through
 * another object shows at once. The interface methods that use the tables hold the mutex while
 * they do, and a write to a store reaches the table only at commit.
 */
#include "common/result.hpp"
#include "platform/audio_endpoints_fake.hpp"

namespace tsr::platform::audio {

namespace {

Error not_found() { return make_error(kElementNotFound, "Element not found."); }

std::string role_name(Role r) {
    switch (r) {
        case Role::Console: return "console";
        case Role::Multimedia: return "multimedia";
        case Role::Communications: return "communications";
    }
    return "?";
}

// Keeps the id rather than a pointer, since adding to the endpoints vector can move its elements.
// An endpoint removed after opening gives the not-found error from get and commit.
class FakeStore final : public PropertyStore {
  public:
    FakeStore(FakeAudio& fake, std::string id, bool write) : fake_(fake), id_(std::move(id)), write_(write) {}

    Result<PropVariant> get(const PropertyKey& key) override {
        std::lock_guard lock(fake_.mu);
        FakeEndpoint* e = fake_.find(id_);
        if (!e) return std::unexpected(not_found());
        // Three answers are possible: a scripted value, a scripted error stored under the key, or,
        // for a key with no entry, a successful Empty.
        for (const auto& [k, v] : e->props)
            if (k == key) return v;
        return PropVariant::empty();
    }

    Result<void> set(const PropertyKey& key, const PropVariant& value) override {
        if (!write_) return std::unexpected(make_error(kAccessDenied, "Access is denied."));
        std::lock_guard lock(fake_.mu);
        // Keys other than kListenEnabled are logged as a target. For id mic, enabling gives
        // "listen mic switch on" and a text value spk gives "listen mic target spk". The entry is
        // written when the value is staged, so it stays even if no commit follows.
        std::string what = key == keys::kListenEnabled ? std::string(value.boolean ? "switch on" : "switch off")
                           : value.vt == VarType::Empty ? std::string("target empty")
                                                        : "target " + value.text;
        fake_.log.push_back("listen " + id_ + " " + what);
        staged_.emplace_back(key, value);
        return {};
    }

    Result<void> commit() override {
        std::lock_guard lock(fake_.mu);
        FakeEndpoint* e = fake_.find(id_);
        if (!e) return std::unexpected(not_found());
        fake_.log.push_back("commit " + id_);
        // A scripted failure leaves the staged values in place, so a later commit can still apply
        // them once the error is cleared.
        if (e->commit_error) return std::unexpected(*e->commit_error);
        if (!e->drops_listen_writes) {
            // Values are applied in the order they were set, so the last one wins when a key was
            // staged twice.
            for (auto& [key, value] : staged_) {
                bool replaced = false;
                for (auto& [k, v] : e->props)
                    if (k == key) {
                        v = value;
                        replaced = true;
                    }
                if (!replaced) e->props.emplace_back(key, value);
            }
        }
        staged_.clear();
        return {};
    }

  private:
    FakeAudio& fake_;
    std::string id_;
    bool write_;
    std::vector<std::pair<PropertyKey, PropVariant>> staged_;
};

class FakeDevice final : public Endpoint {
  public:
    FakeDevice(FakeAudio& fake, std::string id) : fake_(fake), id_(std::move(id)) {}

    Result<std::optional<std::string>> id() override {
        std::lock_guard lock(fake_.mu);
        FakeEndpoint* e = fake_.find(id_);
        if (e && e->null_id) return std::optional<std::string>();
        return std::optional<std::string>(id_);
    }
    Result<std::uint32_t> state() override {
        std::lock_guard lock(fake_.mu);
        FakeEndpoint* e = fake_.find(id_);
        if (!e) return std::unexpected(not_found());
        if (e->state_error) return std::unexpected(*e->state_error);
        return e->state;
    }
    Result<std::unique_ptr<PropertyStore>> open_property_store(bool write) override {
        std::lock_guard lock(fake_.mu);
        FakeEndpoint* e = fake_.find(id_);
        if (!e) return std::unexpected(not_found());
        if (e->store_error) return std::unexpected(*e->store_error);
        return std::make_unique<FakeStore>(fake_, id_, write);
    }
    tsr::Result<std::optional<std::u16string>, TopologyFailure> connected_device_id() override {
        std::lock_guard lock(fake_.mu);
        FakeEndpoint* e = fake_.find(id_);
        if (!e) return std::unexpected(TopologyFailure{TopologyStep::Activate, not_found()});
        return e->topology;
    }

  private:
    FakeAudio& fake_;
    std::string id_;
};

class FakePolicy final : public PolicyConfig {
  public:
    explicit FakePolicy(FakeAudio& fake) : fake_(fake) {}
    Result<void> set_default_endpoint(std::string_view id, Role role) override {
        std::lock_guard lock(fake_.mu);
        fake_.log.push_back("default " + std::string(id) + " " + role_name(role));
        if (auto it = fake_.set_default_errors.find(std::string(id)); it != fake_.set_default_errors.end())
            return std::unexpected(it->second);
        FakeEndpoint* e = fake_.find(id);
        if (!e || e->state != kStateActive) return std::unexpected(not_found());
        // The flow comes from the endpoint, not the caller, and only the given role changes. With
        // keeps_defaults off the call succeeds but a later read shows the old default.
        if (fake_.keeps_defaults) fake_.defaults.insert_or_assign({e->flow, role}, std::string(id));
        return {};
    }
    Result<void> set_endpoint_visibility(std::string_view id, bool visible) override {
        std::lock_guard lock(fake_.mu);
        fake_.log.push_back("visible " + std::string(id) + (visible ? " 1" : " 0"));
        if (fake_.visibility_error) return std::unexpected(*fake_.visibility_error);
        FakeEndpoint* e = fake_.find(id);
        if (!e) return std::unexpected(not_found());
        // Showing changes only a disabled endpoint: unplugged (8) stays 8. Hiding overwrites the
        // state without remembering it, so an endpoint that goes from 8 to disabled (2) comes back
        // as active (1).
        if (visible && e->state == kStateDisabled) e->state = kStateActive;
        if (!visible && fake_.visibility_disables) e->state = kStateDisabled;
        return {};
    }

  private:
    FakeAudio& fake_;
};

class FakeSession final : public Session {
  public:
    explicit FakeSession(FakeAudio& fake) : fake_(fake) {}

    Result<std::vector<EndpointPtr>> enum_endpoints(Flow flow, std::uint32_t mask) override {
        std::lock_guard lock(fake_.mu);
        if (fake_.enum_error) return std::unexpected(*fake_.enum_error);
        std::vector<EndpointPtr> out;
        // One shared bit is enough: mask 9 takes states 1 and 8 but not 2. An entry that is not
        // enumerable is skipped here and stays reachable through device_by_id.
        for (const auto& e : fake_.endpoints)
            if (e.enumerable && e.flow == flow && (e.state & mask)) out.push_back(std::make_unique<FakeDevice>(fake_, e.id));
        return out;
    }

    Result<EndpointPtr> default_endpoint(Flow flow, Role role) override {
        std::lock_guard lock(fake_.mu);
        auto it = fake_.defaults.find({flow, role});
        if (it == fake_.defaults.end()) return std::unexpected(not_found());
        TSR_CHECK(it->second);
        // An empty id stands for a null device, which is a success and differs from the not-found
        // error of a missing entry.
        if (it->second->empty()) return EndpointPtr();
        return EndpointPtr(std::make_unique<FakeDevice>(fake_, *it->second));
    }

    Result<EndpointPtr> device_by_id(std::string_view id) override {
        std::lock_guard lock(fake_.mu);
        if (!fake_.find(id)) return std::unexpected(not_found());
        return EndpointPtr(std::make_unique<FakeDevice>(fake_, std::string(id)));
    }

    Result<std::unique_ptr<PolicyConfig>> create_policy_config() override {
        std::lock_guard lock(fake_.mu);
        ++fake_.policy_creations;
        if (fake_.policy_error) return std::unexpected(*fake_.policy_error);
        return std::unique_ptr<PolicyConfig>(std::make_unique<FakePolicy>(fake_));
    }

    std::uint32_t open_enum_key(std::string_view instance_id) override {
        std::lock_guard lock(fake_.mu);
        return fake_.registry.contains(std::string(instance_id)) ? 0 : kErrorFileNotFound;
    }

    tsr::Result<RegistryValue, std::uint32_t> enum_key_value(std::string_view instance_id,
                                                               std::string_view value_name) override {
        std::lock_guard lock(fake_.mu);
        auto key = fake_.registry.find(std::string(instance_id));
        if (key == fake_.registry.end()) return std::unexpected(kErrorFileNotFound);
        auto value = key->second.find(std::string(value_name));
        if (value == key->second.end()) return std::unexpected(kErrorFileNotFound);
        return value->second;
    }

    DevnodeLocate locate_devnode(std::string_view instance_id) override {
        std::lock_guard lock(fake_.mu);
        if (!fake_.devnodes.contains(std::string(instance_id))) return {kCrNoSuchDevnode, ""};
        return {kCrSuccess, std::string(instance_id)};
    }

    DevpropRead devnode_property(std::string_view node, const PropertyKey& key, std::uint32_t buffer_size) override {
        std::lock_guard lock(fake_.mu);
        auto n = fake_.devnodes.find(std::string(node));
        if (n == fake_.devnodes.end()) return {kCrNoSuchDevnode, 0, 0, {}};
        // Only the pid selects a value; the fmtid plays no part, so two keys with equal pids read
        // the same entry.
        auto p = n->second.find(key.pid);
        if (p == n->second.end()) return {kCrNoSuchValue, 0, 0, {}};
        const FakeDevprop& prop = p->second;
        auto size = static_cast<std::uint32_t>(prop.bytes.size());
        // A zero buffer is the size query. With 8 bytes stored, it answers kCrBufferSmall and size
        // 8, a 6-byte buffer gets the same, and 8 or more returns the bytes. The scripted replies
        // bypass these checks, one for the zero-size call and one for every other.
        if (buffer_size == 0) {
            if (prop.size_reply) return *prop.size_reply;
            return {kCrBufferSmall, prop.type, size, {}};
        }
        if (prop.read_reply) return *prop.read_reply;
        if (buffer_size < size) return {kCrBufferSmall, prop.type, size, {}};
        return {kCrSuccess, prop.type, size, prop.bytes};
    }

    Result<std::vector<Device>> devices() override {
        std::lock_guard lock(fake_.mu);
        if (fake_.devices_error) return std::unexpected(*fake_.devices_error);
        std::vector<Device> out;
        for (Flow flow : {Flow::Render, Flow::Capture})
            for (const auto& e : fake_.endpoints)
                if (e.enumerable && e.flow == flow && e.state == kStateActive) out.push_back(device_of(e));
        return out;
    }

    Result<std::optional<Device>> default_output_device() override {
        std::lock_guard lock(fake_.mu);
        auto it = fake_.defaults.find({Flow::Render, Role::Console});
        if (it == fake_.defaults.end() || !it->second) return std::optional<Device>();
        const FakeEndpoint* e = fake_.find(*it->second);
        if (!e) return std::optional<Device>();
        return std::optional<Device>(device_of(*e));
    }

  private:
    static Device device_of(const FakeEndpoint& e) {
        Device d;
        d.flow = e.flow;
        d.handle = {e.flow, e.id, e.id};
        d.id = e.id_error ? Result<std::string>(std::unexpected(*e.id_error)) : Result<std::string>(e.id);
        d.default_format =
            e.format_error ? Result<DeviceFormat>(std::unexpected(*e.format_error)) : Result<DeviceFormat>(e.format);
        d.name = std::unexpected(not_found());
        if (e.name_error) {
            d.name = std::unexpected(*e.name_error);
        } else {
            // The friendly name is tried over all properties before the description, and the check
            // on d.name keeps the first hit. An error or empty text counts as no name, so the
            // not-found error set above remains when neither key gives one.
            for (const PropertyKey* key : {&keys::kFriendlyName, &keys::kDeviceDesc})
                for (const auto& [k, v] : e.props)
                    if (k == *key && v && !v->text.empty() && !d.name) d.name = v->text;
        }
        return d;
    }

    FakeAudio& fake_;
};

}  // namespace

// Replaces the value in place or appends it, so a key set through here has one entry. Returns the
// endpoint for chaining.
FakeEndpoint& FakeEndpoint::prop(const PropertyKey& key, Result<PropVariant> value) {
    for (auto& [k, v] : props)
        if (k == key) {
            v = std::move(value);
            return *this;
        }
    props.emplace_back(key, std::move(value));
    return *this;
}

// A stored error makes get fail, whereas leaving the key out makes it succeed with Empty.
FakeEndpoint& FakeEndpoint::missing(const PropertyKey& key) {
    return prop(key, std::unexpected(make_error(kElementNotFound, "Element not found.")));
}

FakeEndpoint& FakeEndpoint::connected_to(std::string_view id) {
    topology = std::optional<std::u16string>(utf8_to_utf16(id));
    return *this;
}

Result<std::unique_ptr<Session>> FakeAudio::open() {
    std::lock_guard lock(mu);
    if (open_error) return std::unexpected(*open_error);
    return std::unique_ptr<Session>(std::make_unique<FakeSession>(*this));
}

// The reference is good only until the next add, which may reallocate the vector.
FakeEndpoint& FakeAudio::add(FakeEndpoint e) {
    endpoints.push_back(std::move(e));
    return endpoints.back();
}

// Does not lock: the interface methods call it with mu already held, and locking the non-recursive
// mutex again would deadlock.
FakeEndpoint* FakeAudio::find(std::string_view id) {
    for (auto& e : endpoints)
        if (e.id == id) return &e;
    return nullptr;
}

// Takes the id unchecked, so it may name an endpoint added later or be empty for a null device.
void FakeAudio::set_default(Flow flow, std::string id) {
    for (Role r : {Role::Console, Role::Multimedia, Role::Communications}) defaults.insert_or_assign({flow, r}, id);
}

}  // namespace tsr::platform::audio
