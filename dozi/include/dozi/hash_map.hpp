// Case-insensitive hashing and comparison for the HTTP tables (header
// names, cookie and query-parameter names compare without regard to case).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dozi {

// ASCII case folding only: HTTP names are ASCII tokens, and folding by the
// locale would make lookups depend on the process's environment.
inline char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

struct iequal_to {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
        return true;
    }
};

struct ihash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        // FNV-1a over the folded bytes
        std::size_t h = static_cast<std::size_t>(14695981039346656037ULL);
        for (char c : s) {
            h ^= static_cast<unsigned char>(ascii_lower(c));
            h *= static_cast<std::size_t>(1099511628211ULL);
        }
        return h;
    }
};

using ihash_multimap = std::unordered_multimap<std::string, std::string, ihash, iequal_to>;

// Adds a value behind the values already held under the same key, so that
// a name's values keep the order in which they arrived (a plain insert puts
// a new value right after the first one).
template <class MultiMap, class K, class V>
typename MultiMap::iterator insert_last(MultiMap& map, K&& key, V&& value) {
    auto range = map.equal_range(key);
    if (range.first == range.second) return map.emplace(std::forward<K>(key), std::forward<V>(value));
    auto last = range.first;
    for (auto it = range.first; it != range.second; ++it) last = it;
    return map.emplace_hint(last, std::forward<K>(key), std::forward<V>(value));
}

// insert_last for many values in a row, in time linear in their number:
// insert_last walks every value already held under the name, which makes a
// name sent over and over again (a hostile form, query or header block)
// quadratic. This remembers where each name's last value went; a rehash may
// move elements, so what is remembered is dropped when the table grows.
template <class MultiMap>
class last_inserter {
public:
    explicit last_inserter(MultiMap& map) : m_map(map), m_bucket_count(map.bucket_count()) {}

    typename MultiMap::iterator operator()(const std::string& key, const std::string& value) {
        forget_if_rehashed();
        auto known = m_last.find(key);
        auto it = known == m_last.end() ? insert_last(m_map, key, value)
                                        : m_map.emplace_hint(known->second, key, value);
        forget_if_rehashed();
        m_last.insert_or_assign(key, it);
        return it;
    }

private:
    void forget_if_rehashed() {
        if (m_map.bucket_count() == m_bucket_count) return;
        m_last.clear();
        m_bucket_count = m_map.bucket_count();
    }

    MultiMap& m_map;
    std::size_t m_bucket_count;
    std::unordered_map<std::string, typename MultiMap::iterator, ihash, iequal_to> m_last;
};

}  // namespace dozi
