// A shared, counted byte string: events, streams and aggregation keys share
// one buffer instead of copying text values.
#pragma once

#include <ferrowind/DummyEventAllocator.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace ferrowind {

template <typename CharT, typename AllocT>
class BasicBlob {
public:
    using char_type = CharT;
    using allocator_type = AllocT;

    // Inserting one into an event makes a new blob holding a copy of the bytes.
    struct BlobParams {
        BlobParams(AllocT& alloc, const CharT* data, std::size_t length)
            : m_alloc(alloc), m_ptr(data), m_len(length) {}
        AllocT& m_alloc;
        const CharT* m_ptr;
        std::size_t m_len;
    };

    // One heap block: this header, the bytes, then one NUL.
    struct Header {
        AllocT* allocator;
        std::uint64_t capacity;
        std::uint64_t length;               // in use, at most the capacity
        std::atomic<std::uint32_t> shares;  // holders besides the first

        CharT* bytes() { return reinterpret_cast<CharT*>(this + 1); }
    };

    BasicBlob() noexcept = default;
    // A new buffer with a copy of the bytes; std::bad_alloc when the heap is exhausted.
    explicit BasicBlob(const BlobParams& params) : m_ptr(allocateBuffer(params.m_alloc, params.m_len)) {
        if (!m_ptr) throw std::bad_alloc();
        if (params.m_len > 0) std::memcpy(m_ptr->bytes(), params.m_ptr, params.m_len * sizeof(CharT));
    }
    BasicBlob(AllocT& alloc, const CharT* data, std::size_t length)
        : BasicBlob(BlobParams(alloc, data, length)) {}

    BasicBlob(const BasicBlob& other) noexcept : m_ptr(other.m_ptr) { share(); }
    BasicBlob(BasicBlob&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    BasicBlob& operator=(const BasicBlob& other) noexcept {
        if (m_ptr != other.m_ptr) {
            release();
            m_ptr = other.m_ptr;
            share();
        }
        return *this;
    }
    BasicBlob& operator=(BasicBlob&& other) noexcept {
        if (this != &other) {
            release();
            m_ptr = other.m_ptr;
            other.m_ptr = nullptr;
        }
        return *this;
    }
    virtual ~BasicBlob() { release(); }

    // A buffer of `length` bytes (capacity and length set, NUL at the end,
    // contents undefined); an empty blob when the heap is exhausted.
    static BasicBlob create(AllocT& alloc, std::size_t length) {
        BasicBlob blob;
        blob.m_ptr = allocateBuffer(alloc, length);
        return blob;
    }

    // Gives up this holder's share; the last holder frees the buffer.
    void release() noexcept {
        Header* header = m_ptr;
        if (!header) return;
        m_ptr = nullptr;
        // Test and decrement in one step: of two holders releasing at once,
        // exactly one sees 0 and frees.
        if (header->shares.load(std::memory_order_acquire) == 0 ||
            header->shares.fetch_sub(1, std::memory_order_acq_rel) == 0) {
            AllocT* alloc = header->allocator;
            header->~Header();
            alloc->deallocate(header);
        }
    }

    bool empty() const noexcept { return !m_ptr || m_ptr->length == 0; }
    bool isNull() const noexcept { return !m_ptr; }
    std::size_t size() const noexcept { return m_ptr ? static_cast<std::size_t>(m_ptr->length) : 0; }
    std::size_t length() const noexcept { return size(); }
    std::size_t capacity() const noexcept { return m_ptr ? static_cast<std::size_t>(m_ptr->capacity) : 0; }
    // The bytes, NUL-terminated; "" for an empty blob.
    const CharT* get() const noexcept { return m_ptr ? m_ptr->bytes() : emptyText(); }
    // Writable bytes of a held buffer (null without one). Changes are seen by
    // every holder of the buffer.
    CharT* mutableData() noexcept { return m_ptr ? m_ptr->bytes() : nullptr; }
    // Sets the length in use (at most the capacity) and NUL-terminates it.
    void resize(std::size_t length) noexcept {
        if (!m_ptr) return;
        if (length > m_ptr->capacity) length = static_cast<std::size_t>(m_ptr->capacity);
        m_ptr->length = length;
        m_ptr->bytes()[length] = CharT();
    }
    AllocT* getAllocator() const noexcept { return m_ptr ? m_ptr->allocator : nullptr; }
    // Holders of the buffer besides this one (0 for an empty blob).
    std::uint32_t shareCount() const noexcept {
        return m_ptr ? m_ptr->shares.load(std::memory_order_acquire) : 0;
    }

    // Two lower-case hex digits per byte; empty for an empty blob.
    std::string toHexString() const { return toHexString(get(), size()); }
    static std::string toHexString(const CharT* data, std::size_t length);

    // SHA-512 over the bytes followed by `suffix`, as 128 lower-case hex
    // digits in a new blob of the same allocator; an empty blob for an empty one.
    BasicBlob toSHA512HashHexBlob(const std::string& suffix) const;

    // Byte-wise (unsigned) over the common prefix, then the shorter first.
    bool operator<(const BasicBlob& other) const noexcept {
        const std::size_t a = size(), b = other.size();
        const int order = std::memcmp(get(), other.get(), (a < b ? a : b) * sizeof(CharT));
        return order < 0 || (order == 0 && a < b);
    }
    bool operator==(const BasicBlob& other) const noexcept {
        return size() == other.size() && std::memcmp(get(), other.get(), size() * sizeof(CharT)) == 0;
    }
    bool operator!=(const BasicBlob& other) const noexcept { return !(*this == other); }

private:
    static const CharT* emptyText() noexcept {
        static const CharT text[1] = {CharT()};
        return text;
    }
    static Header* allocateBuffer(AllocT& alloc, std::size_t length) {
        if (length > (SIZE_MAX - sizeof(Header)) / sizeof(CharT) - 1) return nullptr;
        void* memory = alloc.allocate(sizeof(Header) + (length + 1) * sizeof(CharT));
        if (!memory) return nullptr;
        auto* header = new (memory) Header{&alloc, length, length, {0}};
        header->bytes()[length] = CharT();
        return header;
    }
    void share() noexcept {
        if (m_ptr) m_ptr->shares.fetch_add(1, std::memory_order_relaxed);
    }

    Header* m_ptr = nullptr;
};

using Blob = BasicBlob<char, DummyEventAllocator>;

extern template class BasicBlob<char, DummyEventAllocator>;

}  // namespace ferrowind
