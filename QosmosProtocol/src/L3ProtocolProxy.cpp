#include <qosmos/L3ProtocolProxy.hpp>

#include <ferrowind/ConfigManager.hpp>

#include <dssl/packet.h>
#include <dssl/session.h>

using namespace ferrowind;

std::atomic<unsigned> L3ProtocolProxy::m_max_field_size{L3ProtocolProxy::DEFAULT_MAX_FIELD_SIZE};

extern "C" ferrowind::Protocol* dozi_create_L3ProtocolProxy() { return new L3ProtocolProxy(); }
extern "C" void dozi_destroy_L3ProtocolProxy(ferrowind::Protocol* protocol) { delete protocol; }

L3ProtocolProxy::L3ProtocolProxy()
    : m_arp(std::make_shared<ArpProtocol>()),
      m_ip(std::make_shared<IpProtocol>()),
      m_logger(log4cplus::Logger::getInstance("stream.L3ProtocolProxy")) {}

void L3ProtocolProxy::setConfig(const Vocabulary& vocabulary, xmlNode* config) {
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
    m_arp->setEventTerms(vocabulary, terms);
    m_ip->setEventTerms(vocabulary, terms);
}

ProtocolPtr L3ProtocolProxy::clone() const {
    auto copy = std::make_shared<L3ProtocolProxy>();
    copy->m_plugin_id = m_plugin_id;
    copy->m_plugin_name = m_plugin_name;
    copy->m_comment = m_comment;
    copy->m_config_mgr_ptr = m_config_mgr_ptr;
    copy->m_arp = std::static_pointer_cast<ArpProtocol>(m_arp->clone());
    copy->m_ip = std::static_pointer_cast<IpProtocol>(m_ip->clone());
    if (m_config_mgr_ptr) {
        copy->m_arp->setConfigManager(*m_config_mgr_ptr);
        copy->m_ip->setConfigManager(*m_config_mgr_ptr);
    }
    return copy;
}

boost::tribool L3ProtocolProxy::readNext(bool fromClient, const char* data, std::size_t length, void* packet,
                                         boost::posix_time::ptime flowTime,
                                         boost::posix_time::ptime packetTime, EventContainer& events,
                                         boost::system::error_code& error) {
    const auto* pkt = static_cast<const DSSL_Pkt*>(packet);
    if (pkt && pkt->owner_session && pkt->owner_session->type == SESSION_TYPE_ARP)
        m_current = m_arp;
    else
        m_current = m_ip;
    if (!m_current) return boost::indeterminate;
    return m_current->readNext(fromClient, data, length, packet, flowTime, packetTime, events, error);
}

void L3ProtocolProxy::countPacket(bool fromClient, const void* packet) {
    const auto* pkt = static_cast<const DSSL_Pkt*>(packet);
    if (m_ip && !(pkt && pkt->owner_session && pkt->owner_session->type == SESSION_TYPE_ARP))
        m_ip->countPacket(fromClient, packet);
}

void L3ProtocolProxy::close(EventContainer& events, bool clientReset, bool serverReset) {
    if (m_current) m_current->close(events, clientReset, serverReset);
}

void L3ProtocolProxy::reset() {
    if (m_current) m_current->reset();
}

const char* L3ProtocolProxy::protocolName() const { return m_current ? m_current->protocolName() : ""; }

bool L3ProtocolProxy::setProcessorNum(unsigned number) { return m_ip ? m_ip->setProcessorNum(number) : true; }

void L3ProtocolProxy::setProcessorCount(unsigned count) {
    if (m_ip) m_ip->setProcessorCount(count);
}

unsigned L3ProtocolProxy::getEventAttributeCount() const {
    return m_current ? m_current->getEventAttributeCount() : 0;
}

std::string L3ProtocolProxy::getProtocolStack() const {
    return m_current ? m_current->getProtocolStack() : "";
}
