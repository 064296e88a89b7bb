#include <sniffer/IPReassembler.hpp>

#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <cstring>

namespace ferrowind {

namespace {

constexpr std::uint16_t IPR_MORE_FRAGMENTS = 0x2000;
constexpr std::uint16_t IPR_OFFSET_MASK = 0x1FFF;
constexpr std::time_t IPR_REPORT_INTERVAL = 60;

}  // namespace

bool IPReassembler::ReassembledBuffer::complete() const {
    if (m_payloadLength == 0 || m_received.size() != 1) return false;
    return m_received.front().first == 0 && m_received.front().second >= m_payloadLength;
}

void IPReassembler::ReassembledBuffer::addReceived(std::int32_t begin, std::int32_t end) {
    // The ranges that overlap or touch [begin, end) become one.
    auto first = std::lower_bound(m_received.begin(), m_received.end(), begin,
                                  [](const auto& r, std::int32_t at) { return r.second < at; });
    auto last = first;
    while (last != m_received.end() && last->first <= end) {
        begin = std::min(begin, last->first);
        end = std::max(end, last->second);
        ++last;
    }
    if (first == last) {
        m_received.insert(first, {begin, end});
        return;
    }
    *first = {begin, end};
    m_received.erase(first + 1, last);
}

IPReassembler::IPReassembler(std::uint32_t timeout, bool usePacketTime, log4cplus::Logger logger,
                             std::size_t maxDatagrams, std::size_t maxBytes)
    : m_timeout(timeout),
      m_usePacketTime(usePacketTime),
      m_buffers(10),
      m_logger(std::move(logger)),
      m_maxDatagrams(maxDatagrams),
      m_maxBytes(maxBytes) {
    m_buffers.max_load_factor(1.0f);
}

bool IPReassembler::isFragmented(const DSSL_Pkt& pkt) {
    if (!pkt.ip_hdr || !IS_IPV4(pkt.ip_hdr)) return false;
    return (dssl_get16(pkt.ip_hdr + 6) & 0x3FFF) != 0;
}

std::uint64_t IPReassembler::getFragmentHashCode(const DSSL_Pkt& pkt) {
    if (!pkt.ip_hdr) return 0;
    ip_addr src{}, dst{};
    GET_IP_SRC_ST(pkt.ip_hdr, &src);
    GET_IP_DST_ST(pkt.ip_hdr, &dst);
    std::uint32_t h = DSSLIPSessionHash(&src, 0, &dst, 0, pkt.ip_hdr + 4);
    return DSSLVlanIdHashCombine(pkt.vlan_ids, h);
}

const u_char* IPReassembler::reassembleDatagram(DSSL_Pkt& pkt, int linkHeaderLength) {
    std::time_t now = m_usePacketTime && pkt.capture_time.tv_sec != 0
                          ? static_cast<std::time_t>(pkt.capture_time.tv_sec)
                          : std::time(nullptr);
    purge(now);
    if (!pkt.frame || !isFragmented(pkt) || linkHeaderLength < 0) return nullptr;

    // The header must lie inside the frame: the record may come from anyone.
    const u_char* ip = pkt.ip_hdr;
    const u_char* end = pkt.frame + pkt.captured_length;
    if (ip < pkt.frame + linkHeaderLength || ip + 20 > end) return nullptr;
    const int H = (ip[0] & 0x0F) * 4;
    const int T = dssl_get16(ip + 2);
    if (H < 20 || T < H || ip + T > end) return nullptr;

    const std::uint16_t flags = dssl_get16(ip + 6);
    FragmentKey key;
    std::memcpy(key.src.data(), ip + 12, 4);
    std::memcpy(key.dst.data(), ip + 16, 4);
    key.id = dssl_get16(ip + 4);
    key.protocol = ip[9];
    std::copy(pkt.vlan_ids, pkt.vlan_ids + DSSL_VLAN_SLOTS, key.vlans.begin());
    key.vxlan = pkt.vxlan_id;

    // The link header is the caller's first linkHeaderLength bytes and the IP
    // header follows it at once, even when tags stood between them in the
    // fragment, so that the caller decodes the datagram at frame + linkHeaderLength.
    std::uint32_t n = 0;
    ReassembledBuffer* buf =
        store(now, key, getFragmentHashCode(pkt), pkt.frame, linkHeaderLength, ip, H, ip + H, T - H,
              (flags & IPR_OFFSET_MASK) * 8, (flags & IPR_MORE_FRAGMENTS) == 0, n);
    if (!buf) return nullptr;
    if (ip != pkt.frame + linkHeaderLength && pkt.link_type == 1 && linkHeaderLength == 14) {
        buf->m_data[12] = 0x08;  // an Ethernet frame without its VLAN tags
        buf->m_data[13] = 0x00;
    }
    pkt.frame = buf->m_data.data();
    pkt.captured_length = n;
    pkt.fragment_count = buf->m_fragmentCount;
    return buf->m_data.data();
}

const u_char* IPReassembler::reassemble(std::time_t now, const FragmentKey& key, std::uint64_t hash,
                                        const u_char* linkHeader, int linkLength, const u_char* ipHeader,
                                        int ipHeaderLength, const u_char* payload, int payloadLength,
                                        int offset, bool lastFragment, std::uint32_t& outLength) {
    ReassembledBuffer* buf = store(now, key, hash, linkHeader, linkLength, ipHeader, ipHeaderLength, payload,
                                   payloadLength, offset, lastFragment, outLength);
    return buf ? buf->m_data.data() : nullptr;
}

IPReassembler::ReassembledBuffer* IPReassembler::store(std::time_t now, const FragmentKey& key,
                                                       std::uint64_t hash, const u_char* linkHeader,
                                                       int linkLength, const u_char* ipHeader,
                                                       int ipHeaderLength, const u_char* payload,
                                                       int payloadLength, int offset, bool lastFragment,
                                                       std::uint32_t& outLength) {
    if (linkLength < 0 || ipHeaderLength < 20 || payloadLength < 0 || offset < 0) return nullptr;
    const int e = offset + payloadLength;
    auto it = findBuffer(hash, key);
    const int headerLength = it == m_buffers.end() ? linkLength + ipHeaderLength : it->second->m_headerLength;
    if (headerLength + e > MAX_DATAGRAM) {
        if (it != m_buffers.end() && it->second->complete()) {
            outLength = static_cast<std::uint32_t>(it->second->m_headerLength + it->second->m_payloadLength);
            return it->second.get();
        }
        LOG4CPLUS_WARN(m_logger, "IPReassembler::reassemble: Fragment offset "
                                     << offset << " + dataLen " << payloadLength
                                     << " exceeds max datagram size " << 65535);
        return nullptr;
    }

    if (it == m_buffers.end()) {
        const std::size_t want = static_cast<std::size_t>(headerLength + e);
        if (m_buffers.size() >= m_maxDatagrams || m_bytes + want > m_maxBytes) purgeExpired(now);
        if (m_buffers.size() >= m_maxDatagrams || m_bytes + want > m_maxBytes) {
            refuse(now);
            return nullptr;
        }
        BufferMap::iterator created;
        if (!m_spare.empty()) {
            BufferMap::node_type node = std::move(m_spare.back());
            m_spare.pop_back();
            node.key() = hash;
            created = m_buffers.insert(std::move(node));
        } else {
            created = m_buffers.emplace(hash, std::make_unique<ReassembledBuffer>());
        }
        ReassembledBuffer& fresh = *created->second;
        // A kept buffer larger than the bound leaves room for: its data goes.
        if (m_heldBytes + fresh.m_data.capacity() > m_maxBytes) std::vector<u_char>().swap(fresh.m_data);
        fresh.m_key = key;
        fresh.m_headerLength = headerLength;
        fresh.m_linkHeaderLength = linkLength;
        fresh.m_data.reserve(want);
        fresh.m_data.resize(static_cast<std::size_t>(headerLength));
        std::memcpy(fresh.m_data.data(), linkHeader, static_cast<std::size_t>(linkLength));
        std::memcpy(fresh.m_data.data() + linkLength, ipHeader, static_cast<std::size_t>(ipHeaderLength));
        fresh.m_capacity = std::max(want, static_cast<std::size_t>(headerLength));
        m_bytes += fresh.m_capacity;
        m_heldBytes += fresh.m_data.capacity();
        if (m_spareCreated.empty()) {
            fresh.m_created = m_creationOrder.insert(m_creationOrder.end(), Created{now, hash});
        } else {
            m_creationOrder.splice(m_creationOrder.end(), m_spareCreated, m_spareCreated.begin());
            fresh.m_created = std::prev(m_creationOrder.end());
            *fresh.m_created = Created{now, hash};
        }
        it = created;
    }
    ReassembledBuffer& buf = *it->second;

    if (conflicts(buf, payload, offset, e, lastFragment)) {
        LOG4CPLUS_DEBUG(m_logger, "IPReassembler::reassemble: fragment at offset "
                                      << offset << " contradicts its datagram; datagram dropped");
        ++m_conflicts;
        erase(it);
        return nullptr;
    }

    const std::size_t need = static_cast<std::size_t>(buf.m_headerLength + e);
    if (need > buf.m_data.size()) {
        const std::size_t oldCapacity = buf.m_capacity;
        if (need > oldCapacity) {
            std::size_t grown = std::min<std::size_t>(std::max(need, oldCapacity * 2), MAX_DATAGRAM);
            if (m_bytes - oldCapacity + grown > m_maxBytes) grown = need;
            if (m_bytes - oldCapacity + grown > m_maxBytes) {
                refuse(now);
                return nullptr;
            }
            buf.m_capacity = grown;
            m_bytes = m_bytes - oldCapacity + grown;
            if (grown > buf.m_data.capacity()) {
                m_heldBytes -= buf.m_data.capacity();
                buf.m_data.reserve(grown);
                m_heldBytes += buf.m_data.capacity();
            }
        }
        buf.m_data.resize(need);
    }

    if (buf.m_fragmentCount != UINT16_MAX) ++buf.m_fragmentCount;
    if (payloadLength > 0) {
        std::memcpy(buf.m_data.data() + buf.m_headerLength + offset, payload,
                    static_cast<std::size_t>(payloadLength));
        buf.addReceived(offset, e);
    }
    if (lastFragment) {
        buf.m_payloadLength = e;
        // The datagram carries the last fragment's IP header, when it is as long as the first's.
        if (ipHeaderLength == buf.m_headerLength - buf.m_linkHeaderLength)
            std::memcpy(buf.m_data.data() + buf.m_linkHeaderLength, ipHeader,
                        static_cast<std::size_t>(ipHeaderLength));
    }
    if (!buf.complete()) return nullptr;

    // Whole datagram: its length and no fragment flags (don't-fragment set, offset 0).
    u_char* ip = buf.m_data.data() + buf.m_linkHeaderLength;
    const int total = buf.m_headerLength - buf.m_linkHeaderLength + buf.m_payloadLength;
    ip[2] = static_cast<u_char>(total >> 8);
    ip[3] = static_cast<u_char>(total);
    ip[6] = 0x40;
    ip[7] = 0x00;
    outLength = static_cast<std::uint32_t>(buf.m_headerLength + buf.m_payloadLength);
    return &buf;
}

// A fragment that disagrees with what is already known: other bytes where
// they overlap, another end of the datagram, or data past its end.
bool IPReassembler::conflicts(const ReassembledBuffer& buf, const u_char* payload, int offset, int end,
                              bool last) const {
    const std::int32_t received = buf.m_received.empty() ? 0 : buf.m_received.back().second;
    if (last) {
        if (buf.m_payloadLength != 0 && buf.m_payloadLength != end) return true;
        if (received > end) return true;
    } else if (buf.m_payloadLength != 0 && end > buf.m_payloadLength) {
        return true;
    }
    if (end <= offset) return false;
    const u_char* stored = buf.m_data.data() + buf.m_headerLength;
    // From the first range that ends past the offset: a datagram sent in
    // many small pieces must not cost a walk over all of them per fragment.
    const auto from = std::lower_bound(buf.m_received.begin(), buf.m_received.end(), offset,
                                       [](const auto& r, std::int32_t at) { return r.second <= at; });
    for (auto it = from; it != buf.m_received.end(); ++it) {
        const auto& r = *it;
        if (r.first >= end) break;
        const int lo = std::max(offset, r.first);
        const int hi = std::min(end, r.second);
        if (lo < hi &&
            std::memcmp(stored + lo, payload + (lo - offset), static_cast<std::size_t>(hi - lo)) != 0)
            return true;
    }
    return false;
}

IPReassembler::BufferMap::iterator IPReassembler::findBuffer(std::uint64_t hash, const FragmentKey& key) {
    auto range = m_buffers.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second->m_key == key) return it;
    return m_buffers.end();
}

void IPReassembler::eraseBuffer(std::uint64_t hash) {
    auto range = m_buffers.equal_range(hash);
    bool anyComplete = false;
    for (auto it = range.first; it != range.second; ++it) anyComplete = anyComplete || it->second->complete();
    for (auto it = range.first; it != range.second;) {
        auto next = std::next(it);
        if (!anyComplete || it->second->complete()) erase(it);
        it = next;
    }
}

void IPReassembler::clear() {
    m_buffers.clear();
    m_creationOrder.clear();
    m_bytes = 0;
    m_heldBytes = 0;
}

void IPReassembler::erase(BufferMap::iterator it) {
    ReassembledBuffer& buf = *it->second;
    m_bytes -= buf.m_capacity;
    m_heldBytes -= buf.m_data.capacity();
    if (m_spare.size() >= SPARE_BUFFERS) {
        m_creationOrder.erase(buf.m_created);
        m_buffers.erase(it);
        return;
    }
    m_spareCreated.splice(m_spareCreated.end(), m_creationOrder, buf.m_created);
    buf.m_data.clear();
    if (buf.m_data.capacity() > SPARE_DATA_CAPACITY) std::vector<u_char>().swap(buf.m_data);
    buf.m_received.clear();
    buf.m_payloadLength = 0;
    buf.m_fragmentCount = 0;
    m_spare.push_back(m_buffers.extract(it));
}

void IPReassembler::purge(std::time_t now) {
    if (m_lastPurge == 0) {
        m_lastPurge = now;
        return;
    }
    if (now <= m_lastPurge + 59) return;
    purgeExpired(now);
    m_lastPurge = now;
}

void IPReassembler::purgeExpired(std::time_t now) {
    while (!m_creationOrder.empty() &&
           now >= m_creationOrder.front().second + static_cast<std::time_t>(m_timeout)) {
        const auto front = m_creationOrder.begin();
        auto range = m_buffers.equal_range(front->hash);
        auto it = range.first;
        while (it != range.second && it->second->m_created != front) ++it;
        if (it != range.second)
            erase(it);
        else
            m_creationOrder.pop_front();  // not expected: every entry has its buffer
    }
}

void IPReassembler::refuse(std::time_t now) {
    ++m_refused;
    ++m_refusedSinceReport;
    if (now < m_nextRefusedReport) return;
    LOG4CPLUS_WARN(m_logger, "IPReassembler: pending fragment limit reached ("
                                 << m_maxDatagrams << " datagrams, " << m_maxBytes
                                 << " bytes); fragments refused: " << m_refusedSinceReport);
    m_refusedSinceReport = 0;
    m_nextRefusedReport = now + IPR_REPORT_INTERVAL;
}

}  // namespace ferrowind
