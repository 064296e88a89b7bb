// The protocol plugin of captured traffic: ARP sessions go to ArpProtocol,
// everything else to IpProtocol.
#pragma once

#include <qosmos/ArpProtocol.hpp>
#include <qosmos/IpProtocol.hpp>

#include <ferrowind/Protocol.hpp>
#include <ferrowind/ThreadLeases.hpp>

#include <atomic>
#include <memory>

class L3ProtocolProxy : public ferrowind::Protocol {
public:
    using TermRef = ferrowind::Vocabulary::TermRef;
    static constexpr unsigned DEFAULT_MAX_FIELD_SIZE = 10240;

    L3ProtocolProxy();

    void setConfig(const ferrowind::Vocabulary& vocabulary, xmlNode* config) override;
    void reset() override;
    ferrowind::ProtocolPtr clone() const override;
    void close(ferrowind::EventContainer& events, bool clientReset, bool serverReset) override;
    boost::tribool readNext(bool fromClient, const char* data, std::size_t length, void* packet,
                            boost::posix_time::ptime flowTime, boost::posix_time::ptime packetTime,
                            ferrowind::EventContainer& events, boost::system::error_code& error) override;
    void countPacket(bool fromClient, const void* packet) override;
    void setEventTerms(const ferrowind::Vocabulary& vocabulary, const std::set<TermRef>& terms) override;
    const char* protocolName() const override;
    bool setProcessorNum(unsigned number) override;
    void setMaxFieldSize(unsigned& size) override { m_max_field_size = size; }
    void setProcessorCount(unsigned count) override;
    unsigned getMaxFieldSize() override { return m_max_field_size; }
    unsigned getEventAttributeCount() const override;
    std::string getProtocolStack() const override;

    const std::shared_ptr<ArpProtocol>& arpPlugin() const { return m_arp; }
    const std::shared_ptr<IpProtocol>& ipPlugin() const { return m_ip; }

    struct CloneTag {};
    // A flow's copy: clones the plugin its flow needs when first used.
    L3ProtocolProxy(CloneTag, const L3ProtocolProxy& from);

private:
    struct Prototypes {
        std::shared_ptr<ArpProtocol> arp;
        std::shared_ptr<IpProtocol> ip;
    };
    const std::shared_ptr<ArpProtocol>& arp();
    const std::shared_ptr<IpProtocol>& ip();

    // A copy about to be configured clones both plugins and becomes a prototype itself.
    void materialize();

    std::shared_ptr<const Prototypes> m_prototypes;
    // A prototype's: its flows' copies hold leases of the plugins.
    std::unique_ptr<ferrowind::ThreadLeases<Prototypes>> m_leases;
    bool m_lazy = false;
    // Set on the prototype by every processing thread at its start, read by the flows' clones.
    static constexpr unsigned kNoProcessor = ~0u;
    std::atomic<unsigned> m_processor_num{kNoProcessor};
    std::shared_ptr<ArpProtocol> m_arp;
    std::shared_ptr<IpProtocol> m_ip;
    // m_arp or m_ip, which live as long as this: no count to add to per packet.
    ferrowind::Protocol* m_current = nullptr;

    static std::atomic<unsigned> m_max_field_size;
};

extern "C" ferrowind::Protocol* dozi_create_L3ProtocolProxy();
extern "C" void dozi_destroy_L3ProtocolProxy(ferrowind::Protocol* protocol);
