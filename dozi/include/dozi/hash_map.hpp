// Case-insensitive hashing and comparison for the HTTP tables (header
// names, cookie and query-parameter names compare without regard to case).
#pragma once

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <iterator>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

// A case-insensitive multimap that keeps its entries in the order they were
// added, for tables whose order goes on the wire (a message's headers). A
// small table is looked up by walking it (most messages have a dozen
// headers: no index to build and free); from kIndexFrom entries on, each
// name's entries are indexed, so that lookups do not walk a large table.
class ihash_ordered_multimap {
    using list_type = std::list<std::pair<const std::string, std::string>>;

public:
    using key_type = std::string;
    using mapped_type = std::string;
    using value_type = list_type::value_type;
    using iterator = list_type::iterator;
    using const_iterator = list_type::const_iterator;
    using size_type = std::size_t;

    static constexpr size_type kIndexFrom = 16;

private:
    // Most names come once: their one position is held in place, with no allocation of its own.
    using positions = boost::container::small_vector<iterator, 1>;

public:
    // Walks the entries of one name, in the order they were added.
    class name_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = ihash_ordered_multimap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        name_iterator() = default;
        reference operator*() const { return m_walk ? *m_it : **m_pos; }
        pointer operator->() const { return &**this; }
        name_iterator& operator++() {
            if (!m_walk) {
                ++m_pos;
                return *this;
            }
            // The name as held by the entry the walk started at (it outlives the walk).
            const std::string_view name = m_name;
            while (++m_it != m_end && !iequal_to()(m_it->first, name)) {
            }
            return *this;
        }
        name_iterator operator++(int) {
            name_iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const name_iterator& other) const {
            return m_walk ? m_it == other.m_it : m_pos == other.m_pos;
        }
        bool operator!=(const name_iterator& other) const { return !(*this == other); }

    private:
        friend class ihash_ordered_multimap;
        explicit name_iterator(positions::const_iterator it) : m_pos(it) {}
        name_iterator(const_iterator it, const_iterator end)
            : m_it(it),
              m_end(end),
              m_name(it == end ? std::string_view() : std::string_view(it->first)),
              m_walk(true) {}
        positions::const_iterator m_pos{};
        const_iterator m_it{}, m_end{};
        std::string_view m_name;
        bool m_walk = false;
    };

    ihash_ordered_multimap() = default;
    ihash_ordered_multimap(const ihash_ordered_multimap& other) : m_entries(other.m_entries) {
        index_if_large();
    }
    ihash_ordered_multimap& operator=(const ihash_ordered_multimap& other) {
        if (this != &other) {
            // entries have const names: build the copy anew
            list_type copy(other.m_entries);
            m_entries.swap(copy);
            m_index.clear();
            m_indexed = false;
            index_if_large();
        }
        return *this;
    }
    // A moved list keeps its nodes, so the index stays valid.
    ihash_ordered_multimap(ihash_ordered_multimap&&) noexcept = default;
    ihash_ordered_multimap& operator=(ihash_ordered_multimap&&) noexcept = default;

    iterator begin() noexcept { return m_entries.begin(); }
    iterator end() noexcept { return m_entries.end(); }
    const_iterator begin() const noexcept { return m_entries.begin(); }
    const_iterator end() const noexcept { return m_entries.end(); }
    size_type size() const noexcept { return m_entries.size(); }
    bool empty() const noexcept { return m_entries.empty(); }
    void clear() noexcept {
        m_index.clear();
        m_indexed = false;
        m_entries.clear();
    }

    // Adds behind every entry already held.
    template <class K, class V>
    iterator emplace(K&& key, V&& value) {
        auto it = m_entries.emplace(m_entries.end(), std::forward<K>(key), std::forward<V>(value));
        if (!m_indexed) {
            index_if_large();
            return it;
        }
        try {
            m_index[it->first].push_back(it);
        } catch (...) {
            m_entries.erase(it);
            throw;
        }
        return it;
    }
    iterator insert(const value_type& entry) { return emplace(entry.first, entry.second); }

    // The first entry of the name, or end().
    iterator find(std::string_view name) {
        if (!m_indexed) return walk(name, m_entries.begin());
        auto found = m_index.find(name);
        return found == m_index.end() ? end() : found->second.front();
    }
    const_iterator find(std::string_view name) const {
        return const_cast<ihash_ordered_multimap*>(this)->find(name);
    }
    size_type count(std::string_view name) const {
        if (!m_indexed) {
            size_type n = 0;
            for (const value_type& entry : m_entries) n += iequal_to()(entry.first, name) ? 1 : 0;
            return n;
        }
        auto found = m_index.find(name);
        return found == m_index.end() ? 0 : found->second.size();
    }
    std::pair<name_iterator, name_iterator> equal_range(std::string_view name) const {
        if (!m_indexed) {
            auto* self = const_cast<ihash_ordered_multimap*>(this);
            const_iterator first = self->walk(name, self->m_entries.begin());
            return {name_iterator(first, m_entries.end()), name_iterator(m_entries.end(), m_entries.end())};
        }
        auto found = m_index.find(name);
        if (found == m_index.end()) return {name_iterator(), name_iterator()};
        return {name_iterator(found->second.cbegin()), name_iterator(found->second.cend())};
    }

    // The first entry of the name takes the value where it stands and the
    // others go; a new name goes last.
    iterator assign(const std::string& name, const std::string& value) {
        if (!m_indexed) {
            iterator first = walk(name, m_entries.begin());
            if (first == end()) return emplace(name, value);
            for (iterator it = walk(name, std::next(first)); it != end(); it = walk(name, it))
                it = m_entries.erase(it);
            first->second = value;
            return first;
        }
        auto found = m_index.find(name);
        if (found == m_index.end()) return emplace(name, value);
        positions& all = found->second;
        for (std::size_t i = 1; i < all.size(); ++i) m_entries.erase(all[i]);
        all.resize(1);
        all.front()->second = value;
        return all.front();
    }

    size_type erase(std::string_view name) {
        if (!m_indexed) {
            size_type n = 0;
            for (iterator it = walk(name, m_entries.begin()); it != end(); it = walk(name, it)) {
                it = m_entries.erase(it);
                ++n;
            }
            return n;
        }
        auto found = m_index.find(name);
        if (found == m_index.end()) return 0;
        const size_type n = found->second.size();
        for (iterator it : found->second) m_entries.erase(it);
        m_index.erase(found);
        return n;
    }
    iterator erase(const_iterator pos) {
        if (!m_indexed) return m_entries.erase(pos);
        auto found = m_index.find(pos->first);
        positions& all = found->second;
        for (auto it = all.begin(); it != all.end(); ++it) {
            if (*it == pos) {
                all.erase(it);
                break;
            }
        }
        if (all.empty()) m_index.erase(found);
        return m_entries.erase(pos);
    }

private:
    // The first entry of the name from `from` on, or end().
    iterator walk(std::string_view name, iterator from) {
        const iequal_to same;
        for (; from != m_entries.end(); ++from)
            if (from->first.size() == name.size() && same(from->first, name)) break;
        return from;
    }

    // A table that grew large gets its index; without one (its memory ran out) lookups walk.
    void index_if_large() noexcept {
        if (m_indexed || m_entries.size() < kIndexFrom) return;
        try {
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it) m_index[it->first].push_back(it);
            m_indexed = true;
        } catch (...) {
            m_index.clear();
        }
    }

    list_type m_entries;
    std::unordered_map<std::string, positions, ihash, iequal_to> m_index;  // from kIndexFrom entries on
    bool m_indexed = false;
};

}  // namespace dozi
