// What the layer-3 decoder fuzz targets share: the shipped vocabulary, a
// configured dispatcher with every event wanted, and packet records built
// from the input by the frame decoder the capture threads use.
#pragma once

#include <qosmos/L3ProtocolProxy.hpp>

#include <ferrowind/VocabularyManager.hpp>

#include <dssl/session.h>
#include <dssl/DsslPktBuilder.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>
#include <boost/filesystem.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace l3fuzz {

inline std::shared_ptr<L3ProtocolProxy> configuredProxy() {
    log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
    const boost::filesystem::path user =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("mf-l3-fuzz-%%%%%%%%");
    boost::filesystem::create_directories(user);
    ferrowind::VocabularyManager manager;
    manager.loadVocabularies(std::string(MF_SOURCE_DIR) + "/etc/vocabularies", user.string());
    boost::filesystem::remove_all(user);
    static const ferrowind::Vocabulary vocabulary(*manager.getVocabulary());
    auto proxy = std::make_shared<L3ProtocolProxy>();
    proxy->setConfig(vocabulary, nullptr);
    std::set<ferrowind::Vocabulary::TermRef> wanted;
    for (const char* id : {"arp.event", "icmp.event", "igmp.event", "flow.ip-event", "flow.cs-content"})
        wanted.insert(vocabulary.findTerm(id));
    proxy->setEventTerms(vocabulary, wanted);
    return proxy;
}

// Runs one Ethernet frame (`ether_type` then `payload`, behind an IP header
// for IP payloads) through a fresh per-flow clone, both directions.
inline void runFrame(const L3ProtocolProxy& prototype, std::uint16_t ether_type, int session_type,
                     const std::vector<std::uint8_t>& l3) {
    std::vector<std::uint8_t> frame(12, 0x02);
    frame.push_back(static_cast<std::uint8_t>(ether_type >> 8));
    frame.push_back(static_cast<std::uint8_t>(ether_type));
    frame.insert(frame.end(), l3.begin(), l3.end());
    DSSL_Pkt pkt{};
    DsslPktBuilder builder;
    if (!builder.decodeEthPacket(&pkt, 1, frame.data(), static_cast<std::uint32_t>(frame.size()))) return;
    if (pkt.tcp_hdr || pkt.udp_hdr) return;
    TcpSession session{};
    session.type = session_type;
    pkt.owner_session = &session;
    const char* data = nullptr;
    std::size_t length = 0;
    if (pkt.ip_hdr) {
        data = reinterpret_cast<const char*>(PKT_IP_PAYLOAD(&pkt));
        length = pkt.payload_length;
    }
    auto flow = prototype.clone();
    ferrowind::EventContainer events;
    boost::system::error_code ec;
    const auto t = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1));
    flow->readNext(true, data, length, &pkt, t, t, events, ec);
    flow->readNext(false, data, length, &pkt, t, t, events, ec);
    flow->getProtocolStack();
    flow->close(events, false, false);
}

// An IPv4 header (protocol `proto`) followed by the input.
inline std::vector<std::uint8_t> ipv4(std::uint8_t proto, const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> ip(20, 0);
    const std::size_t total = 20 + size;
    ip[0] = 0x45;
    ip[2] = static_cast<std::uint8_t>(total >> 8);
    ip[3] = static_cast<std::uint8_t>(total);
    ip[9] = proto;
    ip[12] = ip[16] = 10;
    ip[15] = 1;
    ip[19] = 2;
    ip.insert(ip.end(), data, data + size);
    return ip;
}

}  // namespace l3fuzz
