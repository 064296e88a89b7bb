// The session library's own libpcap handlers: frames go through the
// handler's decoders into the environment; malformed and truncated frames are
// dropped without reading past the captured bytes (ASan watches the buffers,
// which are allocated to the exact captured length).
#include "support/harness.hpp"

#include <dssl/dssl.h>

#include <gtest/gtest.h>

#include <memory>

using namespace dssltest;

namespace {

class LinkHandlers : public ::testing::Test {
protected:
    void open(int dlt) {
        close();
        pcap = pcap_open_dead(dlt, 65535);
        ASSERT_EQ(CapEnvCreate(pcap, 64, 0, 0, 0, 0, 0, nullptr, nullptr, &env), 0);
        CapEnvSetSessionCallback(
            env,
            [](CapEnv* e, TcpSession* s, char ev) {
                auto* self = static_cast<LinkHandlers*>(CapEnvGetUserData(e));
                if (ev == SESSION_EVENT_NEW)
                    self->created.push_back({s->type, s->ip_protocol, s->vlan_ids[0], s->vlan_ids[1]});
            },
            this);
    }
    void close() {
        if (env) CapEnvDestroy(env);
        if (pcap) pcap_close(pcap);
        env = nullptr;
        pcap = nullptr;
    }
    ~LinkHandlers() override { close(); }

    // Hands the handler exactly `caplen` bytes in a buffer of that size.
    void feed(const Bytes& frame, size_t caplen = SIZE_MAX) {
        if (caplen > frame.size()) caplen = frame.size();
        std::unique_ptr<u_char[]> exact(new u_char[caplen ? caplen : 1]);
        std::memcpy(exact.get(), frame.data(), caplen);
        pcap_pkthdr hdr{};
        hdr.ts.tv_sec = 1700000000;
        hdr.caplen = static_cast<bpf_u_int32>(caplen);
        hdr.len = static_cast<bpf_u_int32>(frame.size());
        env->link_handler(reinterpret_cast<u_char*>(env), &hdr, exact.get());
    }

    struct Created {
        int type;
        uint8_t proto;
        uint16_t vlan0, vlan1;
    };
    pcap_t* pcap = nullptr;
    CapEnv* env = nullptr;
    std::vector<Created> created;
};

TEST_F(LinkHandlers, HandlerFollowsTheLinkType) {
    pcap_t* p = pcap_open_dead(DLT_EN10MB, 100);
    EXPECT_EQ(GetPcapHandler(p), &pcap_cb_ethernet);
    pcap_close(p);
    p = pcap_open_dead(DLT_LINUX_SLL, 100);
    EXPECT_EQ(GetPcapHandler(p), &pcap_cb_linux_sll);
    pcap_close(p);
    p = pcap_open_dead(DLT_RAW, 100);
    EXPECT_EQ(GetPcapHandler(p), nullptr);
    CapEnv* e = nullptr;
    EXPECT_EQ(CapEnvCreate(p, 16, 0, 0, 0, 0, 0, nullptr, nullptr, &e), DSSL_E_UNSUPPORTED_LINK_TYPE);
    EXPECT_EQ(e, nullptr);
    pcap_close(p);
    EXPECT_EQ(CapEnvCreate(nullptr, 16, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr), DSSL_E_INVALID_PARAMETER);
}

TEST_F(LinkHandlers, EthernetFramesOpenSessions) {
    open(DLT_EN10MB);
    feed(udpFrame("10.0.0.1", 53, "10.0.0.2", 5353, "query"));
    feed(tcpFrame("10.0.0.1", 1000, "10.0.0.2", 80, 1, 0, DSSL_TCP_SYN, "", {12}));
    feed(arpFrame(1, "10.0.0.1", "10.0.0.2"));
    Bytes zeroTotal = icmpFrame("10.0.0.1", "10.0.0.9");
    zeroTotal[16] = zeroTotal[17] = 0;  // total length 0: the captured length stands in
    feed(zeroTotal);
    ASSERT_EQ(created.size(), 4u);
    EXPECT_EQ(created[0].type, SESSION_TYPE_UDP);
    EXPECT_EQ(created[1].type, SESSION_TYPE_TCP_UNDECIDED);
    EXPECT_EQ(created[1].vlan0, 12);
    EXPECT_EQ(created[2].type, SESSION_TYPE_ARP);
    EXPECT_EQ(created[3].type, SESSION_TYPE_IP);

    // An environment that owns its packets cannot take stack records.
    CapEnvSetOwnPackets(env, 1);
    feed(udpFrame("10.0.0.3", 53, "10.0.0.4", 5353, "query"));
    EXPECT_EQ(created.size(), 4u);
}

TEST_F(LinkHandlers, MalformedAndTruncatedFramesAreDropped) {
    open(DLT_EN10MB);
    Bytes tcp = tcpFrame("10.0.0.1", 1000, "10.0.0.2", 80, 1, 0, DSSL_TCP_SYN, "0123456789");
    Bytes twoTags = tcpFrame("10.0.0.1", 1000, "10.0.0.2", 80, 1, 0, DSSL_TCP_SYN, "", {1, 2});
    Bytes ipv6(12, 0);
    ipv6.insert(ipv6.end(), {0x86, 0xDD, 0x60, 0, 0, 0, 0x05, 0xDC, 6, 64});
    ipv6.insert(ipv6.end(), 32, 0);
    Bytes shortEth6(12, 0);
    shortEth6.insert(shortEth6.end(), {0x86, 0xDD, 0x60, 0});
    struct {
        const char* name;
        const Bytes& frame;
        size_t caplen;
    } cases[] = {
        {"13 bytes", tcp, 13},
        {"ethernet header only", tcp, 14},
        {"ip header cut", tcp, 14 + 19},
        {"ip total beyond capture", tcp, tcp.size() - 1},
        {"tcp header cut by total", tcp, 14 + 20 + 10},
        {"two tags", twoTags, SIZE_MAX},
        {"ipv6 payload beyond capture", ipv6, SIZE_MAX},
        {"ipv6 header cut", shortEth6, SIZE_MAX},
    };
    for (auto& c : cases) {
        feed(c.frame, c.caplen);
        EXPECT_TRUE(created.empty()) << c.name;
    }
}

TEST_F(LinkHandlers, CookedAndLoopbackFrames) {
    open(DLT_LINUX_SLL);
    Bytes eth = udpFrame("10.0.0.1", 53, "10.0.0.2", 5353, "query");
    Bytes sll(14, 0);
    sll.insert(sll.end(), eth.begin() + 12, eth.end());
    feed(sll);
    Bytes arp = arpFrame(1, "10.0.0.1", "10.0.0.2");
    Bytes sllArp(14, 0);
    sllArp.insert(sllArp.end(), arp.begin() + 12, arp.end());
    feed(sllArp);  // ARP goes to the IP decoder and is dropped there
    feed(sll, 15);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].type, SESSION_TYPE_UDP);

    open(DLT_NULL);
    Bytes lo(4, 0);
    uint32_t family = 10;  // 2 and 10 both pass
    std::memcpy(lo.data(), &family, 4);
    lo.insert(lo.end(), eth.begin() + 14, eth.end());
    feed(lo);
    feed(lo, 3);
    ASSERT_EQ(created.size(), 2u);
}

TEST_F(LinkHandlers, VlanWalkAndIpv6ExtensionHeaders) {
    open(DLT_EN10MB);
    Bytes f = tcpFrame("10.0.0.1", 1000, "10.0.0.2", 80, 1, 0, DSSL_TCP_SYN, "", {3, 4});
    DSSL_Pkt pkt{};
    pkt.frame = f.data();
    pkt.captured_length = static_cast<uint32_t>(f.size());
    pkt.eth_hdr = f.data();
    pkt.capture_time.tv_sec = 1700000000;
    DecodeVLANPacket(env, &pkt, f.data() + 12, static_cast<uint32_t>(f.size() - 12));
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].vlan0, 3);
    EXPECT_EQ(created[0].vlan1, 4);

    // Cut right after a tag: nothing is read past the end.
    std::unique_ptr<u_char[]> cut(new u_char[7]);
    std::memcpy(cut.get(), f.data() + 12, 7);
    DSSL_Pkt p2{};
    DecodeVLANPacket(env, &p2, cut.get(), 7);
    EXPECT_EQ(created.size(), 1u);

    // A hop-by-hop header is not followed: a plain IP session of protocol 0.
    Bytes v6(12, 0);
    v6.insert(v6.end(), {0x86, 0xDD, 0x60, 0, 0, 0, 0, 8, 0, 64});
    v6.insert(v6.end(), 15, 0);
    v6.push_back(1);
    v6.insert(v6.end(), 15, 0);
    v6.push_back(2);
    v6.insert(v6.end(), 8, 0);
    feed(v6);
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[1].type, SESSION_TYPE_IP);
    EXPECT_EQ(created[1].proto, 0);
}

}  // namespace
