// DsslPktBuilder: header walk, VLAN/VXLAN, fragments, munging and the exact
// WARN texts of refused frames.
#include "support/harness.hpp"

#include <dssl/DsslPktBuilder.hpp>

#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

using namespace dssltest;

namespace {

class CaptureAppender : public log4cplus::Appender {
public:
    std::vector<std::string> messages;
    ~CaptureAppender() override { destructorImpl(); }
    void close() override {}

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& ev) override {
        if (ev.getLogLevel() == log4cplus::WARN_LOG_LEVEL) messages.push_back(ev.getMessage());
    }
};

class FrameDecoder : public ::testing::Test {
protected:
    FrameDecoder() {
        logger.removeAllAppenders();
        logger.setLogLevel(log4cplus::WARN_LOG_LEVEL);
        logger.setAdditivity(false);
        appender = new CaptureAppender;
        logger.addAppender(log4cplus::SharedAppenderPtr(appender));
    }

    bool decode(Bytes frame, uint8_t link = 1) {
        buf = std::move(frame);
        pkt = DSSL_Pkt{};
        return builder.decodeEthPacket(&pkt, link, buf.data(), static_cast<uint32_t>(buf.size()));
    }

    static log4cplus::Initializer& init() {
        static log4cplus::Initializer i;  // once per process: log4cplus cannot start again
        return i;
    }
    log4cplus::Initializer& initialized = init();
    log4cplus::Logger logger = log4cplus::Logger::getInstance("test.NetworkCapture");
    CaptureAppender* appender;
    DsslPktBuilder builder{logger};
    Bytes buf;
    DSSL_Pkt pkt{};
};

Bytes withIpByte(Bytes f, size_t offset, uint8_t v) {
    f[14 + offset] = v;
    return f;
}

Bytes arpWith(uint16_t hw, uint16_t proto) {
    Bytes f = arpFrame(1, "10.0.0.1", "10.0.0.2");
    f[14] = static_cast<uint8_t>(hw >> 8);
    f[15] = static_cast<uint8_t>(hw);
    f[16] = static_cast<uint8_t>(proto >> 8);
    f[17] = static_cast<uint8_t>(proto);
    return f;
}

Bytes udpWithLength(uint16_t len) {
    Bytes f = udpFrame("10.0.0.1", 1000, "10.0.0.2", 2000, "abcdefghijkl");
    f[14 + 20 + 4] = static_cast<uint8_t>(len >> 8);
    f[14 + 20 + 5] = static_cast<uint8_t>(len);
    return f;
}

TEST_F(FrameDecoder, RefusedFramesLogTheirExactWarning) {
    Bytes tcp = tcpFrame("10.0.0.1", 1000, "10.0.0.2", 80, 1, 1, DSSL_TCP_ACK, "data");
    Bytes shortTcp = ipv4Frame("10.0.0.1", "10.0.0.2", 6, Bytes(12, 0));
    Bytes bigOffset = ipv4Frame("10.0.0.1", "10.0.0.2", 6, Bytes(24, 0));
    bigOffset[14 + 20 + 12] = 8 << 4;
    Bytes truncated = tcp;
    truncated.pop_back();
    Bytes shortArp = arpFrame(1, "10.0.0.1", "10.0.0.2");
    shortArp.pop_back();
    Bytes totalBelowHeader = withIpByte(withIpByte(tcp, 2, 0), 3, 10);
    struct Case {
        const char* name;
        Bytes frame;
        std::string message;
    } cases[] = {
        {"ihl", withIpByte(tcp, 0, 0x44), "decodePacket: Bogus IPv4 header!"},
        {"version", withIpByte(tcp, 0, 0x55), "decodePacket: Unsupported IP version: 5"},
        {"truncated", truncated, "decodePacket: captured packet is smaller than given IP length"},
        {"total", totalBelowHeader, "decodePacket: skip bogus packet with length less than IP header length"},
        {"tcp min", shortTcp, "decodePacket: packet length 12 is less than minimal TCP header size"},
        {"tcp offset", bigOffset,
         "decodePacket: packet length 24 is less than TCP header size specified (32)"},
        {"udp min", ipv4Frame("10.0.0.1", "10.0.0.2", 17, Bytes(6, 0)),
         "decodePacket: packet length 6 is less than minimal UDP header size"},
        {"udp length", udpWithLength(100), "decodePacket: packet length 20 is less than UDP header size"},
        {"udp 7", udpWithLength(7), "decodePacket: UDP header size 7 is less than minimum 8 bytes"},
        {"arp short", shortArp, "decodeArpPacket: ARP header length!"},
        {"arp hw", arpWith(6, 0x0800),
         "decodeArpPacket: ARP unsupported hardware type. Only Ethernet type is supported."},
        {"arp proto", arpWith(1, 0x86DD),
         "decodeArpPacket: ARP unsupported protocol type. Only IP protocol type is supported."},
    };
    for (auto& c : cases) {
        appender->messages.clear();
        EXPECT_FALSE(decode(c.frame)) << c.name;
        ASSERT_EQ(appender->messages.size(), 1u) << c.name;
        EXPECT_EQ(appender->messages[0], c.message) << c.name;
    }
    // Refusals are the same with WARN switched off; nothing is logged then.
    logger.setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    appender->messages.clear();
    EXPECT_FALSE(decode(udpWithLength(7)));
    EXPECT_TRUE(appender->messages.empty());
}

TEST_F(FrameDecoder, TcpUdpAndArpRecords) {
    ASSERT_TRUE(decode(tcpFrame("10.0.0.1", 1000, "10.0.0.2", 80, 7, 9, DSSL_TCP_ACK, "hello", {100, 200})));
    EXPECT_EQ(pkt.eth_hdr, buf.data());
    EXPECT_EQ(pkt.ip_hdr, buf.data() + 22);
    EXPECT_EQ(pkt.tcp_hdr, buf.data() + 42);
    EXPECT_EQ(pkt.payload_length, 5);
    EXPECT_EQ(pkt.vlan_ids[0], 100);
    EXPECT_EQ(pkt.vlan_ids[1], 200);
    EXPECT_EQ(PKT_TCP_SEQ(&pkt), 7u);
    EXPECT_TRUE(builder.isIPV4(&pkt));

    ASSERT_TRUE(decode(udpWithLength(10)));  // the length field, not the captured bytes, decides
    EXPECT_EQ(pkt.payload_length, 2);

    ASSERT_TRUE(decode(arpFrame(2, "10.0.0.1", "10.0.0.2")));
    EXPECT_NE(pkt.arp_hdr, nullptr);
    EXPECT_EQ(pkt.ip_hdr, nullptr);
    EXPECT_EQ(pkt.payload_length, 0);
}

TEST_F(FrameDecoder, FragmentsAreHandedBackWithTheirIpHeader) {
    struct {
        uint16_t frag;
        bool fragment;
    } cases[] = {{0x4000, false}, {0x2000, true}, {0x0010, true}, {0x0000, false}};
    for (auto c : cases) {
        Bytes f = udpFrame("10.0.0.1", 1, "10.0.0.2", 2, "abcd");
        f[14 + 6] = static_cast<uint8_t>(c.frag >> 8);
        f[14 + 7] = static_cast<uint8_t>(c.frag);
        EXPECT_EQ(decode(f), !c.fragment) << std::hex << c.frag;
        EXPECT_NE(pkt.ip_hdr, nullptr) << std::hex << c.frag;
    }
}

TEST_F(FrameDecoder, VxlanInnerFrameReplacesTheOuterOne) {
    Bytes inner = tcpFrame("192.168.5.1", 4000, "192.168.5.2", 443, 1, 1, DSSL_TCP_ACK, "xyz", {7});
    Bytes vx = {0x08, 0, 0, 0, 0x12, 0x34, 0x56, 0};
    vx.insert(vx.end(), inner.begin(), inner.end());
    std::string vxs(vx.begin(), vx.end());
    ASSERT_TRUE(decode(udpFrame("10.0.0.1", 5555, "10.0.0.2", 4789, vxs)));
    size_t innerStart = 14 + 20 + 8 + 8;
    EXPECT_EQ(pkt.frame, buf.data() + innerStart);
    EXPECT_EQ(pkt.captured_length, inner.size());
    EXPECT_EQ(pkt.vxlan_id, 0x123456u);
    EXPECT_EQ(pkt.vlan_ids[0], 7);
    EXPECT_EQ(pkt.tcp_hdr, buf.data() + innerStart + 18 + 20);
    EXPECT_EQ(pkt.payload_length, 3);

    // Flags other than exactly 0x08: ordinary UDP.
    vxs[0] = 0x0C;
    ASSERT_TRUE(decode(udpFrame("10.0.0.1", 5555, "10.0.0.2", 4789, vxs)));
    EXPECT_EQ(pkt.vxlan_id, 0u);
    EXPECT_EQ(pkt.tcp_hdr, nullptr);
    EXPECT_NE(pkt.udp_hdr, nullptr);

    // Extra ports come from the configuration list.
    vxs[0] = 0x08;
    EXPECT_FALSE(builder.isVXLANPort(8472));
    // A piece with a blank or above 65535 is dropped, not trimmed or wrapped.
    EXPECT_TRUE(builder.setVxlanPorts("x,8472, 8473,70000,99999999999,+9000,-1"));
    EXPECT_TRUE(builder.isVXLANPort(8472));
    EXPECT_FALSE(builder.isVXLANPort(8473));
    EXPECT_FALSE(builder.isVXLANPort(70000 - 65536));
    EXPECT_FALSE(builder.isVXLANPort(static_cast<uint16_t>(99999999999ULL)));
    EXPECT_TRUE(builder.isVXLANPort(9000));
    EXPECT_TRUE(builder.isVXLANPort(65535));
    EXPECT_TRUE(builder.isVXLANPort(4789));
    EXPECT_FALSE(builder.setVxlanPorts("none,at,all"));
    EXPECT_TRUE(builder.isVXLANPort(8472));
    ASSERT_TRUE(decode(udpFrame("10.0.0.1", 5555, "10.0.0.2", 8472, vxs)));
    EXPECT_EQ(pkt.vxlan_id, 0x123456u);
}

TEST_F(FrameDecoder, MungeRewritesAddressesInPlace) {
    builder.setMunge(true);
    Bytes f = tcpFrame("10.0.0.1", 1, "10.0.0.2", 2, 1, 1, DSSL_TCP_ACK);
    uint32_t x = 0x00018000;  // host order, bit 15 set
    std::memcpy(f.data() + 14 + 12, &x, 4);
    ASSERT_TRUE(decode(f));
    uint32_t y;
    std::memcpy(&y, buf.data() + 14 + 12, 4);
    EXPECT_EQ(y, 0x00030001u);
}

TEST_F(FrameDecoder, OtherLinkTypes) {
    Bytes eth = tcpFrame("10.0.0.1", 1000, "10.0.0.2", 80, 1, 1, DSSL_TCP_ACK, "abc");
    // Linux cooked capture: 16-byte header, protocol at byte 14, tag walk as Ethernet.
    Bytes sll(14, 0);
    sll.insert(sll.end(), eth.begin() + 12, eth.end());
    ASSERT_TRUE(decode(sll, 113));
    EXPECT_EQ(pkt.eth_hdr, nullptr);
    EXPECT_EQ(pkt.payload_length, 3);

    Bytes v6(14, 0);
    v6.insert(v6.end(), {0x86, 0xDD, 0x60, 0, 0, 0, 0, 8, 17, 64});
    v6.insert(v6.end(), 32, 0);
    v6.insert(v6.end(), {0, 1, 0, 2, 0, 8, 0, 0});
    ASSERT_TRUE(decode(v6, 113));
    EXPECT_NE(pkt.udp_hdr, nullptr);

    // BSD loopback: address family 2 (and 10) in host order.
    Bytes lo(4, 0);
    uint32_t family = 2;
    std::memcpy(lo.data(), &family, 4);
    lo.insert(lo.end(), eth.begin() + 14, eth.end());
    EXPECT_TRUE(decode(lo, 0));
    family = 7;
    std::memcpy(lo.data(), &family, 4);
    EXPECT_FALSE(decode(lo, 0));

    EXPECT_FALSE(decode(eth, 105));
    EXPECT_FALSE(decode(Bytes(13, 0), 1));
}

}  // namespace
