#include <ferrowind/FlowTerms.hpp>

#include <algorithm>

namespace ferrowind {

const std::string FlowTerms::VOCAB_FLOW_C_IP = "flow.c-ip";
const std::string FlowTerms::VOCAB_FLOW_S_IP = "flow.s-ip";
const std::string FlowTerms::VOCAB_FLOW_C_PORT = "flow.c-port";
const std::string FlowTerms::VOCAB_FLOW_S_PORT = "flow.s-port";
const std::string FlowTerms::VOCAB_FLOW_CONNECTION = "flow.connection";
const std::string FlowTerms::VOCAB_FLOW_INTERFACE_NAME = "flow.interface-name";
const std::string FlowTerms::VOCAB_FLOW_HOSTNAME = "flow.hostname";
const std::string FlowTerms::VOCAB_FLOW_C_MAC = "flow.c-mac";
const std::string FlowTerms::VOCAB_FLOW_S_MAC = "flow.s-mac";
const std::string FlowTerms::VOCAB_FLOW_VLAN_ID = "flow.vlan-id";
const std::string FlowTerms::VOCAB_FLOW_SSL_TIME = "flow.ssl-time";
const std::string FlowTerms::VOCAB_FLOW_SSL_VERSION = "flow.ssl-version";
const std::string FlowTerms::VOCAB_FLOW_CS_PACKETS = "flow.cs-packets";
const std::string FlowTerms::VOCAB_FLOW_SC_PACKETS = "flow.sc-packets";
const std::string FlowTerms::VOCAB_FLOW_CS_ACK_PACKETS = "flow.cs-ack-packets";
const std::string FlowTerms::VOCAB_FLOW_SC_ACK_PACKETS = "flow.sc-ack-packets";
const std::string FlowTerms::VOCAB_FLOW_CS_DUPLICATE_PACKETS = "flow.cs-duplicate-packets";
const std::string FlowTerms::VOCAB_FLOW_SC_DUPLICATE_PACKETS = "flow.sc-duplicate-packets";
const std::string FlowTerms::VOCAB_FLOW_REFUSED = "flow.refused";
const std::string FlowTerms::VOCAB_FLOW_CANCELED = "flow.canceled";
const std::string FlowTerms::VOCAB_FLOW_CP_RTT = "flow.cp-rtt";
const std::string FlowTerms::VOCAB_FLOW_PS_RTT = "flow.ps-rtt";
const std::string FlowTerms::VOCAB_FLOW_CP_RTT_SUM = "flow.cp-rtt-sum";
const std::string FlowTerms::VOCAB_FLOW_PS_RTT_SUM = "flow.ps-rtt-sum";
const std::string FlowTerms::VOCAB_FLOW_CP_RTT_PACKETS = "flow.cp-rtt-packets";
const std::string FlowTerms::VOCAB_FLOW_PS_RTT_PACKETS = "flow.ps-rtt-packets";
const std::string FlowTerms::VOCAB_FLOW_TIME_TAKEN = "flow.time-taken";
const std::string FlowTerms::VOCAB_FLOW_TCP_STATUS = "flow.tcp-status";
const std::string FlowTerms::VOCAB_FLOW_CS_BYTES = "flow.cs-bytes";
const std::string FlowTerms::VOCAB_FLOW_SC_BYTES = "flow.sc-bytes";
const std::string FlowTerms::VOCAB_FLOW_TRANSPORT = "flow.transport";
const std::string FlowTerms::VOCAB_FLOW_SSL_CLIENT_HELLO_VERSION = "flow.ssl-client-hello-version";
const std::string FlowTerms::VOCAB_FLOW_SSL_CLIENT_CIPHER_SUITE_ID = "flow.ssl-client-cipher-suite-id";
const std::string FlowTerms::VOCAB_FLOW_SSL_CLIENT_CIPHER_SUITE_NAME = "flow.ssl-client-cipher-suite-name";
const std::string FlowTerms::VOCAB_FLOW_SSL_CLIENT_COMPRESSION_METHOD = "flow.ssl-client-compression-method";
const std::string FlowTerms::VOCAB_FLOW_SSL_CIPHER_SUITE_ID = "flow.ssl-cipher-suite-id";
const std::string FlowTerms::VOCAB_FLOW_SSL_CIPHER_SUITE_NAME = "flow.ssl-cipher-suite-name";
const std::string FlowTerms::VOCAB_FLOW_SSL_COMPRESSION_METHOD = "flow.ssl-compression-method";
const std::string FlowTerms::VOCAB_FLOW_SSL_CERT_MD5 = "flow.ssl-cert-md5";
const std::string FlowTerms::VOCAB_FLOW_SSL_CERT_SHA1 = "flow.ssl-cert-sha1";
const std::string FlowTerms::VOCAB_FLOW_SSL_CERT_SHA256 = "flow.ssl-cert-sha256";
const std::string FlowTerms::VOCAB_FLOW_SSL_CERT_SUBJECT = "flow.ssl-cert-subject";
const std::string FlowTerms::VOCAB_FLOW_SSL_CERT_ISSUER = "flow.ssl-cert-issuer";
const std::string FlowTerms::VOCAB_FLOW_SSL_CERT_SERIALNUMBER = "flow.ssl-cert-serialnumber";
const std::string FlowTerms::VOCAB_FLOW_SSL_CERT_VALIDITY_NOT_AFTER = "flow.ssl-cert-validity-not-after";
const std::string FlowTerms::VOCAB_FLOW_SSL_CERT_VALIDITY_NOT_BEFORE = "flow.ssl-cert-validity-not-before";
const std::string FlowTerms::VOCAB_FLOW_SSL_SESSION_ID = "flow.ssl-session-id";
const std::string FlowTerms::VOCAB_FLOW_SSL_CERT_SIGNATURE_ALGORITHM = "flow.ssl-cert-signature-algorithm";
const std::string FlowTerms::VOCAB_FLOW_SSL_CERT_PUBLIC_KEY_ALGORITHM = "flow.ssl-cert-public-key-algorithm";
const std::string FlowTerms::VOCAB_FLOW_SSL_CERT_PUBLIC_KEY_BIT_LENGTH =
    "flow.ssl-cert-public-key-bit-length";
const std::string FlowTerms::VOCAB_FLOW_SSL_CERT_SELF_SIGNED = "flow.ssl-cert-self-signed";
const std::string FlowTerms::VOCAB_TIME_DATE = "time.date";
const std::string FlowTerms::VOCAB_TIME_TIME = "time.time";
const std::string FlowTerms::VOCAB_TIME_DATE_TIME = "time.date-time";
const std::string FlowTerms::VOCAB_FLOW_FLOW_ID = "flow.flow-id";
const std::string FlowTerms::VOCAB_FLOW_PROTOCOL_STACK = "flow.protocol-stack";
const std::string FlowTerms::VOCAB_FLOW_FILE_SERVER_ID = "flow.file-server-id";
const std::string FlowTerms::VOCAB_FLOW_CAPTURE_BUCKET_DATE = "flow.capture-bucket-date";
const std::string FlowTerms::VOCAB_FLOW_VXLAN_ID = "flow.vxlan-id";
const std::string FlowTerms::VOCAB_FLOW_VLAN_TAGS = "flow.vlan-tags";

const char* const FlowTerms::TERM_NAMES[] = {
    "flow.c-ip",
    "flow.s-ip",
    "flow.c-port",
    "flow.s-port",
    "flow.connection",
    "flow.interface-name",
    "flow.hostname",
    "flow.c-mac",
    "flow.s-mac",
    "flow.vlan-id",
    "flow.vlan-tags",
    "flow.refused",
    "flow.canceled",
    "flow.ssl-time",
    "flow.ssl-version",
    "flow.cs-packets",
    "flow.sc-packets",
    "flow.cs-data-packets",
    "flow.sc-data-packets",
    "flow.cs-ack-packets",
    "flow.sc-ack-packets",
    "flow.cs-duplicate-packets",
    "flow.sc-duplicate-packets",
    "flow.cp-rtt",
    "flow.ps-rtt",
    "flow.cp-rtt-sum",
    "flow.ps-rtt-sum",
    "flow.cp-rtt-packets",
    "flow.ps-rtt-packets",
    "flow.time-taken",
    "flow.tcp-status",
    "flow.cs-bytes",
    "flow.sc-bytes",
    "flow.transport",
    "flow.ssl-client-hello-version",
    "flow.ssl-client-cipher-suite-id",
    "flow.ssl-client-cipher-suite-name",
    "flow.ssl-client-compression-method",
    "flow.ssl-cipher-suite-id",
    "flow.ssl-cipher-suite-name",
    "flow.ssl-compression-method",
    "flow.ssl-cert-md5",
    "flow.ssl-cert-sha1",
    "flow.ssl-cert-sha256",
    "flow.ssl-cert-subject",
    "flow.ssl-cert-issuer",
    "flow.ssl-cert-serialnumber",
    "flow.ssl-cert-validity-not-after",
    "flow.ssl-cert-validity-not-before",
    "flow.ssl-session-id",
    "flow.ssl-cert-signature-algorithm",
    "flow.ssl-cert-public-key-algorithm",
    "flow.ssl-cert-public-key-bit-length",
    "flow.ssl-cert-self-signed",
    "time.date",
    "time.time",
    "time.date-time",
    "time.epoch-time",
    "time.clf-date",
    "time.iso8601",
    "time.end-time",
    "flow.tcp-event",
    "flow.udp-event",
    "flow.protocol",
    "flow.bytes",
    "flow.cs-missing-packets",
    "flow.sc-missing-packets",
    "flow.cs-content",
    "flow.sc-content",
    "flow.cs-send-time",
    "flow.sc-reply-time",
    "flow.sc-send-time",
    "flow.flow-id",
    "flow.protocol-stack",
    "flow.file-server-id",
    "flow.capture-bucket-date",
    "flow.initial-tcp-rtt",
    "flow.vxlan-id",
};

void FlowTerms::loadTerms(const Vocabulary& vocabulary) {
    struct Slot {
        const char* name;
        TermRef FlowTerms::*ref;
    };
    static const Slot slots[] = {
        {"flow.c-ip", &FlowTerms::m_flow_c_ip},
        {"flow.s-ip", &FlowTerms::m_flow_s_ip},
        {"flow.c-port", &FlowTerms::m_flow_c_port},
        {"flow.s-port", &FlowTerms::m_flow_s_port},
        {"flow.connection", &FlowTerms::m_flow_connection},
        {"flow.interface-name", &FlowTerms::m_flow_interface_name},
        {"flow.hostname", &FlowTerms::m_flow_hostname},
        {"flow.c-mac", &FlowTerms::m_flow_c_mac},
        {"flow.s-mac", &FlowTerms::m_flow_s_mac},
        {"flow.vlan-id", &FlowTerms::m_flow_vlan_id},
        {"flow.vlan-tags", &FlowTerms::m_flow_vlan_tags},
        {"flow.refused", &FlowTerms::m_flow_refused},
        {"flow.canceled", &FlowTerms::m_flow_canceled},
        {"flow.ssl-time", &FlowTerms::m_flow_ssl_time},
        {"flow.ssl-version", &FlowTerms::m_flow_ssl_version},
        {"flow.cs-packets", &FlowTerms::m_flow_cs_packets},
        {"flow.sc-packets", &FlowTerms::m_flow_sc_packets},
        {"flow.cs-data-packets", &FlowTerms::m_flow_cs_data_packets},
        {"flow.sc-data-packets", &FlowTerms::m_flow_sc_data_packets},
        {"flow.cs-ack-packets", &FlowTerms::m_flow_cs_ack_packets},
        {"flow.sc-ack-packets", &FlowTerms::m_flow_sc_ack_packets},
        {"flow.cs-duplicate-packets", &FlowTerms::m_flow_cs_duplicate_packets},
        {"flow.sc-duplicate-packets", &FlowTerms::m_flow_sc_duplicate_packets},
        {"flow.cp-rtt", &FlowTerms::m_flow_cp_rtt},
        {"flow.ps-rtt", &FlowTerms::m_flow_ps_rtt},
        {"flow.cp-rtt-sum", &FlowTerms::m_flow_cp_rtt_sum},
        {"flow.ps-rtt-sum", &FlowTerms::m_flow_ps_rtt_sum},
        {"flow.cp-rtt-packets", &FlowTerms::m_flow_cp_rtt_packets},
        {"flow.ps-rtt-packets", &FlowTerms::m_flow_ps_rtt_packets},
        {"flow.time-taken", &FlowTerms::m_flow_time_taken},
        {"flow.tcp-status", &FlowTerms::m_flow_tcp_status},
        {"flow.cs-bytes", &FlowTerms::m_flow_cs_bytes},
        {"flow.sc-bytes", &FlowTerms::m_flow_sc_bytes},
        {"flow.transport", &FlowTerms::m_flow_transport},
        {"flow.ssl-client-hello-version", &FlowTerms::m_flow_ssl_client_hello_version},
        {"flow.ssl-client-cipher-suite-id", &FlowTerms::m_flow_ssl_client_cipher_suite_id},
        {"flow.ssl-client-cipher-suite-name", &FlowTerms::m_flow_ssl_client_cipher_suite_name},
        {"flow.ssl-client-compression-method", &FlowTerms::m_flow_ssl_client_compression_method},
        {"flow.ssl-cipher-suite-id", &FlowTerms::m_flow_ssl_cipher_suite_id},
        {"flow.ssl-cipher-suite-name", &FlowTerms::m_flow_ssl_cipher_suite_name},
        {"flow.ssl-compression-method", &FlowTerms::m_flow_ssl_compression_method},
        {"flow.ssl-cert-md5", &FlowTerms::m_flow_ssl_cert_md5},
        {"flow.ssl-cert-sha1", &FlowTerms::m_flow_ssl_cert_sha1},
        {"flow.ssl-cert-sha256", &FlowTerms::m_flow_ssl_cert_sha256},
        {"flow.ssl-cert-subject", &FlowTerms::m_flow_ssl_cert_subject},
        {"flow.ssl-cert-issuer", &FlowTerms::m_flow_ssl_cert_issuer},
        {"flow.ssl-cert-serialnumber", &FlowTerms::m_flow_ssl_cert_serialnumber},
        {"flow.ssl-cert-validity-not-after", &FlowTerms::m_flow_ssl_cert_validity_not_after},
        {"flow.ssl-cert-validity-not-before", &FlowTerms::m_flow_ssl_cert_validity_not_before},
        {"flow.ssl-session-id", &FlowTerms::m_flow_ssl_session_id},
        {"flow.ssl-cert-signature-algorithm", &FlowTerms::m_flow_ssl_cert_signature_algorithm},
        {"flow.ssl-cert-public-key-algorithm", &FlowTerms::m_flow_ssl_cert_public_key_algorithm},
        {"flow.ssl-cert-public-key-bit-length", &FlowTerms::m_flow_ssl_cert_public_key_bit_length},
        {"flow.ssl-cert-self-signed", &FlowTerms::m_flow_ssl_cert_self_signed},
        {"time.date", &FlowTerms::m_time_date},
        {"time.time", &FlowTerms::m_time_time},
        {"time.date-time", &FlowTerms::m_time_date_time},
        {"time.epoch-time", &FlowTerms::m_time_epoch_time},
        {"time.clf-date", &FlowTerms::m_time_clf_date},
        {"time.iso8601", &FlowTerms::m_time_iso8601},
        {"time.end-time", &FlowTerms::m_time_end_time},
        {"flow.tcp-event", &FlowTerms::m_flow_tcp_event},
        {"flow.udp-event", &FlowTerms::m_flow_udp_event},
        {"flow.protocol", &FlowTerms::m_flow_protocol},
        {"flow.bytes", &FlowTerms::m_flow_bytes},
        {"flow.cs-missing-packets", &FlowTerms::m_flow_cs_missing_packets},
        {"flow.sc-missing-packets", &FlowTerms::m_flow_sc_missing_packets},
        {"flow.cs-content", &FlowTerms::m_flow_cs_content},
        {"flow.sc-content", &FlowTerms::m_flow_sc_content},
        {"flow.cs-send-time", &FlowTerms::m_flow_cs_send_time},
        {"flow.sc-reply-time", &FlowTerms::m_flow_sc_reply_time},
        {"flow.sc-send-time", &FlowTerms::m_flow_sc_send_time},
        {"flow.flow-id", &FlowTerms::m_flow_flow_id},
        {"flow.protocol-stack", &FlowTerms::m_flow_protocol_stack},
        {"flow.file-server-id", &FlowTerms::m_flow_file_server_id},
        {"flow.capture-bucket-date", &FlowTerms::m_flow_capture_bucket_date},
        {"flow.initial-tcp-rtt", &FlowTerms::m_flow_initial_tcp_rtt},
        {"flow.vxlan-id", &FlowTerms::m_flow_vxlan_id},
    };
    static_assert(sizeof(slots) / sizeof(slots[0]) == TERM_COUNT);
    for (const Slot& slot : slots) {
        const TermRef ref = vocabulary.findTerm(slot.name);
        if (ref == Vocabulary::UNDEFINED_TERM_REF) throw TermUndefinedException(slot.name);
        this->*slot.ref = ref;
    }
}

std::atomic<bool> FlowTerms::s_left_out[FlowTerms::LEFT_OUT_SLOTS];

void FlowTerms::setUsedTerms(const Vocabulary& vocabulary, const std::set<TermRef>& used) {
    // Read back from events by the handlers (RTP, ARP), the streams'
    // statistics, packet streams and time buckets, and the RST marks' own checks.
    static const char* const ALWAYS[] = {
        "flow.c-ip",       "flow.s-ip",     "flow.c-port",   "flow.s-port",  "flow.c-mac",
        "flow.s-mac",      "flow.cs-bytes", "flow.sc-bytes", "flow.bytes",   "flow.cs-packets",
        "flow.sc-packets", "flow.canceled", "flow.refused",  "time.end-time"};
    std::set<TermRef> kept(used);
    for (const char* name : ALWAYS) kept.insert(vocabulary.findTerm(name));
    // Every term of the vocabulary, not only the flow ones: the protocol
    // handlers ask about theirs the same way.
    const TermRef last = std::min<TermRef>(vocabulary.getLastTermRef(), LEFT_OUT_SLOTS - 1);
    for (TermRef ref = 0; ref < LEFT_OUT_SLOTS; ++ref)
        s_left_out[ref].store(ref != Vocabulary::UNDEFINED_TERM_REF && ref <= last && kept.count(ref) == 0,
                              std::memory_order_relaxed);
}

}  // namespace ferrowind
