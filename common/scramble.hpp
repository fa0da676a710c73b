#pragma once
// Keeps embedded texts from standing in the program file in the clear. It is
// obfuscation, not protection: the key sits beside the bytes.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tsr {

inline std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Deterministic per content, so rebuilds give identical programs.
inline std::uint64_t scramble_key_for(const unsigned char* data, std::size_t size) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001B3ull;
    return h | 1;
}

// XOR with a keystream: applying it twice gives the original bytes back.
inline void scramble_in_place(unsigned char* data, std::size_t size, std::uint64_t key) {
    std::uint64_t state = key;
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t ks = splitmix64(state);
        for (std::size_t j = 0; j < 8 && i + j < size; ++j) data[i + j] ^= static_cast<unsigned char>(ks >> (8 * j));
    }
}

// The clear text of an embedded scrambled block.
inline std::string unscramble_to_string(const unsigned char* data, std::size_t size, std::uint64_t key) {
    std::string text(reinterpret_cast<const char*>(data), size);
    scramble_in_place(reinterpret_cast<unsigned char*>(text.data()), text.size(), key);
    return text;
}

}  // namespace tsr
