// Case-insensitive (ASCII) hash and equality for maps of header names and
// query parameters.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

namespace dozi {

struct ihash {
    std::size_t operator()(const std::string& str) const noexcept {
        // FNV-1a over the lower-cased bytes.
        std::size_t hash = static_cast<std::size_t>(14695981039346656037ULL);
        for (const char c : str) {
            hash ^= static_cast<unsigned char>(to_lower(c));
            hash *= static_cast<std::size_t>(1099511628211ULL);
        }
        return hash;
    }
    static char to_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
};

struct iequal_to {
    bool operator()(const std::string& a, const std::string& b) const noexcept {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (ihash::to_lower(a[i]) != ihash::to_lower(b[i])) return false;
        }
        return true;
    }
};

// Multimap of names to values whose names compare without regard to case.
using ihash_multimap = std::unordered_multimap<std::string, std::string, ihash, iequal_to>;

}  // namespace dozi
