// IPv4 fragment reassembly for one capture thread (no locks). Fragments are
// collected per datagram, matched on the whole key (addresses, protocol,
// identification, VLAN and VXLAN ids) under the fragment hash; the pending
// datagrams are bounded in number and bytes so a fragment flood cannot take
// the memory, and a fragment whose bytes contradict ones already received
// discards its datagram, as receiving Linux hosts do. The storage of
// finished datagrams (buffer, map and list entries) is kept for the next
// ones: fragments cost no allocation once it has warmed up.
#pragma once

#include <dssl/packet.h>

#include <log4cplus/logger.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ferrowind {

class IPReassembler {
public:
    // Largest datagram (headers included) a buffer holds.
    static constexpr int MAX_DATAGRAM = 65534;
    static constexpr std::size_t DEFAULT_MAX_DATAGRAMS = 2048;
    static constexpr std::size_t DEFAULT_MAX_BYTES = 32u << 20;

    // What makes two fragments parts of one datagram.
    struct FragmentKey {
        std::array<std::uint8_t, 4> src{};
        std::array<std::uint8_t, 4> dst{};
        std::uint16_t id = 0;
        std::uint8_t protocol = 0;
        std::array<std::uint16_t, DSSL_VLAN_SLOTS> vlans{};
        std::uint32_t vxlan = 0;
        bool operator==(const FragmentKey&) const = default;
    };

    struct Created {
        std::time_t second;
        std::uint64_t hash;
    };
    using CreationList = std::list<Created>;

    struct ReassembledBuffer {
        FragmentKey m_key;
        CreationList::iterator m_created;  // its entry in the purge order
        std::vector<u_char> m_data;        // headers, then each payload at its offset; grows on demand
        // Received payload ranges [first, second), sorted, apart (adjacent ones joined).
        std::vector<std::pair<std::int32_t, std::int32_t>> m_received;
        std::int32_t m_payloadLength = 0;
        std::int32_t m_headerLength = 0;
        std::int32_t m_linkHeaderLength = 0;
        std::uint16_t m_fragmentCount = 0;
        std::size_t m_capacity = 0;  // the data's size as counted against the bounds
        bool complete() const;
        void addReceived(std::int32_t begin, std::int32_t end);
    };

    explicit IPReassembler(std::uint32_t timeout = 60, bool usePacketTime = false,
                           log4cplus::Logger logger = log4cplus::Logger::getInstance("stream.SnifferReactor"),
                           std::size_t maxDatagrams = DEFAULT_MAX_DATAGRAMS,
                           std::size_t maxBytes = DEFAULT_MAX_BYTES);

    static bool isFragmented(const DSSL_Pkt& pkt);
    static std::uint64_t getFragmentHashCode(const DSSL_Pkt& pkt);

    // Stores the fragment in pkt. When it completes its datagram, pkt's frame,
    // captured_length and fragment_count describe the link header (the
    // caller's linkHeaderLength bytes) followed by the whole datagram, and that
    // frame is returned; it stays valid until the buffer is erased. Else null.
    const u_char* reassembleDatagram(DSSL_Pkt& pkt, int linkHeaderLength);

    // Stores one fragment: linkHeader (linkLength bytes) and ipHeader
    // (ipHeaderLength bytes) are the fragment's headers, payload its data at
    // byte offset `offset`. Returns the buffer's data once complete (length in
    // outLength), else null.
    const u_char* reassemble(std::time_t now, const FragmentKey& key, std::uint64_t hash,
                             const u_char* linkHeader, int linkLength, const u_char* ipHeader,
                             int ipHeaderLength, const u_char* payload, int payloadLength, int offset,
                             bool lastFragment, std::uint32_t& outLength);

    // Drops the completed datagrams under hash (the caller is done with the
    // frame); when none of them is complete, every datagram under hash.
    void eraseBuffer(std::uint64_t hash);
    // Drops every pending datagram (a capture starts again).
    void clear();

    std::size_t getPendingDatagrams() const { return m_buffers.size(); }
    std::size_t getPendingBytes() const { return m_bytes; }
    // Fragments not stored because the pending bounds were reached.
    std::uint64_t getRefusedFragments() const { return m_refused; }
    // Datagrams discarded because fragments contradicted each other.
    std::uint64_t getConflictingDatagrams() const { return m_conflicts; }

private:
    using BufferPtr = std::unique_ptr<ReassembledBuffer>;
    using BufferMap = std::unordered_multimap<std::uint64_t, BufferPtr>;
    // Entries of finished datagrams kept for reuse, and the largest data a
    // kept one holds on to.
    static constexpr std::size_t SPARE_BUFFERS = 64;
    static constexpr std::size_t SPARE_DATA_CAPACITY = 16384;

    ReassembledBuffer* store(std::time_t now, const FragmentKey& key, std::uint64_t hash,
                             const u_char* linkHeader, int linkLength, const u_char* ipHeader,
                             int ipHeaderLength, const u_char* payload, int payloadLength, int offset,
                             bool lastFragment, std::uint32_t& outLength);
    BufferMap::iterator findBuffer(std::uint64_t hash, const FragmentKey& key);
    void purge(std::time_t now);
    void purgeExpired(std::time_t now);
    void erase(BufferMap::iterator it);
    bool conflicts(const ReassembledBuffer& buf, const u_char* payload, int offset, int end, bool last) const;
    void refuse(std::time_t now);

    std::uint32_t m_timeout;
    bool m_usePacketTime;
    BufferMap m_buffers;
    CreationList m_creationOrder;
    std::vector<BufferMap::node_type> m_spare;
    CreationList m_spareCreated;
    log4cplus::Logger m_logger;
    std::time_t m_lastPurge = 0;

    std::size_t m_maxDatagrams;
    std::size_t m_maxBytes;
    // The bounds count each pending datagram's data as grown for it alone;
    // a kept buffer may hold more, which counts here (and gives up its data
    // rather than pass the byte bound).
    std::size_t m_bytes = 0;
    std::size_t m_heldBytes = 0;
    std::uint64_t m_refused = 0;
    std::uint64_t m_conflicts = 0;
    std::uint64_t m_refusedSinceReport = 0;
    std::time_t m_nextRefusedReport = 0;
};

}  // namespace ferrowind
