#include "harness.hpp"

#include <algorithm>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace dssltest {

ip_addr ipv4(const char* text) {
    ip_addr a{};
    a.len = 4;
    if (inet_pton(AF_INET, text, a.addr) != 1) throw std::invalid_argument(text);
    return a;
}

ip_addr ipv6(const char* text) {
    ip_addr a{};
    a.len = 16;
    if (inet_pton(AF_INET6, text, a.addr) != 1) throw std::invalid_argument(text);
    return a;
}

namespace {

void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}

Bytes ethernet(uint16_t type, const std::vector<uint16_t>& vlans) {
    Bytes f(12, 0);
    f[0] = 0x02;
    f[6] = 0x04;
    for (uint16_t id : vlans) {
        put16(f, 0x8100);
        put16(f, id);
    }
    put16(f, type);
    return f;
}

}  // namespace

Bytes ipv4Frame(const char* src, const char* dst, uint8_t proto, const Bytes& l4,
                const std::vector<uint16_t>& vlans, uint16_t frag) {
    Bytes f = ethernet(0x0800, vlans);
    f.push_back(0x45);
    f.push_back(0);
    put16(f, static_cast<uint16_t>(20 + l4.size()));
    put16(f, 1);
    put16(f, frag);
    f.push_back(64);
    f.push_back(proto);
    put16(f, 0);
    ip_addr s = ipv4(src), d = ipv4(dst);
    f.insert(f.end(), s.addr, s.addr + 4);
    f.insert(f.end(), d.addr, d.addr + 4);
    f.insert(f.end(), l4.begin(), l4.end());
    return f;
}

Bytes tcpFrame(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint32_t seq, uint32_t ack,
               uint8_t flags, const std::string& payload, const std::vector<uint16_t>& vlans) {
    Bytes t;
    put16(t, sport);
    put16(t, dport);
    put32(t, seq);
    put32(t, ack);
    t.push_back(5 << 4);
    t.push_back(flags);
    put16(t, 65535);
    put32(t, 0);
    t.insert(t.end(), payload.begin(), payload.end());
    return ipv4Frame(src, dst, 6, t, vlans);
}

Bytes udpFrame(const char* src, uint16_t sport, const char* dst, uint16_t dport, const std::string& payload,
               const std::vector<uint16_t>& vlans) {
    Bytes u;
    put16(u, sport);
    put16(u, dport);
    put16(u, static_cast<uint16_t>(8 + payload.size()));
    put16(u, 0);
    u.insert(u.end(), payload.begin(), payload.end());
    return ipv4Frame(src, dst, 17, u, vlans);
}

Bytes icmpFrame(const char* src, const char* dst) {
    Bytes i = {8, 0, 0, 0, 0, 1, 0, 1, 'p', 'i', 'n', 'g'};
    return ipv4Frame(src, dst, 1, i);
}

Bytes arpFrame(uint16_t op, const char* sender, const char* target) {
    Bytes f = ethernet(0x0806, {});
    put16(f, 1);
    put16(f, 0x0800);
    f.push_back(6);
    f.push_back(4);
    put16(f, op);
    ip_addr s = ipv4(sender), t = ipv4(target);
    f.insert(f.end(), 6, 0x02);
    f.insert(f.end(), s.addr, s.addr + 4);
    f.insert(f.end(), 6, 0);
    f.insert(f.end(), t.addr, t.addr + 4);
    return f;
}

namespace {

Harness* g_harness = nullptr;

Recorded& rec(void* user) { return *static_cast<Recorded*>(user); }

void onData(NM_PacketDir dir, void* user, u_char* data, uint32_t len, DSSL_Pkt*) {
    if (dir == NM_DIR_UNKNOWN || !data) return;
    rec(user).payload[dir - 1].append(reinterpret_cast<char*>(data), len);
    rec(user).deliveries.push_back((dir == NM_DIR_CLIENT_TO_SERVER ? "c:" : "s:") +
                                   std::string(reinterpret_cast<char*>(data), len));
}
void onError(void* user, int code) { rec(user).errors.push_back(code); }
int onMissing(NM_PacketDir dir, void* user, uint32_t seq, uint32_t len) {
    if (dir != NM_DIR_UNKNOWN) rec(user).gaps[dir - 1].emplace_back(seq, len);
    return g_harness->missing_answer;
}
void onPacket(void* user, NM_PacketDir dir, const DSSL_Pkt*) {
    if (dir != NM_DIR_UNKNOWN) ++rec(user).packets_seen[dir - 1];
}

void onSession(CapEnv* env, TcpSession* s, char event) {
    Harness* h = static_cast<Harness*>(CapEnvGetUserData(env));
    if (event == SESSION_EVENT_TABLE_FULL) {
        ++h->table_full;
        return;
    }
    if (event == SESSION_EVENT_NEW) {
        auto r = std::make_unique<Recorded>();
        r->session = s;
        SessionSetCallback(s, onData, onError, r.get());
        SessionSetMissingPacketCallback(s, onMissing, h->missing_count, h->missing_timeout);
        SessionSetPacketCallback(s, onPacket);
        h->sessions.push_back(std::move(r));
        return;
    }
    if (event == SESSION_EVENT_CLOSED && SessionGetUserData(s)) {
        Recorded& r = rec(SessionGetUserData(s));
        r.closed = true;
        r.close_rank = h->closed_count++;
        r.session = nullptr;
        r.client = s->client_stream;
        r.server = s->server_stream;
        r.type_at_close = s->type;
    }
}

}  // namespace

Harness::Harness(int own_packets, int buckets) {
    if (CapEnvCreate(nullptr, buckets, 0, 0, 0, 0, 0, nullptr, nullptr, &env) != 0)
        throw std::runtime_error("CapEnvCreate");
    CapEnvSetOwnPackets(env, own_packets);
    CapEnvSetSessionCallback(env, onSession, this);
    g_harness = this;
}

Harness::~Harness() {
    CapEnvDestroy(env);
    g_harness = nullptr;
}

bool Harness::feed(const Bytes& frame, int64_t sec, int64_t usec, bool lent) {
    DSSL_Pkt* pkt = static_cast<DSSL_Pkt*>(std::calloc(1, sizeof(DSSL_Pkt) + frame.size()));
    std::vector<u_char> lender;
    if (lent) lender.resize(frame.size());
    u_char* data = lent ? lender.data() : reinterpret_cast<u_char*>(pkt + 1);
    std::memcpy(data, frame.data(), frame.size());
    if (lent) pkt->pkt_flags |= PKT_FLAG_FRAME_LENT;
    pkt->capture_time.tv_sec = sec;
    pkt->capture_time.tv_usec = usec;
    pkt->wire_length = static_cast<uint32_t>(frame.size());
    if (!builder.decodeEthPacket(pkt, 1, data, static_cast<uint32_t>(frame.size()))) {
        std::free(pkt);
        return false;
    }
    CapEnvProcessPacket(env, pkt);
    if (!env->own_packets) std::free(pkt);
    std::fill(lender.begin(), lender.end(), u_char{0xEE});  // the lender's next packet
    return true;
}

}  // namespace dssltest
