#include <qosmos/L3Plugin.hpp>
#include <qosmos/L3ProtocolProxy.hpp>

#include <ferrowind/ConfigManager.hpp>

#include <dssl/packet.h>
#include <dssl/session.h>

using namespace ferrowind;

std::atomic<unsigned> L3ProtocolProxy::m_max_field_size{L3ProtocolProxy::DEFAULT_MAX_FIELD_SIZE};

extern "C" ferrowind::Protocol* dozi_create_L3ProtocolProxy() { return new L3ProtocolProxy(); }
extern "C" void dozi_destroy_L3ProtocolProxy(ferrowind::Protocol* protocol) { delete protocol; }

L3ProtocolProxy::L3ProtocolProxy()
    : m_arp(std::make_shared<ArpProtocol>()), m_ip(std::make_shared<IpProtocol>()) {
    m_prototypes = std::make_shared<const Prototypes>(Prototypes{m_arp, m_ip});
    m_leases = std::make_unique<ThreadLeases<Prototypes>>(m_prototypes);
}

L3ProtocolProxy::L3ProtocolProxy(CloneTag, const L3ProtocolProxy& from)
    : m_prototypes(takeLease(from.m_leases, from.m_prototypes)), m_lazy(true) {
    copyPluginMembers(from);
}

void L3ProtocolProxy::materialize() {
    if (!m_lazy) return;
    arp();
    ip();
    m_prototypes = std::make_shared<const Prototypes>(Prototypes{m_arp, m_ip});
    m_leases = std::make_unique<ThreadLeases<Prototypes>>(m_prototypes);
    m_lazy = false;
}

const std::shared_ptr<ArpProtocol>& L3ProtocolProxy::arp() {
    if (!m_arp && m_prototypes && m_prototypes->arp) {
        m_arp = std::static_pointer_cast<ArpProtocol>(m_prototypes->arp->clone());
        if (m_config_mgr_ptr) m_arp->setConfigManager(*m_config_mgr_ptr);
    }
    return m_arp;
}

const std::shared_ptr<IpProtocol>& L3ProtocolProxy::ip() {
    if (!m_ip && m_prototypes && m_prototypes->ip) {
        m_ip = std::static_pointer_cast<IpProtocol>(m_prototypes->ip->clone());
        if (m_config_mgr_ptr) m_ip->setConfigManager(*m_config_mgr_ptr);
        if (const unsigned number = m_processor_num.load(std::memory_order_relaxed); number != kNoProcessor)
            m_ip->setProcessorNum(number);
    }
    return m_ip;
}

void L3ProtocolProxy::setConfig(const Vocabulary& vocabulary, xmlNode* config) {
    materialize();
    const SharedVocabulary shared(vocabulary);  // the ARP and IP plugins' one copy
    unsigned size = DEFAULT_MAX_FIELD_SIZE;
    ConfigManager::getConfigOption("MaxFieldSize", size, config);
    m_max_field_size = size;
    Protocol::setConfig(vocabulary, config);
    m_arp->setConfig(vocabulary, config);
    m_arp->setMaxFieldSize(size);
    m_ip->setConfig(vocabulary, config);
    m_ip->setMaxFieldSize(size);
}

void L3ProtocolProxy::setEventTerms(const Vocabulary& vocabulary, const std::set<TermRef>& terms) {
    materialize();
    m_arp->setEventTerms(vocabulary, terms);
    m_ip->setEventTerms(vocabulary, terms);
}

ProtocolPtr L3ProtocolProxy::clone() const { return std::make_shared<L3ProtocolProxy>(CloneTag{}, *this); }

boost::tribool L3ProtocolProxy::readNext(bool fromClient, const char* data, std::size_t length, void* packet,
                                         boost::posix_time::ptime flowTime,
                                         boost::posix_time::ptime packetTime, EventContainer& events,
                                         boost::system::error_code& error) {
    const auto* pkt = static_cast<const DSSL_Pkt*>(packet);
    if (pkt && pkt->owner_session && pkt->owner_session->type == SESSION_TYPE_ARP)
        m_current = arp().get();
    else
        m_current = ip().get();
    if (!m_current) return boost::indeterminate;
    return m_current->readNext(fromClient, data, length, packet, flowTime, packetTime, events, error);
}

void L3ProtocolProxy::countPacket(bool fromClient, const void* packet) {
    const auto* pkt = static_cast<const DSSL_Pkt*>(packet);
    if (pkt && pkt->owner_session && pkt->owner_session->type == SESSION_TYPE_ARP) return;
    if (const auto& plugin = ip()) plugin->countPacket(fromClient, packet);
}

void L3ProtocolProxy::close(EventContainer& events, bool clientReset, bool serverReset) {
    if (m_current) m_current->close(events, clientReset, serverReset);
}

void L3ProtocolProxy::reset() {
    if (m_current) m_current->reset();
}

const char* L3ProtocolProxy::protocolName() const { return m_current ? m_current->protocolName() : ""; }

bool L3ProtocolProxy::setProcessorNum(unsigned number) {
    m_processor_num.store(number, std::memory_order_relaxed);
    return m_ip ? m_ip->setProcessorNum(number) : true;
}

void L3ProtocolProxy::setProcessorCount(unsigned count) {
    materialize();
    if (m_ip) m_ip->setProcessorCount(count);
}

unsigned L3ProtocolProxy::getEventAttributeCount() const {
    return m_current ? m_current->getEventAttributeCount() : 0;
}

std::string L3ProtocolProxy::getProtocolStack() const {
    return m_current ? m_current->getProtocolStack() : "";
}
