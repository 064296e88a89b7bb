// DHCP end to end: ISC dhclient and busybox udhcpc against dnsmasq
// (tests/dpi/make_protocol_captures.sh) through the session library, the layer-3
// proxy, the IP plugin and the DPI plugin. The client broadcasts from 0.0.0.0 and
// the server answers the offered address, so each side of a transaction is a flow
// of its own: one "dhcp.event" per transaction and side, whose terms equal what
// tshark decodes of its messages.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/QosmosProtocol.hpp>

#include <gtest/gtest.h>

#include <map>

namespace dhcp_capture_test {

using namespace l3test;

const std::string kCapture = sourceFile("tests/dpi/captures/dhcp_dnsmasq.pcap");

std::string joined(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values) out += (out.empty() ? "" : ",") + v;
    return out;
}

std::string joinedNumbers(const std::vector<unsigned>& values) {
    std::string out;
    for (unsigned v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
    return out;
}

TEST(DhcpCaptureTest, OneEventPerTransactionAndSideWithTsharksFields) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    auto proxy = makeProxy({"dhcp.event"});
    proxy->setProcessorCount(2);
    const auto events = ofType(replay(kCapture, proxy).events, "dhcp.event");
    // Per transaction id and sending side, the fields of its messages in order.
    struct Fields {
        std::vector<std::string> types, macs, offered, servers, leases, dns, hosts;
    };
    std::map<std::string, Fields> expected, seen;
    auto add = [](std::vector<std::string>& to, const std::string& v) {
        if (!v.empty()) to.push_back(v);
    };
    for (auto r :
         tsharkFields(kCapture, "dhcp",
                      {"udp.srcport", "dhcp.id", "dhcp.option.dhcp", "dhcp.hw.mac_addr", "dhcp.ip.your",
                       "dhcp.option.dhcp_server_id", "dhcp.option.ip_address_lease_time",
                       "dhcp.option.domain_name_server", "dhcp.option.hostname"})) {
        Fields& f = expected[std::to_string(std::stoul(r[1], nullptr, 16)) + "/" + r[0]];
        add(f.types, r[2]);
        add(f.macs, r[3].substr(0, r[3].find(',')));  // the header's; option 61 may repeat it
        add(f.offered, r[4] == "0.0.0.0" ? "" : r[4]);
        add(f.servers, r[5]);
        add(f.leases, r[6]);
        add(f.dns, r[7]);
        add(f.hosts, r[8]);
    }
    ASSERT_EQ(5u, expected.size());
    ASSERT_EQ(expected.size(), events.size());
    for (const auto& e : events) {
        const auto ids = u32s(*e, "dhcp.transaction-id");
        ASSERT_FALSE(ids.empty());
        // The side: OFFER, ACK and NAK are the server's (port 67).
        const unsigned type = u32s(*e, "dhcp.message-type").at(0);
        const bool server = type == 2 || type == 5 || type == 6;
        Fields& f = seen[std::to_string(ids[0]) + "/" + (server ? "67" : "68")];
        f.types = {joinedNumbers(u32s(*e, "dhcp.message-type"))};
        f.macs = texts(*e, "dhcp.client-mac");
        f.offered = texts(*e, "dhcp.new-client-ip");
        f.servers = texts(*e, "dhcp.server-ip");
        for (unsigned lease : u32s(*e, "dhcp.lease-time")) f.leases.push_back(std::to_string(lease));
        f.hosts = texts(*e, "dhcp.host-name");
        // Each message's DNS servers, from attribute 10 and from option 6: both paths give them.
        const auto dns = texts(*e, "dhcp.dns-ip");
        ASSERT_EQ(0u, dns.size() % 4) << joined(dns);
        for (size_t i = 0; i < dns.size(); i += 4) {
            EXPECT_EQ(dns[i], dns[i + 2]);
            EXPECT_EQ(dns[i + 1], dns[i + 3]);
            f.dns.push_back(dns[i] + "," + dns[i + 1]);
        }
        for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[0], ids[i]) << "one transaction";
    }
    for (auto& [key, f] : expected) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(seen.count(key));
        const Fields& g = seen[key];
        EXPECT_EQ(joined(f.types), joined(g.types));
        EXPECT_EQ(f.macs, g.macs);
        EXPECT_EQ(f.offered, g.offered);
        EXPECT_EQ(f.servers, g.servers);
        EXPECT_EQ(f.leases, g.leases);
        EXPECT_EQ(f.dns, g.dns);
        EXPECT_EQ(f.hosts, g.hosts);
    }
}

}  // namespace dhcp_capture_test
