#include <ferrowind/FlowMetrics.hpp>

#include <dssl/ssl_session.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace ferrowind {

namespace flow_metrics_impl {

using boost::posix_time::ptime;

const ptime EPOCH(boost::gregorian::date(1970, 1, 1));

bool isTcpSession(const TcpSession* s) {
    return s->type != SESSION_TYPE_UDP && s->type != SESSION_TYPE_IP && s->type != SESSION_TYPE_ARP;
}

std::int64_t micros(const ptime& t) { return (t - EPOCH).total_microseconds(); }

void setRawText(Event& event, Vocabulary::TermRef term, const char* text, std::size_t length) {
    event.insert(term, Event::BlobParams(event.getAllocator(), text, length));
}

}  // namespace flow_metrics_impl

using flow_metrics_impl::EPOCH;

void FlowMetricsBase::clear_all_metrics() {
    m_first_time = ptime(boost::posix_time::not_a_date_time);
    m_last_time = ptime(boost::posix_time::not_a_date_time);
    m_cp_handshake_rtt = m_initial_tcp_rtt = 0;
    m_cp_rtt_sum = m_ps_rtt_sum = 0;
    m_cp_rtt_packets = m_ps_rtt_packets = m_last_cp_rtt = 0;
    m_cs_bytes = m_sc_bytes = 0;
    m_cs_ack_packets = m_cs_data_packets = m_cs_duplicate_packets = m_cs_packets = m_cs_missing_packets = 0;
    m_sc_ack_packets = m_sc_data_packets = m_sc_duplicate_packets = m_sc_packets = m_sc_missing_packets = 0;
    std::fill(std::begin(m_base_counts), std::end(m_base_counts), 0);
    m_source_name = nullptr;
}

void FlowMetricsBase::reset(const ptime& t) {
    clear_all_metrics();
    m_have_link_info = false;
    m_current_time = m_start_time = t;
    m_session = nullptr;
    m_valid = true;
}

void FullFlowMetrics::reset(const TcpSession& session) {
    m_new_flow = true;
    clear_all_metrics();
    m_have_link_info = false;
    m_valid = true;
    m_current_time = m_start_time = ptime_from_timeval(&session.last_packet_time);
    m_session = &session;
}

void FullFlowMetrics::updateStats(bool fromClient, const DSSL_Pkt* packet) {
    m_new_flow = true;
    if (packet && packet->owner_session) {
        const TcpSession* s = packet->owner_session;
        if (fromClient)
            m_cs_bytes = s->client_stream.byte_count;
        else
            m_sc_bytes = s->server_stream.byte_count;
    }
    update(fromClient, packet);
}

void AppFlowMetrics::updateStats(bool fromClient, const DSSL_Pkt* packet, unsigned len) {
    if (packet) (fromClient ? m_cs_bytes : m_sc_bytes) += len;
    update(fromClient, packet);
}

void FlowMetricsBase::moveTimes(const ptime& t) {
    if (t.is_special()) return;
    if (m_first_time.is_not_a_date_time()) {
        m_first_time = m_last_time = t;
    } else if (m_last_time < t) {
        m_last_time = t;
    }
}

void FlowMetricsBase::update(bool fromClient, const DSSL_Pkt* packet) {
    if (!packet) {
        ++(fromClient ? m_cs_missing_packets : m_sc_missing_packets);
        if (m_session) {
            m_current_time = ptime_from_timeval(&m_session->last_packet_time);
            moveTimes(m_current_time);
        }
        return;
    }
    m_source_name = packet->source_name;
    m_vxlan_id = packet->vxlan_id;
    if (!m_session) setStartingCounts(fromClient, packet);
    if (!m_session) return;  // a packet without a session: nothing to read counters from
    updatePktCounts();
    m_current_time = ptime_from_timeval(&packet->capture_time);
    moveTimes(m_current_time);

    const TcpSession* s = m_session;
    if (flow_metrics_impl::isTcpSession(s)) {
        const std::int64_t syn_acked = micros_from_timeval(s->server_stream.syn_acked_time);
        if (m_cp_handshake_rtt == 0) {
            const std::int64_t server_syn = micros_from_timeval(s->server_stream.first_packet_time);
            if (syn_acked && server_syn && syn_acked > server_syn)
                m_cp_handshake_rtt = static_cast<std::uint32_t>(syn_acked - server_syn);
        }
        if (m_initial_tcp_rtt == 0 && (s->client_stream.state_flags & STREAM_SYN_SEEN) &&
            (s->server_stream.state_flags & STREAM_SYN_SEEN)) {
            const std::int64_t client_syn = micros_from_timeval(s->client_stream.first_packet_time);
            if (syn_acked && client_syn && syn_acked > client_syn)
                m_initial_tcp_rtt = static_cast<std::uint32_t>(syn_acked - client_syn);
        }
        if (packet->pkt_flags & PKT_FLAG_ACKED_EXACTLY) {
            const std::int64_t sent = micros_from_timeval(packet->capture_time);
            const std::int64_t acked = micros_from_timeval(packet->acked_at);
            if (acked && sent < acked) {
                const auto sample = static_cast<std::uint32_t>(acked - sent);
                if (!fromClient) {
                    m_cp_rtt_sum += sample;
                    ++m_cp_rtt_packets;
                    m_last_cp_rtt = sample;
                } else {
                    m_ps_rtt_sum += sample;
                    ++m_ps_rtt_packets;
                }
            }
        }
    }

    if (!m_have_link_info && packet->eth_hdr && packet->link_type == 1) {
        const unsigned char* eth = packet->eth_hdr;
        std::memcpy(fromClient ? m_client_mac : m_server_mac, eth + 6, 6);
        std::memcpy(fromClient ? m_server_mac : m_client_mac, eth, 6);
        std::fill(std::begin(m_vlan_tags), std::end(m_vlan_tags), 0);
        m_vlan_id = 0;
        for (int i = 0; i < DSSL_VLAN_SLOTS && packet->vlan_ids[i] != 0; ++i) {
            m_vlan_tags[i] = packet->vlan_ids[i];
            m_vlan_id = packet->vlan_ids[i];
        }
        m_have_link_info = true;
    }
}

void FlowMetricsBase::setStartingCounts(bool fromClient, const DSSL_Pkt* packet) {
    m_session = packet->owner_session;
    std::fill(std::begin(m_base_counts), std::end(m_base_counts), 0);
    if (m_new_flow || !m_session) return;
    const TcpStream& c = m_session->client_stream;
    const TcpStream& sv = m_session->server_stream;
    const std::uint32_t values[8] = {c.empty_ack_count,       c.data_packet_count, c.retransmission_count,
                                     c.packet_count,          sv.empty_ack_count,  sv.data_packet_count,
                                     sv.retransmission_count, sv.packet_count};
    for (int i = 0; i < 8; ++i) m_base_counts[i] = static_cast<std::int32_t>(values[i]);
    // The packet at hand belongs to the new count: take it back out.
    std::int32_t* base = m_base_counts + (fromClient ? 0 : 4);
    if (flow_metrics_impl::isTcpSession(m_session) && packet->tcp_hdr) {
        if (packet->payload_length) {
            if (base[1] > 0) --base[1];
        } else if (PKT_HAS_TCP_FLAG(packet, DSSL_TCP_ACK)) {
            if (base[0] > 0) --base[0];
        }
    }
    if (base[3] > 0) --base[3];
}

void FlowMetricsBase::updatePktCounts() {
    if (!m_session) return;
    const TcpStream& c = m_session->client_stream;
    const TcpStream& s = m_session->server_stream;
    const std::int32_t* b = m_base_counts;
    m_cs_ack_packets = c.empty_ack_count - static_cast<std::uint32_t>(b[0]);
    m_cs_data_packets = c.data_packet_count - static_cast<std::uint32_t>(b[1]);
    m_cs_duplicate_packets = c.retransmission_count - static_cast<std::uint32_t>(b[2]);
    m_cs_packets = c.packet_count - static_cast<std::uint32_t>(b[3]);
    m_sc_ack_packets = s.empty_ack_count - static_cast<std::uint32_t>(b[4]);
    m_sc_data_packets = s.data_packet_count - static_cast<std::uint32_t>(b[5]);
    m_sc_duplicate_packets = s.retransmission_count - static_cast<std::uint32_t>(b[6]);
    m_sc_packets = s.packet_count - static_cast<std::uint32_t>(b[7]);
}

namespace flow_metrics_impl {

// Every flow event formats its addresses: written by hand, printf costs more than the rest.
char* putDecimal(char* out, unsigned value) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n != 0) *out++ = digits[--n];
    return out;
}

// The decimal text of each byte value in four bytes: up to three digits,
// then their count in the last byte.
constexpr std::array<std::array<char, 4>, 256> BYTE_DECIMALS = [] {
    std::array<std::array<char, 4>, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        std::array<char, 4>& text = table[value];
        unsigned n = 0;
        if (value >= 100) text[n++] = static_cast<char>('0' + value / 100);
        if (value >= 10) text[n++] = static_cast<char>('0' + value / 10 % 10);
        text[n++] = static_cast<char>('0' + value % 10);
        text[3] = static_cast<char>(n);
    }
    return table;
}();

char* putHexByte(char* out, unsigned char byte) {
    static const char digits[] = "0123456789ABCDEF";
    *out++ = digits[byte >> 4];
    *out++ = digits[byte & 15];
    return out;
}

// "AA:BB:CC:DD:EE:FF"; returns its length.
std::size_t formatMac(const unsigned char* m, char* out) {
    char* p = out;
    for (int i = 0; i < 6; ++i) {
        if (i != 0) *p++ = ':';
        p = putHexByte(p, m[i]);
    }
    *p = '\0';
    return static_cast<std::size_t>(p - out);
}

}  // namespace flow_metrics_impl

unsigned FlowMetricsBase::formatAddress(const ip_addr& a, char* out) {
    using flow_metrics_impl::putDecimal;
    using flow_metrics_impl::putHexByte;
    const unsigned char* p = a.addr;
    int n;
    if (a.len == 4) {
        // Each byte's digits copied as four bytes: what follows them is
        // overwritten by the next dot or the final NUL.
        using flow_metrics_impl::BYTE_DECIMALS;
        char* end = out;
        for (int i = 0; i < 4; ++i) {
            if (i != 0) *end++ = '.';
            const std::array<char, 4>& digits = BYTE_DECIMALS[p[i]];
            std::memcpy(end, digits.data(), 4);
            end += digits[3];
        }
        *end = '\0';
        n = static_cast<int>(end - out);
    } else if (a.len == 16) {
        char* end = out;
        for (int i = 0; i < 16; i += 2) {
            if (i != 0) *end++ = ':';
            end = putHexByte(putHexByte(end, p[i]), p[i + 1]);
        }
        *end = '\0';
        n = static_cast<int>(end - out);
    } else {
        n = std::snprintf(out, 48, "%s", "<invalid IP adrress type>");
    }
    return n > 0 ? static_cast<unsigned>(n) : 0;
}

void FlowMetricsBase::addClientIp(Event& event, Vocabulary::TermRef term) const {
    if (!m_session) return;
    char buf[48];
    const unsigned n = formatAddress(m_session->client_stream.endpoint, buf);
    flow_metrics_impl::setRawText(event, term, buf, n);
}

void FlowMetricsBase::addServerIp(Event& event, Vocabulary::TermRef term) const {
    if (!m_session) return;
    char buf[48];
    const unsigned n = formatAddress(m_session->server_stream.endpoint, buf);
    flow_metrics_impl::setRawText(event, term, buf, n);
}

void FlowMetricsBase::formatSSLVersion(unsigned short version, char* out) {
    using flow_metrics_impl::putDecimal;
    const bool two_bytes = version >= 256;
    char* end = putDecimal(out, two_bytes ? version >> 8 : version);
    *end++ = '.';
    end = putDecimal(end, two_bytes ? version & 0xFF : 0u);
    *end = '\0';
}

void FlowMetricsBase::bin_to_hex_string(const unsigned char* data, unsigned len, char* out) {
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < len; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    out[2 * len] = '\0';
}

std::int64_t FlowMetricsBase::micros_from_timeval(const timeval& tv) {
    return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + static_cast<std::int64_t>(tv.tv_usec);
}

FlowMetricsBase::ptime FlowMetricsBase::ptime_from_timeval(const timeval* tv) {
    // EPOCH + microseconds(...) as boost adds two ordinary times (a packet's
    // time is never a special one), without its checks for special values:
    // every packet of a flow takes this.
    static_assert(boost::posix_time::time_duration::ticks_per_second() == 1'000'000);
    constexpr std::int64_t EPOCH_COUNT = 2'440'588LL * 86'400'000'000LL;  // 1970-01-01, in ticks
    return ptime(ptime::time_rep_type(EPOCH_COUNT + micros_from_timeval(*tv)));
}

namespace flow_metrics_impl {

// Adders that leave out the terms no stream takes (FlowTerms::isLeftOut).
struct Adder {
    Event& event;
    template <typename T>
    void operator()(Vocabulary::TermRef term, const T& value) const {
        if (!FlowTerms::isLeftOut(term)) event.insert(term, value);
    }
    template <typename... Length>
    void text(Vocabulary::TermRef term, const char* value, Length... length) const {
        if (!FlowTerms::isLeftOut(term)) event.setString(term, value, length...);
    }
    void raw(Vocabulary::TermRef term, const char* value, std::size_t length) const {
        if (!FlowTerms::isLeftOut(term)) setRawText(event, term, value, length);
    }
};

}  // namespace flow_metrics_impl

void FlowMetricsBase::addFlowFields(Event& event, const FlowTerms& t, bool byte_counts) const {
    const flow_metrics_impl::Adder put{event};
    addFlowValues(event, t, byte_counts);
    // The time terms close the flow vocabulary: added last, they keep a
    // caller's append run nearly in order.
    put(t.m_time_date, m_start_time);
    put(t.m_time_time, m_start_time);
    put(t.m_time_date_time, m_start_time);
    if (!m_start_time.is_special())
        put(t.m_time_epoch_time,
            static_cast<unsigned int>(flow_metrics_impl::micros(m_start_time) / 1000000));
    put(t.m_time_clf_date, m_start_time);
    put(t.m_time_iso8601, m_start_time);
    put(t.m_time_end_time, m_last_time);
}

void FlowMetricsBase::addFlowValues(Event& event, const FlowTerms& t, bool byte_counts) const {
    const flow_metrics_impl::Adder put{event};
    // Longest text: an IPv6 address in brackets with a port; 64 hex digits.
    char buf[72];

    // The terms go in about the order of the flow vocabulary, which keeps a
    // caller's append run cheap to sort.
    const auto add_byte_counts = [&] {
        if (!byte_counts) return;
        put(t.m_flow_cs_bytes, static_cast<unsigned long>(m_cs_bytes));
        put(t.m_flow_sc_bytes, static_cast<unsigned long>(m_sc_bytes));
        put(t.m_flow_bytes, static_cast<unsigned long>(m_cs_bytes + m_sc_bytes));
    };
    if (m_vxlan_id) put(t.m_flow_vxlan_id, static_cast<unsigned int>(m_vxlan_id));
    if (m_source_name) put.text(t.m_flow_interface_name, m_source_name);
    if (!m_session) {
        add_byte_counts();
        return;
    }
    const TcpSession* s = m_session;
    const TcpStream& cs = s->client_stream;
    const TcpStream& ss = s->server_stream;

    const bool swap = m_reverse_direction;
    addClientIp(event, swap ? t.m_flow_s_ip : t.m_flow_c_ip);
    addServerIp(event, swap ? t.m_flow_c_ip : t.m_flow_s_ip);
    put(swap ? t.m_flow_s_port : t.m_flow_c_port, static_cast<unsigned int>(cs.port));
    put(swap ? t.m_flow_c_port : t.m_flow_s_port, static_cast<unsigned int>(ss.port));
    if (!event.isDefined(t.m_flow_canceled) && (cs.state_flags & STREAM_RST_SEEN))
        put(t.m_flow_canceled, 1u);
    else if (!event.isDefined(t.m_flow_refused) && (ss.state_flags & STREAM_RST_SEEN))
        put(t.m_flow_refused, 1u);

    const Vocabulary::TermRef type = event.getType();
    if ((type == t.m_flow_tcp_event || type == t.m_flow_udp_event) &&
        !FlowTerms::isLeftOut(t.m_flow_connection)) {
        const bool v6 = ss.endpoint.len == 16;
        char* p = buf;
        if (v6) *p++ = '[';
        p += formatAddress(ss.endpoint, p);
        if (v6) *p++ = ']';
        *p++ = ':';
        p = flow_metrics_impl::putDecimal(p, ss.port);
        put.text(t.m_flow_connection, buf, static_cast<std::size_t>(p - buf));
    }
    if (m_have_link_info) {
        put.raw(swap ? t.m_flow_s_mac : t.m_flow_c_mac, buf, flow_metrics_impl::formatMac(m_client_mac, buf));
        put.raw(swap ? t.m_flow_c_mac : t.m_flow_s_mac, buf, flow_metrics_impl::formatMac(m_server_mac, buf));
        if (m_vlan_id) {
            put(t.m_flow_vlan_id, static_cast<unsigned int>(m_vlan_id));
            for (std::uint16_t tag : m_vlan_tags) {
                if (tag) put(t.m_flow_vlan_tags, static_cast<unsigned int>(tag));
            }
        }
    }
    put(t.m_flow_cs_packets, m_cs_packets);
    put(t.m_flow_sc_packets, m_sc_packets);

    std::uint32_t rtt = 0;
    const bool tcp = flow_metrics_impl::isTcpSession(s);
    if (tcp) {
        put(t.m_flow_cs_data_packets, m_cs_data_packets);
        put(t.m_flow_sc_data_packets, m_sc_data_packets);
        put(t.m_flow_cs_ack_packets, m_cs_ack_packets);
        put(t.m_flow_sc_ack_packets, m_sc_ack_packets);
        put(t.m_flow_cs_duplicate_packets, m_cs_duplicate_packets);
        put(t.m_flow_sc_duplicate_packets, m_sc_duplicate_packets);

        // The latest client-side sample is left out (with a whole flow the
        // handshake round trip stands in for it). Worked on copies: the
        // stored sum and count never drift however often events are built.
        std::uint64_t cp_sum = m_cp_rtt_sum;
        std::uint32_t cp_count = m_cp_rtt_packets;
        if (cp_count) {
            --cp_count;
            cp_sum -= m_last_cp_rtt;
        }
        if (m_new_flow) {
            cp_sum += m_cp_handshake_rtt;
            ++cp_count;
        }
        rtt = cp_count ? static_cast<std::uint32_t>(cp_sum / cp_count) : 0;
        const auto ps_rtt =
            m_ps_rtt_packets ? static_cast<std::uint32_t>(m_ps_rtt_sum / m_ps_rtt_packets) : 0u;
        put(t.m_flow_cp_rtt, static_cast<unsigned int>(rtt));
        put(t.m_flow_ps_rtt, static_cast<unsigned int>(ps_rtt));
        put(t.m_flow_cp_rtt_sum, static_cast<unsigned long>(cp_sum));
        put(t.m_flow_ps_rtt_sum, static_cast<unsigned long>(m_ps_rtt_sum));
        put(t.m_flow_cp_rtt_packets, static_cast<unsigned int>(cp_count));
        put(t.m_flow_ps_rtt_packets, static_cast<unsigned int>(m_ps_rtt_packets));
    }
    std::int64_t taken = 0;
    if (!m_first_time.is_special() && !m_last_time.is_special() && m_first_time < m_last_time)
        taken = (m_last_time - m_first_time).total_microseconds();
    put(t.m_flow_time_taken, static_cast<unsigned int>(taken + rtt));
    add_byte_counts();
    if (s->type == SESSION_TYPE_UDP)
        put.text(t.m_flow_transport, "udp");
    else if (tcp)  // also a TCP session the session library has given up on
        put.text(t.m_flow_transport, "tcp");
    if (tcp) {
        put(t.m_flow_cs_missing_packets, m_cs_missing_packets);
        put(t.m_flow_sc_missing_packets, m_sc_missing_packets);
    }

    const DSSL_Session* ssl = s->ssl_session;
    if (ssl) {
        formatSSLVersion(ssl->client_version, buf);
        put.text(t.m_flow_ssl_client_hello_version, buf);
        formatSSLVersion(ssl->version, buf);
        put.text(t.m_flow_ssl_version, buf);
        if (ssl->handshake_time) put(t.m_flow_ssl_time, static_cast<unsigned int>(ssl->handshake_time));
    }
    if (type != t.m_flow_tcp_event) return;
    if (m_initial_tcp_rtt) put(t.m_flow_initial_tcp_rtt, static_cast<unsigned int>(m_initial_tcp_rtt));
    if (!ssl) return;

    if (ssl->server_stack.state > 1) {
        bin_to_hex_string(ssl->session_id, sizeof(ssl->session_id), buf);
        put.text(t.m_flow_ssl_session_id, buf);
    }
    const unsigned width = ssl->ssl2_hello ? 3 : 2;
    if (ssl->client_cipher_suites) {
        for (unsigned i = 0; i + width <= ssl->client_cipher_suites_len; i += width) {
            const unsigned char* p = ssl->client_cipher_suites + i;
            const unsigned id = width == 3 ? (p[0] << 16) | (p[1] << 8) | p[2] : (p[0] << 8) | p[1];
            put(t.m_flow_ssl_client_cipher_suite_id, static_cast<unsigned int>(id));
            put.text(t.m_flow_ssl_client_cipher_suite_name, ssl_GetCipherSuiteName(id));
        }
    }
    if (ssl->client_compression_methods) {
        for (unsigned i = 0; i < ssl->client_compression_count; ++i)
            put(t.m_flow_ssl_client_compression_method,
                static_cast<unsigned int>(ssl->client_compression_methods[i]));
    }
    put(t.m_flow_ssl_cipher_suite_id, static_cast<unsigned int>(ssl->wire_cipher_suite));
    put.text(t.m_flow_ssl_cipher_suite_name, ssl_GetCipherSuiteName(ssl->wire_cipher_suite));
    put(t.m_flow_ssl_compression_method, static_cast<unsigned int>(ssl->compression_method));

    const DSSL_CertificateInfo& cert = ssl->certificate;
    if (cert.fingerprint_flags & DSSL_CERT_FP_MD5) {
        bin_to_hex_string(cert.md5_fingerprint, sizeof(cert.md5_fingerprint), buf);
        put.text(t.m_flow_ssl_cert_md5, buf);
    }
    if (cert.fingerprint_flags & DSSL_CERT_FP_SHA1) {
        bin_to_hex_string(cert.sha1_fingerprint, sizeof(cert.sha1_fingerprint), buf);
        put.text(t.m_flow_ssl_cert_sha1, buf);
    }
    if (cert.fingerprint_flags & DSSL_CERT_FP_SHA256) {
        bin_to_hex_string(cert.sha256_fingerprint, sizeof(cert.sha256_fingerprint), buf);
        put.text(t.m_flow_ssl_cert_sha256, buf);
    }
    // The summary's fixed arrays are NUL-terminated by the certificate decoder;
    // bound the reads anyway.
    const auto text = [&put](Vocabulary::TermRef term, const char* field, std::size_t size) {
        put.text(term, field, strnlen(field, size));
    };
    text(t.m_flow_ssl_cert_subject, cert.subject, sizeof(cert.subject));
    text(t.m_flow_ssl_cert_issuer, cert.issuer, sizeof(cert.issuer));
    text(t.m_flow_ssl_cert_serialnumber, cert.serial_number, sizeof(cert.serial_number));
    text(t.m_flow_ssl_cert_validity_not_after, cert.not_after, sizeof(cert.not_after));
    text(t.m_flow_ssl_cert_validity_not_before, cert.not_before, sizeof(cert.not_before));
    text(t.m_flow_ssl_cert_signature_algorithm, cert.signature_algorithm, sizeof(cert.signature_algorithm));
    text(t.m_flow_ssl_cert_public_key_algorithm, cert.public_key_algorithm,
         sizeof(cert.public_key_algorithm));
    if (cert.public_key_bits != -1)
        put(t.m_flow_ssl_cert_public_key_bit_length, static_cast<int>(cert.public_key_bits));
    if (cert.self_signed != 255) put(t.m_flow_ssl_cert_self_signed, static_cast<int>(cert.self_signed));
}

}  // namespace ferrowind
