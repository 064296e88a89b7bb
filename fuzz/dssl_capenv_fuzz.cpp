// The session engine fed with packets built from the input: a few endpoints
// exchanging TCP segments with fuzzed sequence numbers, flags and payloads,
// plus UDP, ICMP, ARP and raw frames, with clean-up passes as time goes by.
#include <dssl/capenv.h>
#include <dssl/DsslPktBuilder.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t u8() { return n ? (--n, *p++) : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) << 16 | u16(); }
};

void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}

std::vector<uint8_t> ipFrame(uint8_t a, uint8_t b, uint8_t proto, const std::vector<uint8_t>& l4,
                             uint16_t vlan) {
    std::vector<uint8_t> f(12, 0);
    if (vlan) {
        put16(f, 0x8100);
        put16(f, vlan);
    }
    put16(f, 0x0800);
    f.insert(f.end(), {0x45, 0});
    put16(f, static_cast<uint16_t>(20 + l4.size()));
    f.insert(f.end(), {0, 1, 0x40, 0, 64, proto, 0, 0, 10, 0, 0, a, 10, 0, 0, b});
    f.insert(f.end(), l4.begin(), l4.end());
    return f;
}

int g_missing_answer = 1;

void onData(NM_PacketDir, void*, u_char* data, uint32_t len, DSSL_Pkt*) {
    // Touch every delivered byte so that a bad pointer or length shows.
    uint8_t sum = 0;
    for (uint32_t i = 0; data && i < len; ++i) sum = static_cast<uint8_t>(sum ^ data[i]);
    volatile uint8_t sink = sum;
    (void)sink;
}
void onError(void*, int) {}
int onMissing(NM_PacketDir, void*, uint32_t, uint32_t) { return g_missing_answer; }
void onPacket(void*, NM_PacketDir, const DSSL_Pkt*) {}
void onSession(CapEnv*, TcpSession* s, char event) {
    if (event != SESSION_EVENT_NEW) return;
    SessionSetCallback(s, onData, onError, s);
    SessionSetMissingPacketCallback(s, onMissing, 8, 5);
    SessionSetPacketCallback(s, onPacket);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static DsslPktBuilder builder;
    Input in{data, size};
    uint8_t mode = in.u8();
    CapEnv* env = nullptr;
    if (CapEnvCreate(nullptr, 64, 0, 0, 0, 0, 0, nullptr, nullptr, &env) != 0) return 0;
    CapEnvSetOwnPackets(env, mode & 1);
    CapEnvSetSessionCallback(env, onSession, nullptr);
    CapEnvSetMaxSessionCount(env, (mode & 2) ? 3 : 0);
    CapEnvSetMaxReassemblyPacketCount(env, (mode & 4) ? 16 : 0);
    CapEnvSetSessionCleanupLimit(env, (mode & 8) ? 2 : 0);
    g_missing_answer = (mode & 16) ? 0 : 1;
    if (mode & 32) {
        ip_addr a{}, m{};
        a.len = m.len = 4;
        a.addr[0] = 10;
        m.addr[3] = 0xFF;
        CapEnvAddTcpServer(env, &a, &m, 80);
    }

    uint32_t isn[4] = {in.u32(), in.u32(), in.u32(), in.u32()};
    int64_t now = 1700000000;
    uint32_t usec = 0;
    for (int count = 0; in.n && count < 400; ++count) {
        uint8_t op = in.u8();
        std::vector<uint8_t> frame;
        uint8_t a = 1 + (op & 1), b = 3 + ((op >> 1) & 1);
        bool reverse = op & 4;
        switch (op >> 5) {
            case 0:
            case 1:
            case 2:
            case 3: {  // TCP segment
                uint8_t flags = in.u8();
                uint16_t off = in.u16();
                uint16_t ackoff = in.u16();
                uint8_t len = in.u8() & 63;
                int side = reverse ? 1 : 0;
                std::vector<uint8_t> t;
                put16(t, reverse ? 80 : 40000);
                put16(t, reverse ? 40000 : 80);
                put32(t, isn[side * 2 + (a - 1)] + off);
                put32(t, isn[(1 - side) * 2 + (a - 1)] + ackoff);
                t.push_back(5 << 4);
                t.push_back(flags & 0x3F);
                put16(t, 1000);
                put32(t, 0);
                for (uint8_t i = 0; i < len; ++i) t.push_back(static_cast<uint8_t>('a' + i % 26));
                frame = reverse ? ipFrame(b, a, 6, t, 0) : ipFrame(a, b, 6, t, 0);
                break;
            }
            case 4: {  // UDP
                std::vector<uint8_t> u;
                put16(u, reverse ? 53 : 5353);
                put16(u, reverse ? 5353 : 53);
                put16(u, 12);
                put16(u, 0);
                put32(u, in.u32());
                frame = reverse ? ipFrame(b, a, 17, u, op & 8) : ipFrame(a, b, 17, u, op & 8);
                break;
            }
            case 5:  // ICMP
                frame = ipFrame(a, b, 1, {8, 0, 0, 0, in.u8(), in.u8()}, 0);
                break;
            case 6: {  // ARP
                frame.assign(12, 0);
                put16(frame, 0x0806);
                frame.insert(frame.end(), {0, 1, 8, 0, 6, 4, 0, static_cast<uint8_t>(1 + (op & 1))});
                frame.insert(frame.end(), 6, 2);
                frame.insert(frame.end(), {10, 0, 0, reverse ? b : a});
                frame.insert(frame.end(), 6, 0);
                frame.insert(frame.end(), {10, 0, 0, reverse ? a : b});
                break;
            }
            default: {  // time passes
                uint8_t step = in.u8();
                now += step & 15;
                usec += 1000;
                if (step & 16) SessionTableCleanup(env->session_table, now);
                continue;
            }
        }
        usec = (usec + 7) % 1000000;
        DSSL_Pkt stack{};
        DSSL_Pkt* pkt = &stack;
        uint8_t* bytes = frame.data();
        if (env->own_packets) {
            pkt = static_cast<DSSL_Pkt*>(std::calloc(1, sizeof(DSSL_Pkt) + frame.size()));
            bytes = reinterpret_cast<uint8_t*>(pkt + 1);
            std::memcpy(bytes, frame.data(), frame.size());
        }
        pkt->capture_time.tv_sec = now;
        pkt->capture_time.tv_usec = usec;
        pkt->wire_length = static_cast<uint32_t>(frame.size());
        if (!builder.decodeEthPacket(pkt, 1, bytes, static_cast<uint32_t>(frame.size()))) {
            if (env->own_packets) std::free(pkt);
            continue;
        }
        CapEnvProcessPacket(env, pkt);
        if (env->session_table->next_cleanup_time && now >= env->session_table->next_cleanup_time)
            SessionTableCleanup(env->session_table, now);
    }
    CapEnvDestroy(env);
    return 0;
}
