/*
 * Rebuilds a JSON document from a stream of parse events and compares two documents strictly.
 * Scalars and new containers pass through one placing step, which hangs the value under the
 * innermost open container, or makes it the root when none is open. Starting a container pushes
 * its address on a stack and ending it pops that address, so events must arrive properly nested,
 * with a key before each value of an object.
 */
#pragma once
// A whole JSON value built from read_json_into's events, so what that reader
// takes can be set against what read_json takes.
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/json_record_fields.hpp"

namespace tsr::testing {

class JsonValueSink final : public JsonSink {
  public:
    explicit JsonValueSink(json& out) : out_(out) {}

    void scalar(JsonReadState&, JsonScalar& v) override {
        using K = JsonScalar::Kind;
        switch (v.kind) {
            case K::Null: place(nullptr); break;
            case K::Boolean: place(v.boolean); break;
            case K::Signed: place(v.signed_value); break;
            case K::Unsigned: place(v.unsigned_value); break;
            case K::Float: place(v.float_value); break;
            case K::String: place(std::move(*v.text)); break;
        }
    }
    void start_object(JsonReadState&) override { open_.push_back(place(json::object())); }
    void key(JsonReadState&, std::string& k) override { key_ = k; }
    void end_object(JsonReadState&) override { open_.pop_back(); }
    void start_array(JsonReadState&) override { open_.push_back(place(json::array())); }
    void end_array(JsonReadState&) override { open_.pop_back(); }

  private:
    json& out_;
    // These addresses stay good although an array may move its elements when it grows: a parent
    // gains no element until its open child is popped.
    std::vector<json*> open_;
    std::string key_;

    json* place(json v) {
        if (open_.empty()) {
            out_ = std::move(v);
            return &out_;
        }
        json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        // One key slot serves nested objects too, as the key is used here before an inner object's
        // keys overwrite it. A repeated key replaces the earlier value.
        return &(parent[key_] = std::move(v));
    }
};

// Equal values of equal kinds: 1 and 1.0, signed and unsigned 0, or 0.0 and
// -0.0 are not the same.
inline bool same_json(const json& a, const json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_number_float())
        return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // With equal sizes and unique keys, finding each key of `a` in `b` proves the key sets
        // equal.
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_json(*it, *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

}  // namespace tsr::testing
