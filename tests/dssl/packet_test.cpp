// Packet records, addresses and the direction-independent session hash.
#include "support/harness.hpp"

#include <dssl/dssl.h>

#include <gtest/gtest.h>

#include <algorithm>

using namespace dssltest;

namespace {

struct Decoded {
    Bytes buf;
    DSSL_Pkt pkt{};
    explicit Decoded(Bytes f) : buf(std::move(f)) {
        DsslPktBuilder b;
        EXPECT_TRUE(b.decodeEthPacket(&pkt, 1, buf.data(), static_cast<uint32_t>(buf.size())));
    }
};

TEST(PacketHash, SameInBothDirectionsAndOverVlanSlots) {
    Decoded out(tcpFrame("10.0.0.1", 40000, "10.0.0.2", 80, 1, 0, DSSL_TCP_SYN));
    Decoded back(tcpFrame("10.0.0.2", 80, "10.0.0.1", 40000, 9, 2, DSSL_TCP_SYN | DSSL_TCP_ACK));
    EXPECT_EQ(DSSLPktSessionHash(&out.pkt), DSSLPktSessionHash(&back.pkt));

    Decoded tagged(tcpFrame("10.0.0.1", 40000, "10.0.0.2", 80, 1, 0, DSSL_TCP_SYN, "", {5}));
    EXPECT_NE(DSSLPktSessionHash(&out.pkt), DSSLPktSessionHash(&tagged.pkt));

    // One end talking to itself: the ends are ordered by port.
    ip_addr a = ipv4("127.0.0.1");
    uint16_t none[5] = {0, 0, 0, 0, 0};
    EXPECT_EQ(DSSLTcpSessionHash(&a, 1, &a, 2, none), DSSLTcpSessionHash(&a, 2, &a, 1, none));

    // No tag hashes as two zero bytes; tags after an empty slot and beyond the fifth are ignored.
    uint32_t base = DSSLTcpSessionHash(&a, 1, &a, 2, none);
    uint8_t zero[2] = {0, 0};
    EXPECT_EQ(base, DSSLIPSessionHash(&a, 1, &a, 2, zero));
    uint16_t five[5] = {1, 2, 3, 4, 5};
    Decoded six(tcpFrame("10.0.0.1", 40000, "10.0.0.2", 80, 1, 0, DSSL_TCP_SYN, "", {1, 2, 3, 4, 5, 6}));
    ip_addr s = ipv4("10.0.0.1"), d = ipv4("10.0.0.2");
    EXPECT_EQ(DSSLPktSessionHash(&six.pkt), DSSLTcpSessionHash(&s, 40000, &d, 80, five));
    uint16_t gap[5] = {1, 0, 3, 0, 0}, one[5] = {1, 0, 0, 0, 0};
    EXPECT_EQ(DSSLTcpSessionHash(&s, 1, &d, 2, gap), DSSLTcpSessionHash(&s, 1, &d, 2, one));

    EXPECT_EQ(DSSLIpAddrHash(nullptr, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(fnv_32_buf("", 0, 7), 7u);
}

// The packet's hash read from its frame equals the one of its endpoints as
// address records, whatever the order of the ends.
TEST(PacketHash, FrameHashEqualsTheHashOfItsEndpointRecords) {
    const uint16_t none[5] = {0, 0, 0, 0, 0};
    struct Case {
        const char *a, *b;
        uint16_t pa, pb;
        bool udp;
        std::vector<uint16_t> vlans;
    } cases[] = {
        {"10.0.0.1", "10.0.0.2", 40000, 80, false, {}},
        {"10.0.0.2", "10.0.0.1", 80, 40000, false, {}},
        {"200.1.2.3", "10.9.9.9", 53, 5353, true, {}},  // first bytes apart in their top bit
        {"10.9.9.9", "200.1.2.3", 5353, 53, true, {7}},
        {"192.168.1.1", "192.168.1.1", 9, 7, true, {}},  // one host: ordered by port
        {"172.16.0.1", "172.16.0.2", 1, 2, false, {1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        Decoded d(c.udp ? udpFrame(c.a, c.pa, c.b, c.pb, "x", c.vlans)
                        : tcpFrame(c.a, c.pa, c.b, c.pb, 1, 0, DSSL_TCP_SYN, "", c.vlans));
        ip_addr a = ipv4(c.a), b = ipv4(c.b);
        uint16_t ids[5] = {0, 0, 0, 0, 0};
        for (std::size_t i = 0; i < c.vlans.size() && i < 5; ++i) ids[i] = c.vlans[i];
        EXPECT_EQ(DSSLPktSessionHash(&d.pkt), DSSLTcpSessionHash(&a, c.pa, &b, c.pb, ids))
            << c.a << " " << c.b;
    }

    // IPv6: addresses that differ only in their last byte, either way round.
    const ip_addr v1 = ipv6("2001:db8::1"), v2 = ipv6("2001:db8::2");
    for (bool swapped : {false, true}) {
        const ip_addr& src = swapped ? v2 : v1;
        const ip_addr& dst = swapped ? v1 : v2;
        Bytes f = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x86, 0xDD, 0x60, 0, 0, 0, 0, 9, 17, 64};
        f.insert(f.end(), src.addr, src.addr + 16);
        f.insert(f.end(), dst.addr, dst.addr + 16);
        const Bytes udp = {0x13, 0x88, 0x00, 0x35, 0, 9, 0, 0, 'x'};  // 5000 -> 53
        f.insert(f.end(), udp.begin(), udp.end());
        Decoded d(f);
        ASSERT_NE(d.pkt.udp_hdr, nullptr);
        EXPECT_EQ(DSSLPktSessionHash(&d.pkt), DSSLTcpSessionHash(&src, 5000, &dst, 53, none));
    }

    Decoded arp(arpFrame(1, "10.0.0.7", "10.0.0.3"));
    ip_addr s = ipv4("10.0.0.7"), t = ipv4("10.0.0.3");
    EXPECT_EQ(DSSLPktSessionHash(&arp.pkt), DSSLTcpSessionHash(&s, 0, &t, 0, none));
}

TEST(PacketHash, KeptHashTravelsWithCopiesAndIsTheComputedOne) {
    Decoded out(tcpFrame("10.0.0.1", 40000, "10.0.0.2", 80, 1, 0, DSSL_TCP_SYN));
    const uint32_t computed = DSSLPktSessionHash(&out.pkt);
    EXPECT_EQ(out.pkt.pkt_flags & PKT_FLAG_SESSION_HASH, 0);
    EXPECT_EQ(DSSLPktKeepSessionHash(&out.pkt), computed);
    EXPECT_NE(out.pkt.pkt_flags & PKT_FLAG_SESSION_HASH, 0);

    DSSL_Pkt* copy = PktClone(&out.pkt, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->session_hash, computed);
    EXPECT_EQ(DSSLPktSessionHash(copy), computed);
    PktFree(copy, nullptr);
}

TEST(PacketAddress, CompareCombineAndPrint) {
    ip_addr v4 = ipv4("10.1.2.3"), v6 = ipv6("2001:db8::1");
    EXPECT_LT(ADDR_CMP_ST(&v4, &v6), 0);
    EXPECT_GT(ADDR_CMP_ST(&v6, &v4), 0);
    ip_addr copy = v4;
    EXPECT_EQ(ADDR_XOR_ST(&copy, &v6), 1);
    EXPECT_EQ(ADDR_CMP_ST(&copy, &v4), 0);
    EXPECT_EQ(ADDR_OR_ST(&copy, &v6), 1);

    char buf[64];
    EXPECT_STREQ(IpAddressToString(&v4, buf), "10.1.2.3");
    EXPECT_STREQ(IpAddressToString(&v6, buf), "2001:0DB8:0000:0000:0000:0000:0000:0001");
    ip_addr none{};
    EXPECT_STREQ(IpAddressToString(&none, buf), "<invalid IP adrress type>");
    EXPECT_STREQ(AddressToString(&v6, 443, buf), "[2001:0DB8:0000:0000:0000:0000:0000:0001]:443");
    EXPECT_STREQ(AddressToString(&v4, 80, buf), "10.1.2.3:80");
}

TEST(PacketRecord, NextSequenceWrapsAndChunksKeepTheTail) {
    Decoded syn(tcpFrame("10.0.0.1", 1, "10.0.0.2", 2, 0xFFFFFFFFu, 0, DSSL_TCP_SYN));
    EXPECT_EQ(PktNextTcpSeqExpected(&syn.pkt), 0u);

    Decoded data(tcpFrame("10.0.0.1", 1, "10.0.0.2", 2, 1000, 5, DSSL_TCP_ACK, "0123456789"));
    DSSL_Pkt* chunk = nullptr;
    ASSERT_EQ(PktCloneChunk(&data.pkt, 10, &chunk, nullptr), 0);
    EXPECT_EQ(PKT_TCP_SEQ(chunk), 1000u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(PKT_TCP_PAYLOAD(chunk)), 10), "0123456789");
    doPktFree(chunk, nullptr);
    ASSERT_EQ(PktCloneChunk(&data.pkt, 4, &chunk, nullptr), 0);
    EXPECT_EQ(PKT_TCP_SEQ(chunk), 1006u);
    EXPECT_EQ(chunk->payload_length, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(PKT_TCP_PAYLOAD(chunk)), 4), "6789");
    EXPECT_EQ(PKT_TCP_SEQ(&data.pkt), 1000u);  // the original is untouched
    doPktFree(chunk, nullptr);
    // The copy keeps the original's captured length; the bytes behind the kept
    // payload are zeroed, not whatever the allocator held, since cached
    // packets are written out whole.
    CapEnv* env = nullptr;
    ASSERT_EQ(CapEnvCreate(nullptr, 16, 0, 0, 0, 0, 0, nullptr, nullptr, &env), 0);
    env->alloc_hook = [](size_t size, void*) { return std::memset(std::malloc(size), 0xCD, size); };
    ASSERT_EQ(PktCloneChunk(&data.pkt, 4, &chunk, env), 0);
    ASSERT_EQ(chunk->captured_length, data.pkt.captured_length);
    uint8_t* end = PKT_TCP_PAYLOAD(chunk) + 4;
    EXPECT_EQ(std::count(end, chunk->frame + chunk->captured_length, uint8_t{0}),
              chunk->frame + chunk->captured_length - end);
    doPktFree(chunk, env);
    CapEnvDestroy(env);
    EXPECT_EQ(PktCloneChunk(&data.pkt, 11, &chunk, nullptr), DSSL_E_INVALID_PARAMETER);
    EXPECT_EQ(PktCloneChunk(&data.pkt, 0, &chunk, nullptr), DSSL_E_INVALID_PARAMETER);

    // A clone is one block whose header pointers point into its own frame copy.
    DSSL_Pkt* clone = PktClone(&data.pkt, nullptr);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->frame, reinterpret_cast<uint8_t*>(clone + 1));
    EXPECT_EQ(clone->tcp_hdr - clone->frame, data.pkt.tcp_hdr - data.pkt.frame);
    EXPECT_EQ(clone->udp_hdr, nullptr);
    EXPECT_EQ(PKT_TCP_ACK(clone), 5u);
    doPktFree(clone, nullptr);
}

TEST(PacketRecord, AllocationHooksAndCacheDecideWhereBlocksGo) {
    CapEnv* env = nullptr;
    ASSERT_EQ(CapEnvCreate(nullptr, 16, 0, 0, 0, 0, 0, nullptr, nullptr, &env), 0);
    static size_t allocated, freed, cached;
    allocated = freed = cached = 0;
    env->alloc_hook = [](size_t size, void*) -> void* {
        allocated += size;
        return std::malloc(size);
    };
    env->free_hook = [](void* p, size_t size, void*) {
        freed += size;
        std::free(p);
    };
    Decoded data(tcpFrame("10.0.0.1", 1, "10.0.0.2", 2, 1, 1, DSSL_TCP_ACK, "abc"));
    DSSL_Pkt* clone = PktClone(&data.pkt, env);
    EXPECT_EQ(allocated, sizeof(DSSL_Pkt) + data.pkt.captured_length);
    PktFree(clone, env);  // no cache: released through the hook
    EXPECT_EQ(freed, allocated);

    TcpSession session{};
    CapEnvSetIsCacheEnabledCallback(env, [](CapEnv*) { return 1; });
    CapEnvSetCacheCallback(env, [](CapEnv* e, DSSL_Pkt* p) {
        ++cached;
        doPktFree(p, e);
    });
    clone = PktClone(&data.pkt, env);
    clone->owner_session = &session;
    PktFree(clone, env);
    EXPECT_EQ(cached, 1u);
    clone = PktClone(&data.pkt, env);
    clone->owner_session = &session;
    session.cache_state = 2;  // this session's packets are not cached
    EXPECT_EQ(PktCache(clone, env), 0);
    PktFree(clone, env);
    EXPECT_EQ(cached, 1u);
    EXPECT_EQ(freed, allocated);
    CapEnvDestroy(env);
}

}  // namespace
