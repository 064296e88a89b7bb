#include "l3_support.hpp"

#include "dssl/support/feed.hpp"
#include "dssl/support/tshark.hpp"

#include <ferrowind/VocabularyManager.hpp>

#include <qosmos/QosmosProtocol.hpp>

#include <dozi/plugin.hpp>

#include <dssl/capenv.h>
#include <dssl/DsslPktBuilder.hpp>

#include <sniffer/IPReassembler.hpp>

#include <pcap/pcap.h>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <sstream>
#include <stdexcept>

// The IP plugin hands TCP and UDP sessions to the DPI plugin, created by its name.
DOZI_REGISTER_STATIC_PLUGIN(QosmosProtocol);

namespace l3test {

std::shared_ptr<L3ProtocolProxy> makeProxy(const std::set<std::string>& wanted, const std::string& options) {
    auto proxy = std::make_shared<L3ProtocolProxy>();
    flowtest::configure(*proxy, options, wanted);
    return proxy;
}

FakePacket::FakePacket(int session_type, std::vector<unsigned char> b, bool arp) : bytes(std::move(b)) {
    session.type = session_type;
    pkt.owner_session = &session;
    if (arp)
        pkt.arp_hdr = bytes.data();
    else
        pkt.ip_hdr = bytes.data();
}

const char* FakePacket::payload() const {
    const std::size_t h = IS_IPV4(bytes.data()) ? (bytes[0] & 0x0F) * 4u : 40u;
    return reinterpret_cast<const char*>(bytes.data() + h);
}

std::size_t FakePacket::payloadLength() const {
    const std::size_t h = IS_IPV4(bytes.data()) ? (bytes[0] & 0x0F) * 4u : 40u;
    return bytes.size() - h;
}

std::vector<unsigned char> ipv4(unsigned char protocol, const std::vector<unsigned char>& payload,
                                unsigned char tos) {
    std::vector<unsigned char> b(20, 0);
    b[0] = 0x45;
    b[1] = tos;
    const std::size_t total = 20 + payload.size();
    b[2] = static_cast<unsigned char>(total >> 8);
    b[3] = static_cast<unsigned char>(total);
    b[8] = 64;
    b[9] = protocol;
    const unsigned char src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    std::copy(src, src + 4, b.begin() + 12);
    std::copy(dst, dst + 4, b.begin() + 16);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

std::vector<unsigned char> ipv6(unsigned char next_header, const std::vector<unsigned char>& payload) {
    std::vector<unsigned char> b(40, 0);
    b[0] = 0x60;
    b[4] = static_cast<unsigned char>(payload.size() >> 8);
    b[5] = static_cast<unsigned char>(payload.size());
    b[6] = next_header;
    b[7] = 64;
    b[23] = 1;
    b[39] = 2;
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

boost::posix_time::ptime at(long micros) {
    return boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1)) +
           boost::posix_time::microseconds(micros);
}

// ---------------------------------------------------------------------------
// Replay

namespace {

struct Session {
    ReplayedFlow* flow;
    std::unique_ptr<FlowHandler> handler;
};

struct ReplayState {
    FlowHandler::Settings settings;
    Replay* out;
    std::vector<std::unique_ptr<Session>> sessions;
};

ReplayState* g_state = nullptr;  // one replay at a time, on one thread

void keep(Session& s, EventContainer& events) {
    for (EventPtr& e : events) {
        s.flow->events.push_back(e);
        g_state->out->events.push_back(e);
    }
    events.clear();
}

void onPacket(void* user, NM_PacketDir dir, const DSSL_Pkt* pkt) {
    static_cast<Session*>(user)->handler->updateFlowStats(dir, pkt);
}

void onData(NM_PacketDir dir, void* user, u_char* data, uint32_t len, DSSL_Pkt* pkt) {
    auto* s = static_cast<Session*>(user);
    EventContainer events;
    s->handler->processData(events, dir, data, len, pkt);
    keep(*s, events);
}

void onError(void*, int) {}

int onMissing(NM_PacketDir dir, void* user, uint32_t, uint32_t len) {
    onData(dir, user, nullptr, len, nullptr);
    return 1;
}

void onSession(CapEnv*, TcpSession* ts, char event) {
    if (event == SESSION_EVENT_NEW) {
        auto s = std::make_unique<Session>();
        auto flow = std::make_unique<ReplayedFlow>();
        s->flow = flow.get();
        g_state->out->flows.push_back(std::move(flow));
        s->handler = std::make_unique<FlowHandler>(g_state->settings, *ts);
        SessionSetCallback(ts, onData, onError, s.get());
        SessionSetMissingPacketCallback(ts, onMissing, 100, 5);
        SessionSetPacketCallback(ts, onPacket);
        g_state->sessions.push_back(std::move(s));
        return;
    }
    if (event != SESSION_EVENT_CLOSED || !SessionGetUserData(ts)) return;
    auto* s = static_cast<Session*>(SessionGetUserData(ts));
    EventContainer events;
    s->handler->close(events);
    keep(*s, events);
    s->flow->type = ts->type;
    s->flow->stack = s->handler->protocol() ? s->handler->protocol()->getProtocolStack() : "";
    SessionUnsetData(ts);
}

}  // namespace

Replay replay(const std::string& path, const ProtocolPtr& prototype,
              const std::vector<std::string>& ssl_keys) {
    const dssltest::PcapHandle capture = dssltest::openCapture(path);
    pcap_t* pcap = capture.get();
    Replay out;
    ReplayState state;
    state.out = &out;
    state.settings.terms = &terms();
    state.settings.protocol = prototype;
    g_state = &state;
    CapEnv* env = dssltest::createReplayEnv(ssl_keys);
    CapEnvSetSessionCallback(env, onSession, nullptr);
    DsslPktBuilder builder;
    IPReassembler reassembler;
    const int link = pcap_datalink(pcap);
    const int link_header = link == DLT_EN10MB ? 14 : link == DLT_LINUX_SLL ? 16 : link == DLT_NULL ? 4 : 0;
    pcap_pkthdr* hdr;
    const u_char* bytes;
    std::vector<std::vector<u_char>> frames;  // records point into them until the end
    while (pcap_next_ex(pcap, &hdr, &bytes) == 1) {
        frames.emplace_back(bytes, bytes + hdr->caplen);
        DSSL_Pkt pkt{};
        pkt.capture_time = hdr->ts;
        pkt.captured_length = hdr->caplen;
        pkt.wire_length = hdr->len;
        pkt.source_name = "replay";
        if (!builder.decodeEthPacket(&pkt, static_cast<uint8_t>(link), frames.back().data(), hdr->caplen)) {
            // A fragment: the capture threads' reassembler makes the datagram
            // once it is whole, the record carrying its fragment count.
            if (pkt.ip_hdr == nullptr || !IPReassembler::isFragmented(pkt) ||
                reassembler.reassembleDatagram(pkt, link_header) == nullptr)
                continue;
            const std::uint64_t datagram = IPReassembler::getFragmentHashCode(pkt);
            frames.back().assign(pkt.frame, pkt.frame + pkt.captured_length);
            reassembler.eraseBuffer(datagram);
            pkt.frame = frames.back().data();
            pkt.eth_hdr = link == DLT_EN10MB ? pkt.frame : nullptr;
            if (!builder.decodeIPPacket(&pkt, pkt.frame + link_header, pkt.captured_length - link_header))
                continue;
        }
        CapEnvProcessPacket(env, &pkt);
    }
    CapEnvDestroy(env);
    g_state = nullptr;
    return out;
}

// ---------------------------------------------------------------------------
// Values

std::vector<EventPtr> ofType(const std::vector<EventPtr>& events, const std::string& type) {
    std::vector<EventPtr> out;
    for (const EventPtr& e : events)
        if (e->getType() == term(type)) out.push_back(e);
    return out;
}

bool haveTshark() { return dssltest::tsharkAvailable(); }

std::vector<std::vector<std::string>> tsharkFields(const std::string& file, const std::string& filter,
                                                   const std::vector<std::string>& fields) {
    return dssltest::tsharkFrames(file, filter, fields);
}

}  // namespace l3test
