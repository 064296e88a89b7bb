// The vocabulary references of the flow and time terms that flow metrics
// write into events; looked up once per owner, then only read.
#pragma once

#include <ferrowind/Exception.hpp>
#include <ferrowind/ThreadLeases.hpp>
#include <ferrowind/Vocabulary.hpp>

#include <atomic>
#include <memory>
#include <set>
#include <string>

namespace ferrowind {

struct FlowTerms {
    using TermRef = Vocabulary::TermRef;

    class TermUndefinedException : public Exception {
    public:
        explicit TermUndefinedException(const std::string& term_id)
            : Exception("Net flow term is not defined in the vocabulary: ", term_id) {}
    };

    // Every reference undefined.
    FlowTerms() = default;

    // Looks every term up; the first one missing throws TermUndefinedException
    // (references found before it stay set).
    void loadTerms(const Vocabulary& vocabulary);
    void copyTerms(const FlowTerms& other) { *this = other; }

    // The terms that no stream takes, left out of the events that flow
    // metrics and the protocol handlers that ask fill (process-wide: every
    // processor and handler builds from the same streams). Those that the
    // agent reads back from events itself (addresses, ports, MACs, byte and
    // packet counts, the end time, the RST marks) are never left out; a
    // handler that reads back a term of its own does not ask about it.
    // Until the first call nothing is left out.
    static void setUsedTerms(const Vocabulary& vocabulary, const std::set<TermRef>& used);
    static bool isLeftOut(TermRef ref) {
        return ref < LEFT_OUT_SLOTS && s_left_out[ref].load(std::memory_order_relaxed);
    }

    // The names, in lookup order.
    static const char* const TERM_NAMES[];
    static constexpr unsigned TERM_COUNT = 78;

    static const std::string VOCAB_FLOW_C_IP;
    static const std::string VOCAB_FLOW_S_IP;
    static const std::string VOCAB_FLOW_C_PORT;
    static const std::string VOCAB_FLOW_S_PORT;
    static const std::string VOCAB_FLOW_CONNECTION;
    static const std::string VOCAB_FLOW_INTERFACE_NAME;
    static const std::string VOCAB_FLOW_HOSTNAME;
    static const std::string VOCAB_FLOW_C_MAC;
    static const std::string VOCAB_FLOW_S_MAC;
    static const std::string VOCAB_FLOW_VLAN_ID;
    static const std::string VOCAB_FLOW_SSL_TIME;
    static const std::string VOCAB_FLOW_SSL_VERSION;
    static const std::string VOCAB_FLOW_CS_PACKETS;
    static const std::string VOCAB_FLOW_SC_PACKETS;
    static const std::string VOCAB_FLOW_CS_ACK_PACKETS;
    static const std::string VOCAB_FLOW_SC_ACK_PACKETS;
    static const std::string VOCAB_FLOW_CS_DUPLICATE_PACKETS;
    static const std::string VOCAB_FLOW_SC_DUPLICATE_PACKETS;
    static const std::string VOCAB_FLOW_REFUSED;
    static const std::string VOCAB_FLOW_CANCELED;
    static const std::string VOCAB_FLOW_CP_RTT;
    static const std::string VOCAB_FLOW_PS_RTT;
    static const std::string VOCAB_FLOW_CP_RTT_SUM;
    static const std::string VOCAB_FLOW_PS_RTT_SUM;
    static const std::string VOCAB_FLOW_CP_RTT_PACKETS;
    static const std::string VOCAB_FLOW_PS_RTT_PACKETS;
    static const std::string VOCAB_FLOW_TIME_TAKEN;
    static const std::string VOCAB_FLOW_TCP_STATUS;
    static const std::string VOCAB_FLOW_CS_BYTES;
    static const std::string VOCAB_FLOW_SC_BYTES;
    static const std::string VOCAB_FLOW_TRANSPORT;
    static const std::string VOCAB_FLOW_SSL_CLIENT_HELLO_VERSION;
    static const std::string VOCAB_FLOW_SSL_CLIENT_CIPHER_SUITE_ID;
    static const std::string VOCAB_FLOW_SSL_CLIENT_CIPHER_SUITE_NAME;
    static const std::string VOCAB_FLOW_SSL_CLIENT_COMPRESSION_METHOD;
    static const std::string VOCAB_FLOW_SSL_CIPHER_SUITE_ID;
    static const std::string VOCAB_FLOW_SSL_CIPHER_SUITE_NAME;
    static const std::string VOCAB_FLOW_SSL_COMPRESSION_METHOD;
    static const std::string VOCAB_FLOW_SSL_CERT_MD5;
    static const std::string VOCAB_FLOW_SSL_CERT_SHA1;
    static const std::string VOCAB_FLOW_SSL_CERT_SHA256;
    static const std::string VOCAB_FLOW_SSL_CERT_SUBJECT;
    static const std::string VOCAB_FLOW_SSL_CERT_ISSUER;
    static const std::string VOCAB_FLOW_SSL_CERT_SERIALNUMBER;
    static const std::string VOCAB_FLOW_SSL_CERT_VALIDITY_NOT_AFTER;
    static const std::string VOCAB_FLOW_SSL_CERT_VALIDITY_NOT_BEFORE;
    static const std::string VOCAB_FLOW_SSL_SESSION_ID;
    static const std::string VOCAB_FLOW_SSL_CERT_SIGNATURE_ALGORITHM;
    static const std::string VOCAB_FLOW_SSL_CERT_PUBLIC_KEY_ALGORITHM;
    static const std::string VOCAB_FLOW_SSL_CERT_PUBLIC_KEY_BIT_LENGTH;
    static const std::string VOCAB_FLOW_SSL_CERT_SELF_SIGNED;
    static const std::string VOCAB_TIME_DATE;
    static const std::string VOCAB_TIME_TIME;
    static const std::string VOCAB_TIME_DATE_TIME;
    static const std::string VOCAB_FLOW_FLOW_ID;
    static const std::string VOCAB_FLOW_PROTOCOL_STACK;
    static const std::string VOCAB_FLOW_FILE_SERVER_ID;
    static const std::string VOCAB_FLOW_CAPTURE_BUCKET_DATE;
    static const std::string VOCAB_FLOW_VXLAN_ID;
    static const std::string VOCAB_FLOW_VLAN_TAGS;

    TermRef m_flow_tcp_event = Vocabulary::UNDEFINED_TERM_REF;             // "flow.tcp-event"
    TermRef m_flow_udp_event = Vocabulary::UNDEFINED_TERM_REF;             // "flow.udp-event"
    TermRef m_flow_c_ip = Vocabulary::UNDEFINED_TERM_REF;                  // "flow.c-ip"
    TermRef m_flow_s_ip = Vocabulary::UNDEFINED_TERM_REF;                  // "flow.s-ip"
    TermRef m_flow_c_port = Vocabulary::UNDEFINED_TERM_REF;                // "flow.c-port"
    TermRef m_flow_s_port = Vocabulary::UNDEFINED_TERM_REF;                // "flow.s-port"
    TermRef m_flow_connection = Vocabulary::UNDEFINED_TERM_REF;            // "flow.connection"
    TermRef m_flow_interface_name = Vocabulary::UNDEFINED_TERM_REF;        // "flow.interface-name"
    TermRef m_flow_hostname = Vocabulary::UNDEFINED_TERM_REF;              // "flow.hostname"
    TermRef m_flow_c_mac = Vocabulary::UNDEFINED_TERM_REF;                 // "flow.c-mac"
    TermRef m_flow_s_mac = Vocabulary::UNDEFINED_TERM_REF;                 // "flow.s-mac"
    TermRef m_flow_vlan_id = Vocabulary::UNDEFINED_TERM_REF;               // "flow.vlan-id"
    TermRef m_flow_ssl_time = Vocabulary::UNDEFINED_TERM_REF;              // "flow.ssl-time"
    TermRef m_flow_ssl_version = Vocabulary::UNDEFINED_TERM_REF;           // "flow.ssl-version"
    TermRef m_flow_cs_packets = Vocabulary::UNDEFINED_TERM_REF;            // "flow.cs-packets"
    TermRef m_flow_sc_packets = Vocabulary::UNDEFINED_TERM_REF;            // "flow.sc-packets"
    TermRef m_flow_cs_data_packets = Vocabulary::UNDEFINED_TERM_REF;       // "flow.cs-data-packets"
    TermRef m_flow_sc_data_packets = Vocabulary::UNDEFINED_TERM_REF;       // "flow.sc-data-packets"
    TermRef m_flow_cs_ack_packets = Vocabulary::UNDEFINED_TERM_REF;        // "flow.cs-ack-packets"
    TermRef m_flow_sc_ack_packets = Vocabulary::UNDEFINED_TERM_REF;        // "flow.sc-ack-packets"
    TermRef m_flow_cs_duplicate_packets = Vocabulary::UNDEFINED_TERM_REF;  // "flow.cs-duplicate-packets"
    TermRef m_flow_sc_duplicate_packets = Vocabulary::UNDEFINED_TERM_REF;  // "flow.sc-duplicate-packets"
    TermRef m_flow_refused = Vocabulary::UNDEFINED_TERM_REF;               // "flow.refused"
    TermRef m_flow_canceled = Vocabulary::UNDEFINED_TERM_REF;              // "flow.canceled"
    TermRef m_flow_cp_rtt = Vocabulary::UNDEFINED_TERM_REF;                // "flow.cp-rtt"
    TermRef m_flow_ps_rtt = Vocabulary::UNDEFINED_TERM_REF;                // "flow.ps-rtt"
    TermRef m_flow_cp_rtt_sum = Vocabulary::UNDEFINED_TERM_REF;            // "flow.cp-rtt-sum"
    TermRef m_flow_ps_rtt_sum = Vocabulary::UNDEFINED_TERM_REF;            // "flow.ps-rtt-sum"
    TermRef m_flow_cp_rtt_packets = Vocabulary::UNDEFINED_TERM_REF;        // "flow.cp-rtt-packets"
    TermRef m_flow_ps_rtt_packets = Vocabulary::UNDEFINED_TERM_REF;        // "flow.ps-rtt-packets"
    TermRef m_flow_time_taken = Vocabulary::UNDEFINED_TERM_REF;            // "flow.time-taken"
    TermRef m_flow_tcp_status = Vocabulary::UNDEFINED_TERM_REF;            // "flow.tcp-status"
    TermRef m_flow_cs_bytes = Vocabulary::UNDEFINED_TERM_REF;              // "flow.cs-bytes"
    TermRef m_flow_sc_bytes = Vocabulary::UNDEFINED_TERM_REF;              // "flow.sc-bytes"
    TermRef m_flow_transport = Vocabulary::UNDEFINED_TERM_REF;             // "flow.transport"
    TermRef m_flow_ssl_client_hello_version =
        Vocabulary::UNDEFINED_TERM_REF;  // "flow.ssl-client-hello-version"
    TermRef m_flow_ssl_client_cipher_suite_id =
        Vocabulary::UNDEFINED_TERM_REF;  // "flow.ssl-client-cipher-suite-id"
    TermRef m_flow_ssl_client_cipher_suite_name =
        Vocabulary::UNDEFINED_TERM_REF;  // "flow.ssl-client-cipher-suite-name"
    TermRef m_flow_ssl_client_compression_method =
        Vocabulary::UNDEFINED_TERM_REF;  // "flow.ssl-client-compression-method"
    TermRef m_flow_ssl_cipher_suite_id = Vocabulary::UNDEFINED_TERM_REF;     // "flow.ssl-cipher-suite-id"
    TermRef m_flow_ssl_cipher_suite_name = Vocabulary::UNDEFINED_TERM_REF;   // "flow.ssl-cipher-suite-name"
    TermRef m_flow_ssl_compression_method = Vocabulary::UNDEFINED_TERM_REF;  // "flow.ssl-compression-method"
    TermRef m_flow_ssl_cert_md5 = Vocabulary::UNDEFINED_TERM_REF;            // "flow.ssl-cert-md5"
    TermRef m_flow_ssl_cert_sha1 = Vocabulary::UNDEFINED_TERM_REF;           // "flow.ssl-cert-sha1"
    TermRef m_flow_ssl_cert_sha256 = Vocabulary::UNDEFINED_TERM_REF;         // "flow.ssl-cert-sha256"
    TermRef m_flow_ssl_cert_subject = Vocabulary::UNDEFINED_TERM_REF;        // "flow.ssl-cert-subject"
    TermRef m_flow_ssl_cert_issuer = Vocabulary::UNDEFINED_TERM_REF;         // "flow.ssl-cert-issuer"
    TermRef m_flow_ssl_cert_serialnumber = Vocabulary::UNDEFINED_TERM_REF;   // "flow.ssl-cert-serialnumber"
    TermRef m_flow_ssl_cert_validity_not_after =
        Vocabulary::UNDEFINED_TERM_REF;  // "flow.ssl-cert-validity-not-after"
    TermRef m_flow_ssl_cert_validity_not_before =
        Vocabulary::UNDEFINED_TERM_REF;                              // "flow.ssl-cert-validity-not-before"
    TermRef m_flow_ssl_session_id = Vocabulary::UNDEFINED_TERM_REF;  // "flow.ssl-session-id"
    TermRef m_flow_ssl_cert_signature_algorithm =
        Vocabulary::UNDEFINED_TERM_REF;  // "flow.ssl-cert-signature-algorithm"
    TermRef m_flow_ssl_cert_public_key_algorithm =
        Vocabulary::UNDEFINED_TERM_REF;  // "flow.ssl-cert-public-key-algorithm"
    TermRef m_flow_ssl_cert_public_key_bit_length =
        Vocabulary::UNDEFINED_TERM_REF;  // "flow.ssl-cert-public-key-bit-length"
    TermRef m_flow_ssl_cert_self_signed = Vocabulary::UNDEFINED_TERM_REF;  // "flow.ssl-cert-self-signed"
    TermRef m_time_date = Vocabulary::UNDEFINED_TERM_REF;                  // "time.date"
    TermRef m_time_time = Vocabulary::UNDEFINED_TERM_REF;                  // "time.time"
    TermRef m_time_date_time = Vocabulary::UNDEFINED_TERM_REF;             // "time.date-time"
    TermRef m_time_epoch_time = Vocabulary::UNDEFINED_TERM_REF;            // "time.epoch-time"
    TermRef m_time_clf_date = Vocabulary::UNDEFINED_TERM_REF;              // "time.clf-date"
    TermRef m_time_iso8601 = Vocabulary::UNDEFINED_TERM_REF;               // "time.iso8601"
    TermRef m_time_end_time = Vocabulary::UNDEFINED_TERM_REF;              // "time.end-time"
    TermRef m_flow_protocol = Vocabulary::UNDEFINED_TERM_REF;              // "flow.protocol"
    TermRef m_flow_bytes = Vocabulary::UNDEFINED_TERM_REF;                 // "flow.bytes"
    TermRef m_flow_cs_missing_packets = Vocabulary::UNDEFINED_TERM_REF;    // "flow.cs-missing-packets"
    TermRef m_flow_sc_missing_packets = Vocabulary::UNDEFINED_TERM_REF;    // "flow.sc-missing-packets"
    TermRef m_flow_cs_content = Vocabulary::UNDEFINED_TERM_REF;            // "flow.cs-content"
    TermRef m_flow_sc_content = Vocabulary::UNDEFINED_TERM_REF;            // "flow.sc-content"
    TermRef m_flow_cs_send_time = Vocabulary::UNDEFINED_TERM_REF;          // "flow.cs-send-time"
    TermRef m_flow_sc_reply_time = Vocabulary::UNDEFINED_TERM_REF;         // "flow.sc-reply-time"
    TermRef m_flow_sc_send_time = Vocabulary::UNDEFINED_TERM_REF;          // "flow.sc-send-time"
    TermRef m_flow_flow_id = Vocabulary::UNDEFINED_TERM_REF;               // "flow.flow-id"
    TermRef m_flow_protocol_stack = Vocabulary::UNDEFINED_TERM_REF;        // "flow.protocol-stack"
    TermRef m_flow_file_server_id = Vocabulary::UNDEFINED_TERM_REF;        // "flow.file-server-id"
    TermRef m_flow_capture_bucket_date = Vocabulary::UNDEFINED_TERM_REF;   // "flow.capture-bucket-date"
    TermRef m_flow_initial_tcp_rtt = Vocabulary::UNDEFINED_TERM_REF;       // "flow.initial-tcp-rtt"
    TermRef m_flow_vxlan_id = Vocabulary::UNDEFINED_TERM_REF;              // "flow.vxlan-id"
    TermRef m_flow_vlan_tags = Vocabulary::UNDEFINED_TERM_REF;             // "flow.vlan-tags"

private:
    static constexpr TermRef LEFT_OUT_SLOTS = 16384;
    static std::atomic<bool> s_left_out[LEFT_OUT_SLOTS];
};

// Flow terms loaded once per configuration and shared, read-only, by the
// flows cloned from it: a clone takes a reference instead of a copy of every
// term, counted on its thread's lease of the loaded terms (see ThreadLeases).
// Reads as a `const FlowTerms&`.
class SharedFlowTerms {
public:
    // Every reference undefined, until loaded or copied.
    SharedFlowTerms() = default;

    // As FlowTerms::loadTerms: on a missing term the references found before
    // it are kept, then the exception goes on.
    void loadTerms(const Vocabulary& vocabulary) {
        auto terms = std::make_shared<FlowTerms>(get());
        try {
            terms->loadTerms(vocabulary);
        } catch (...) {
            set(std::move(terms));
            throw;
        }
        set(std::move(terms));
    }
    void copyTerms(const SharedFlowTerms& other) { m_terms = takeLease(other.m_leases, other.m_terms); }

    operator const FlowTerms&() const { return get(); }
    const FlowTerms* operator->() const { return &get(); }

private:
    void set(std::shared_ptr<const FlowTerms> terms) {
        m_terms = std::move(terms);
        m_leases = std::make_unique<ThreadLeases<FlowTerms>>(m_terms);
    }
    const FlowTerms& get() const { return m_terms ? *m_terms : none(); }
    static const FlowTerms& none() {
        static const FlowTerms undefined;
        return undefined;
    }
    std::shared_ptr<const FlowTerms> m_terms;
    // Made by the loading owner (a prototype), whose clones take leases of it.
    std::unique_ptr<ThreadLeases<FlowTerms>> m_leases;
};

}  // namespace ferrowind
