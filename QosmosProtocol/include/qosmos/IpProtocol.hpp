// Every flow that is not ARP: counts the flow's IP traffic, hands ICMP and
// IGMP packets to their plugins and TCP/UDP sessions to the DPI plugin, and
// can sum the flow up in one "flow.ip-event" when it closes.
#pragma once

#include <qosmos/IcmpProtocol.hpp>
#include <qosmos/IgmpProtocol.hpp>

#include <ferrowind/FlowMetrics.hpp>
#include <ferrowind/FlowTerms.hpp>
#include <ferrowind/Protocol.hpp>
#include <ferrowind/ThreadLeases.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class IpProtocol : public ferrowind::Protocol {
public:
    using TermRef = ferrowind::Vocabulary::TermRef;

    static constexpr unsigned DEFAULT_MAX_FIELD_SIZE = 10240;
    // The DPI protocol plugin TCP and UDP sessions go to, created by its plugin name.
    static constexpr const char* DPI_PLUGIN_NAME = "QosmosProtocol";
    static const char* const proto_lookup_tbl[256];

    IpProtocol();

    void setConfig(const ferrowind::Vocabulary& vocabulary, xmlNode* config) override;
    void reset() override;
    ferrowind::ProtocolPtr clone() const override;
    void close(ferrowind::EventContainer& events, bool clientReset, bool serverReset) override;
    boost::tribool readNext(bool fromClient, const char* data, std::size_t length, void* packet,
                            boost::posix_time::ptime flowTime, boost::posix_time::ptime packetTime,
                            ferrowind::EventContainer& events, boost::system::error_code& error) override;
    // Counts the IP header of every packet of the flow; from the first one on,
    // readNext no longer counts the packets that carry its data.
    void countPacket(bool fromClient, const void* packet) override;
    void setEventTerms(const ferrowind::Vocabulary& vocabulary, const std::set<TermRef>& terms) override;
    const char* protocolName() const override;
    bool setProcessorNum(unsigned number) override;
    void setMaxFieldSize(unsigned& size) override { m_max_field_size = size; }
    void setProcessorCount(unsigned count) override;
    unsigned getMaxFieldSize() override { return m_max_field_size; }
    unsigned getEventAttributeCount() const override;
    std::string getProtocolStack() const override;

    int generationMode() const { return m_generation_mode; }
    const ferrowind::ProtocolPtr& dpiPlugin() const { return m_dpi; }
    // The name of an IP protocol number; "" for a number without one.
    static std::string protocolNumberName(unsigned number);

private:
    // Reads the IP header of the packet and counts it; returns where the
    // upper-layer message starts inside `data` (IPv6 extension headers
    // skipped), or npos when the packet is not the start of a message.
    std::size_t account(bool fromClient, const char* data, std::size_t length, const DSSL_Pkt* packet);
    // Counts one packet's IP header and payload length; `payload` holds the
    // captured bytes after the fixed header. Returns what account returns.
    std::size_t countHeader(bool fromClient, const DSSL_Pkt* packet, const std::uint8_t* payload,
                            std::size_t length);
    void emitFlowEvent(ferrowind::EventContainer& events);

    // The configured plugins that a flow's copy clones from when it first needs one:
    // most flows need only one of them.
    struct Prototypes {
        ferrowind::ProtocolPtr dpi;
        std::shared_ptr<IcmpProtocol> icmp;
        std::shared_ptr<IgmpProtocol> igmp;
    };
    struct CloneTag {};

public:
    // A flow's copy: no plugins of its own until it needs them.
    IpProtocol(CloneTag, const IpProtocol& from);

private:
    const ferrowind::ProtocolPtr& dpi();
    const std::shared_ptr<IcmpProtocol>& icmp();
    const std::shared_ptr<IgmpProtocol>& igmp();

    // A copy about to be configured clones all its plugins and becomes a prototype itself.
    void materialize();

    std::shared_ptr<const Prototypes> m_prototypes;
    // A prototype's: its flows' copies hold leases of the plugins and the vocabulary.
    std::unique_ptr<ferrowind::ThreadLeases<Prototypes>> m_prototype_leases;
    std::unique_ptr<ferrowind::ThreadLeases<ferrowind::Vocabulary>> m_vocabulary_leases;
    bool m_lazy = false;
    // Set on the prototype by every processing thread at its start, read by the flows' clones.
    static constexpr unsigned kNoProcessor = ~0u;
    std::atomic<unsigned> m_processor_num{kNoProcessor};
    ferrowind::ProtocolPtr m_dpi;
    std::shared_ptr<IcmpProtocol> m_icmp;
    std::shared_ptr<IgmpProtocol> m_igmp;
    // One of the plugins above, which live as long as this: no count to add to per packet.
    ferrowind::Protocol* m_current = nullptr;
    std::shared_ptr<const ferrowind::Vocabulary> m_vocabulary;
    ferrowind::AppFlowMetrics m_metrics;
    ferrowind::SharedFlowTerms m_flow_terms;
    ferrowind::EventFactory m_event_factory;
    std::uint64_t m_client_bytes = 0;
    std::uint64_t m_server_bytes = 0;
    std::string m_request_content;
    std::string m_response_content;
    std::uint8_t m_protocol = 0;
    std::int32_t m_header_length = 0;
    std::uint8_t m_version = 0;
    std::uint8_t m_tos = 0;
    std::uint64_t m_fragment_count = 0;
    std::int32_t m_session_type = 0;
    std::int32_t m_generation_mode = 0;
    bool m_flow_event_done = false;
    bool m_counted_per_packet = false;
    TermRef m_flow_ip_event = 0, m_ip_version = 0, m_ip_tos = 0, m_ip_protoid = 0, m_ip_fragment_count = 0,
            m_flow_cs_bytes = 0, m_flow_sc_bytes = 0, m_flow_bytes = 0, m_flow_cs_content = 0,
            m_flow_sc_content = 0, m_flow_protocol = 0;

    static std::atomic<unsigned> m_max_field_size;
    static std::atomic<bool> m_extract_request;
    static std::atomic<bool> m_extract_response;
};
