#include <sniffer/PacketProcessor.hpp>
#include <sniffer/PcapPacketProcessor.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/YajlGen.hpp>

#include <log4cplus/loggingmacros.h>
#include <yajl/yajl_gen.h>

#include <chrono>
#include <map>
#include <ostream>

namespace ferrowind {

const std::string PacketProcessorStrategy::USE_PACKET_MEM_POOL_ELEMENT_NAME = "UsePacketMemoryPool";
const std::string PacketProcessorStrategy::TCP_FLOW_TIMEOUT_ELEMENT_NAME = "TcpFlowTimeout";
const std::string PacketProcessorStrategy::TCP_CONNECTION_TIMEOUT_ELEMENT_NAME = "TcpConnectionTimeout";
const std::string PacketProcessorStrategy::UDP_FLOW_TIMEOUT_ELEMENT_NAME = "UdpFlowTimeout";
const std::string PacketProcessorStrategy::IP_FLOW_TIMEOUT_ELEMENT_NAME = "IpFlowTimeout";
const std::string PacketProcessorStrategy::ARP_FLOW_TIMEOUT_ELEMENT_NAME = "ArpFlowTimeout";
const std::string PacketProcessorStrategy::MAX_FLOWS_ELEMENT_NAME = "MaxFlows";
const std::string PacketProcessorStrategy::TCP_MAX_TCP_SESSION_COUNT_ELEMENT_NAME = "MaxTcpSessionCount";
const std::string PacketProcessorStrategy::TCP_MAX_TCP_REASSEMBLY_PACKET_COUNT_ELEMENT_NAME =
    "MaxTcpReassemblyPacketCount";
const std::string PacketProcessorStrategy::ANALYZE_SSL_ELEMENT_NAME = "AnalyzeRawSSL";
const std::string PacketProcessorStrategy::SPDY_DECODER_ELEMENT_NAME = "SpdyDecoder";
const std::string PacketProcessorStrategy::MAX_FLOW_PACKETS_TO_CACHE_ELEMENT_NAME = "MaxFlowPacketsToCache";
const std::string PacketProcessorStrategy::PACKET_PROCESSING_SLEEP_INTERVAL_ELEMENT_NAME =
    "PacketProcessingSleepInterval";

struct ProcessorStrategyRegistry {
    std::mutex mutex;
    std::map<int, PacketProcessorStrategy::Factory> factories;
    static ProcessorStrategyRegistry& get() {
        static ProcessorStrategyRegistry registry;
        return registry;
    }
};

void PacketProcessorStrategy::registerFactory(sniffer::CaptureMode mode, Factory factory) {
    auto& r = ProcessorStrategyRegistry::get();
    std::lock_guard lock(r.mutex);
    if (factory)
        r.factories[mode] = std::move(factory);
    else
        r.factories.erase(mode);
}

std::unique_ptr<PacketProcessorStrategy> PacketProcessorStrategy::CreatePacketProcessorStrategy(
    SnifferReactor& reactor, sniffer::CaptureMode mode) {
    Factory factory;
    {
        auto& r = ProcessorStrategyRegistry::get();
        std::lock_guard lock(r.mutex);
        if (auto it = r.factories.find(mode); it != r.factories.end()) factory = it->second;
    }
    if (factory) return factory(reactor);
    if (mode == sniffer::CAPTURE_MODE_PCAP) return std::make_unique<PcapPacketProcessorStrategy>(reactor);
    return nullptr;
}

PacketProcessorStrategy::PacketProcessorStrategy(SnifferReactor& reactor)
    : m_reactor(reactor), m_logger(log4cplus::Logger::getInstance("stream.PacketProcessor")) {}

void PacketProcessorStrategy::init(xmlNode* parent) {
    m_packet_processing_sleep_interval = DEFAULT_PACKET_PROCESSING_SLEEP_INTERVAL;
    SnifferReactor::readCount(PACKET_PROCESSING_SLEEP_INTERVAL_ELEMENT_NAME,
                              m_packet_processing_sleep_interval,
                              parent != nullptr ? parent->children : nullptr);
}

void PacketProcessorStrategy::setConfig(const Vocabulary& /*vocabulary*/, xmlNode* first) {
    std::string text;
    if (ConfigManager::getConfigOption(USE_PACKET_MEM_POOL_ELEMENT_NAME, text, first))
        m_use_packet_memory_pool = text == "true";
    m_tcp_flow_timeout = DEFAULT_TCP_FLOW_TIMEOUT_SEC;
    if (!SnifferReactor::readCount(TCP_FLOW_TIMEOUT_ELEMENT_NAME, m_tcp_flow_timeout, first) &&
        SnifferReactor::readCount(TCP_CONNECTION_TIMEOUT_ELEMENT_NAME, m_tcp_flow_timeout, first))
        LOG4CPLUS_INFO(m_logger, "TcpConnectionTimeout is deprecated, use TcpFlowTimeout instead.");
    m_udp_flow_timeout = DEFAULT_UDP_FLOW_TIMEOUT_SEC;
    SnifferReactor::readCount(UDP_FLOW_TIMEOUT_ELEMENT_NAME, m_udp_flow_timeout, first);
    m_ip_flow_timeout = DEFAULT_IP_FLOW_TIMEOUT_SEC;
    SnifferReactor::readCount(IP_FLOW_TIMEOUT_ELEMENT_NAME, m_ip_flow_timeout, first);
    m_arp_flow_timeout = DEFAULT_ARP_FLOW_TIMEOUT_SEC;
    SnifferReactor::readCount(ARP_FLOW_TIMEOUT_ELEMENT_NAME, m_arp_flow_timeout, first);
    m_max_flows = DEFAULT_MAX_FLOWS;
    if (!SnifferReactor::readCount(MAX_FLOWS_ELEMENT_NAME, m_max_flows, first) &&
        SnifferReactor::readCount(TCP_MAX_TCP_SESSION_COUNT_ELEMENT_NAME, m_max_flows, first))
        LOG4CPLUS_INFO(m_logger, "MaxTcpSessionCount is deprecated, use MaxFlows instead.");
    m_max_tcp_reassembly_packet_count = DEFAULT_MAX_TCP_REASSEMBLY_PACKET_COUNT;
    SnifferReactor::readCount(TCP_MAX_TCP_REASSEMBLY_PACKET_COUNT_ELEMENT_NAME,
                              m_max_tcp_reassembly_packet_count, first);
    m_analyze_raw_ssl =
        ConfigManager::getConfigOption(ANALYZE_SSL_ELEMENT_NAME, text, first) && text == "true";
    m_packet_batch_size = DEFAULT_PACKET_BATCH_SIZE;
    SnifferReactor::readCount(SnifferReactor::PACKET_BATCH_SIZE_ELEMENT_NAME, m_packet_batch_size, first);
    m_spdy_decoder = ConfigManager::getConfigOption(SPDY_DECODER_ELEMENT_NAME, text, first) && text == "true";
    m_max_flow_packets_to_cache = DEFAULT_MAX_FLOW_PACKETS_TO_CACHE;
    SnifferReactor::readCount(MAX_FLOW_PACKETS_TO_CACHE_ELEMENT_NAME, m_max_flow_packets_to_cache, first);
}

std::uint32_t PacketProcessorStrategy::getPacketHashCode(const DSSL_Pkt* packet) const {
    if (packet->tcp_hdr == nullptr || packet->ip_hdr == nullptr) return DSSLPktSessionHash(packet);
    ip_addr src{}, dst{};
    bool to_server = false;
    // Servers learnt while running are left out: the packets of the session
    // that revealed one would change processor in the middle of the session.
    // No server known, no packet is one's: the addresses are read only when needed.
    if (m_reactor.getUseGlobalSslSessionKeyCache() || m_reactor.getSslServers().head() == nullptr ||
        !m_reactor.isSSLPacket(packet, to_server, true)) {
        // A TLS connection that resumes an earlier session must be decoded
        // after the one that stored it, whatever cache holds it: all TCP
        // between two addresses goes to one processor, in capture order.
        if (!m_reactor.haveSslKeys()) return DSSLPktSessionHash(packet);
        GET_IP_SRC_ST(packet->ip_hdr, &src);
        GET_IP_DST_ST(packet->ip_hdr, &dst);
        return DSSLTcpSessionHash(&src, 0, &dst, 0, packet->vlan_ids);
    }
    GET_IP_SRC_ST(packet->ip_hdr, &src);
    GET_IP_DST_ST(packet->ip_hdr, &dst);
    const ip_addr& server = to_server ? dst : src;
    const ip_addr& client = to_server ? src : dst;
    const std::uint16_t port = to_server ? PKT_TCP_DPORT(packet) : PKT_TCP_SPORT(packet);
    std::uint32_t hash = fnv_32_buf(server.addr, server.len, DSSL_FNV1_32_INIT);
    const std::uint8_t port_bytes[2] = {static_cast<std::uint8_t>(port & 0xFF),
                                        static_cast<std::uint8_t>(port >> 8)};
    hash = fnv_32_buf(port_bytes, 2, hash);
    const std::uint32_t n = m_reactor.getClientIpSslHashBytes();
    if (client.len == 4 && n != 0) {
        if (hash == 0) hash = DSSL_FNV1_32_INIT;
        hash = fnv_32_buf(client.addr, n > 4 ? 4 : n, hash);
    }
    return hash;
}

bool PacketProcessorStrategy::routesEachFlowAlone() const {
    if (m_reactor.haveSslKeys()) return false;
    if (m_reactor.getUseGlobalSslSessionKeyCache()) return true;
    for (const auto* e = m_reactor.getSslServers().head(); e != nullptr; e = e->next)
        if (e->configured) return false;
    return true;
}

static void processorStatsKey(YajlGen& gen, const std::string& key) {
    YajlGen::validateStatus(
        yajl_gen_string(gen.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size()));
}

void PacketProcessorStrategy::emitStats(YajlGen& gen) const {
    processorStatsKey(gen, "processors");
    YajlGen::validateStatus(yajl_gen_array_open(gen.get()));
    for (const auto& p : m_processors) {
        YajlGen::validateStatus(yajl_gen_map_open(gen.get()));
        gen.jsonEmit("id", static_cast<long long>(p->getId()));
        p->emitProcessorSpecificStats(gen);
        gen.jsonEmit("packetCacheSize", static_cast<long long>(p->packetCache().total()));
        PacketProcessorBase::MemoryUsageInfo info;
        p->getMemoryUsage(info);
        gen.jsonEmit("tcpSessionCount", static_cast<long long>(info.tcp_session_count));
        gen.jsonEmit("sslSessionKeyCount", static_cast<long long>(info.ssl_session_key_count));
        gen.jsonEmit("tcpReassemblyPacketCount", static_cast<long long>(info.tcp_reassembly_packet_count));
        gen.jsonEmit("tcpReassemblyPayloadSize", static_cast<long long>(info.tcp_reassembly_payload_size));
        gen.jsonEmit("eventAttributeCount", static_cast<long long>(info.event_attribute_count));
        gen.jsonEmit("sslServerCount", static_cast<long long>(info.ssl_server_count));
        gen.jsonEmit("sslMissingKeyServerCount", static_cast<long long>(info.ssl_missing_key_server_count));
        gen.jsonEmit("sslKeyCount", static_cast<long long>(info.ssl_key_count));
        YajlGen::validateStatus(yajl_gen_map_close(gen.get()));
    }
    YajlGen::validateStatus(yajl_gen_array_close(gen.get()));
}

void PacketProcessorStrategy::query(std::ostream& out) const {
    auto line = [&out](const std::string& name, unsigned long long value) {
        out << '<' << name << '>' << value << "</" << name << ">\n";
    };
    for (const auto& p : m_processors) {
        out << '<' << SnifferReactor::PROCESSOR_ELEMENT_NAME << " id=\"" << p->getId() << "\">\n";
        p->emitProcessorSpecificQuery(out);
        PacketProcessorBase::MemoryUsageInfo info;
        p->getMemoryUsage(info);
        line(SnifferReactor::PACKET_CACHE_SIZE_ELEMENT_NAME, p->packetCache().total());
        line(SnifferReactor::TCP_SESSION_COUNT_ELEMENT_NAME, info.tcp_session_count);
        line(SnifferReactor::SSL_SESSION_KEYS_COUNT_ELEMENT_NAME, info.ssl_session_key_count);
        line(SnifferReactor::REASSEMBLY_PACKET_COUNT_ELEMENT_NAME, info.tcp_reassembly_packet_count);
        line(SnifferReactor::REASSEMBLY_PACKET_PAYLOAD_SIZE_ELEMENT_NAME, info.tcp_reassembly_payload_size);
        line(SnifferReactor::SSL_SERVER_COUNT_ELEMENT_NAME, info.ssl_server_count);
        line(SnifferReactor::SSL_MISSING_KEY_SERVER_COUNT_ELEMENT_NAME, info.ssl_missing_key_server_count);
        line(SnifferReactor::SSL_KEY_COUNT_ELEMENT_NAME, info.ssl_key_count);
        line(SnifferReactor::EVENT_ATTRIBUTE_COUNT_ELEMENT_NAME, info.event_attribute_count);
        out << "</" << SnifferReactor::PROCESSOR_ELEMENT_NAME << ">\n";
    }
}

}  // namespace ferrowind
