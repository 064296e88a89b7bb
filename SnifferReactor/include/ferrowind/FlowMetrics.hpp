// Per-flow counters and times, and the flow and time terms built from them.
// One owner thread per flow: no locks, no atomics. update() runs for every
// packet and never allocates or formats; formatting happens in addFlowFields.
#pragma once

#include <ferrowind/Event.hpp>
#include <ferrowind/FlowTerms.hpp>

#include <dssl/packet.h>
#include <dssl/session.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>

namespace ferrowind {

class FlowMetricsBase {
public:
    using ptime = boost::posix_time::ptime;

    FlowMetricsBase() = default;
    virtual ~FlowMetricsBase() = default;

    // Zeroes counters, sums, base counts and first/last time; keeps the
    // session, link data, start and current time and the flags.
    void clear_all_metrics();
    // Starts counting afresh at t; the next packet attaches its session.
    void reset(const ptime& t);
    // One packet of the session, or with a null packet one reported gap.
    void update(bool fromClient, const DSSL_Pkt* packet);
    // Packet counters from the attached session minus the base counts.
    void updatePktCounts();
    void setStartingCounts(bool fromClient, const DSSL_Pkt* packet);

    void addClientIp(Event& event, Vocabulary::TermRef term) const;
    void addServerIp(Event& event, Vocabulary::TermRef term) const;
    // Adds the flow terms. Reads the metrics only, so repeated calls for the
    // events of one flow report the same values. Without byte counts, the
    // caller adds its own flow.cs-bytes, flow.sc-bytes and flow.bytes.
    void addFlowFields(Event& event, const FlowTerms& terms, bool byte_counts = true) const;

    // "%u.%u" of an SSL/TLS version; out holds at least 8 bytes.
    static void formatSSLVersion(unsigned short version, char* out);
    // Upper-case hex, NUL-terminated; out holds 2 * len + 1 bytes.
    static void bin_to_hex_string(const unsigned char* data, unsigned len, char* out);
    // Seconds are taken as 64-bit, so times after 2038 stay right.
    static ptime ptime_from_timeval(const timeval* tv);
    // Microseconds since 1970, 0 for a zero timeval.
    static std::int64_t micros_from_timeval(const timeval& tv);

    // Address text of the attached session's client or server end; out holds
    // at least 48 bytes. Returns the length.
    static unsigned formatAddress(const ip_addr& address, char* out);

    ptime m_first_time{boost::posix_time::not_a_date_time};
    ptime m_last_time{boost::posix_time::not_a_date_time};
    ptime m_current_time{boost::posix_time::not_a_date_time};
    const char* m_source_name = nullptr;
    bool m_have_link_info = false;
    unsigned char m_client_mac[6] = {};
    unsigned char m_server_mac[6] = {};
    std::uint16_t m_vlan_id = 0;
    std::uint16_t m_vlan_tags[DSSL_VLAN_SLOTS] = {};
    std::uint32_t m_cp_handshake_rtt = 0;
    std::uint32_t m_initial_tcp_rtt = 0;
    std::uint64_t m_cp_rtt_sum = 0;
    std::uint64_t m_ps_rtt_sum = 0;
    std::uint32_t m_cp_rtt_packets = 0;
    std::uint32_t m_ps_rtt_packets = 0;
    std::uint32_t m_last_cp_rtt = 0;
    std::uint64_t m_cs_bytes = 0;
    std::uint64_t m_sc_bytes = 0;
    ptime m_start_time{boost::posix_time::not_a_date_time};
    const TcpSession* m_session = nullptr;
    std::uint32_t m_cs_ack_packets = 0, m_cs_data_packets = 0, m_cs_duplicate_packets = 0, m_cs_packets = 0,
                  m_cs_missing_packets = 0;
    std::uint32_t m_sc_ack_packets = 0, m_sc_data_packets = 0, m_sc_duplicate_packets = 0, m_sc_packets = 0,
                  m_sc_missing_packets = 0;
    std::uint32_t m_vxlan_id = 0;
    bool m_new_flow = true;
    bool m_valid = false;
    // addFlowFields reports addresses, ports and MAC addresses with client and
    // server exchanged (a message the DPI engine saw the other way round).
    bool m_reverse_direction = false;
    // Client pure-ACK, data, retransmission, total; then the same of the server.
    std::int32_t m_base_counts[8] = {};

protected:
    // addFlowFields without the time terms.
    void addFlowValues(Event& event, const FlowTerms& terms, bool byte_counts) const;
    void moveTimes(const ptime& t);
};

// One per session, owned by the flow handler: bytes come from the session.
class FullFlowMetrics : public FlowMetricsBase {
public:
    void reset(const TcpSession& session);
    using FlowMetricsBase::reset;
    void updateStats(bool fromClient, const DSSL_Pkt* packet);
};

// Owned by protocol plugins and handlers, per flow or per transaction:
// bytes are what the owner hands over.
class AppFlowMetrics : public FlowMetricsBase {
public:
    void updateStats(bool fromClient, const DSSL_Pkt* packet, unsigned len);
};

// Name of a cipher suite id (SSL 2.0 kinds as 3-byte ids); "UNKNOWN" when
// the id is not in the table. The text is static.
const char* ssl_GetCipherSuiteName(unsigned id);

}  // namespace ferrowind
