// The DHCP dissector: a capture of ISC dhclient and busybox udhcpc against dnsmasq with tshark as
// the oracle, and crafted messages for option overload, relay agent sub-options, client FQDNs,
// cut options and where a transaction ends.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>
#include <dpi/ids/dhcp.hpp>
#include <dpi/protocol.hpp>

#include <algorithm>
#include <cstdio>
#include <map>

namespace dpi_dhcp_test {

using dpitest::Attr;
using dpitest::Engine;
using dpitest::Fed;
namespace ids = dpi::ids::dhcp;

const std::string kCapture = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/dhcp_dnsmasq.pcap";

std::string quad(const std::string& v) {
    if (v.size() != 4) return "?";
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned char>(v[0]),
                  static_cast<unsigned char>(v[1]), static_cast<unsigned char>(v[2]),
                  static_cast<unsigned char>(v[3]));
    return text;
}

// One line per message: transaction id (hex), type, MAC, offered address, server, lease time,
// DNS servers, host name, vendor class (from its option data).
struct Seen {
    std::vector<std::string> lines;
    std::vector<int> endsAfter;  // the message count at each end mark
};

void take(Seen& out, const Fed& fed) {
    std::map<std::string, std::string> m;
    bool open = false;
    int option = 0;
    auto flush = [&] {
        if (!open) return;
        out.lines.push_back(m["xid"] + "|" + m["type"] + "|" + m["mac"] + "|" + m["yiaddr"] + "|" +
                            m["server"] + "|" + m["lease"] + "|" + m["dns"] + "|" + m["host"] + "|" +
                            m["vendor"]);
        m.clear();
        open = false;
    };
    auto add = [&](const char* key, const std::string& v) { m[key] += (m[key].empty() ? "" : ",") + v; };
    for (const Attr& a : fed.attrs) {
        switch (a.id) {
            case ids::kTransactionId: {
                flush();
                open = true;
                char hex[11];
                std::snprintf(hex, sizeof hex, "0x%08x", a.u32());
                add("xid", hex);
                break;
            }
            case ids::kMessageType:
                add("type", std::to_string(static_cast<unsigned char>(a.value[0])));
                break;
            case ids::kClientMac:
                add("mac", a.value);
                break;
            case ids::kNewClientIp:
                add("yiaddr", quad(a.value));
                break;
            case ids::kServerIp:
                add("server", quad(a.value));
                break;
            case ids::kLeaseTime:
                add("lease", std::to_string(a.u32()));
                break;
            case ids::kDnsIp:
                add("dns", quad(a.value));
                break;
            case ids::kHostName:
                add("host", a.value);
                break;
            case ids::kOptionType:
                option = static_cast<unsigned char>(a.value[0]);
                break;
            case ids::kOptionValue:
                if (option == 60) add("vendor", a.value);
                break;
            case QMDPI_ATTR_END_OF_MESSAGE:
                flush();
                out.endsAfter.push_back(static_cast<int>(out.lines.size()));
                break;
            default:
                break;
        }
    }
    flush();
}

class DhcpTest : public ::testing::Test {
protected:
    DhcpTest() { e.registerAll("dhcp"); }
    Engine e;
};

TEST_F(DhcpTest, MessagesAgreeWithTsharkAndEndWithTheirTransaction) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    std::map<uint16_t, std::vector<std::string>> expected;  // by source port, in capture order
    for (auto r : dssltest::tsharkFrames(
             kCapture, "dhcp",
             {"udp.srcport", "dhcp.id", "dhcp.option.dhcp", "dhcp.hw.mac_addr", "dhcp.ip.your",
              "dhcp.option.dhcp_server_id", "dhcp.option.ip_address_lease_time",
              "dhcp.option.domain_name_server", "dhcp.option.hostname", "dhcp.option.vendor_class_id"})) {
        r[3] = r[3].substr(0, r[3].find(','));  // the header's; option 61 may repeat it
        expected[static_cast<uint16_t>(std::stoi(r[0]))].push_back(
            r[1] + "|" + r[2] + "|" + r[3] + "|" + (r[4] == "0.0.0.0" ? "" : r[4]) + "|" + r[5] + "|" + r[6] +
            "|" + r[7] + "|" + r[8] + "|" + r[9]);
    }
    ASSERT_EQ(5u, expected[68].size());
    ASSERT_EQ(4u, expected[67].size());

    std::map<uint16_t, std::vector<std::string>> seen;
    int transactions = 0;
    for (const auto& c : dpitest::replayInOrder(kCapture)) {
        ASSERT_FALSE(c.tcp);
        qmdpi_flow* f = e.flow(false, c.clientPort, c.serverPort);
        Seen s;
        for (const auto& piece : c.pieces) take(s, e.feed(f, piece.fromClient, piece.data));
        take(s, e.destroy(f));
        // Source port of each message: the session's client sends from its own port.
        for (size_t i = 0; i < c.pieces.size(); ++i)
            seen[c.pieces[i].fromClient ? c.clientPort : c.serverPort].push_back(s.lines.at(i));
        transactions += static_cast<int>(s.endsAfter.size());
    }
    // Conversations come one after the other: compare each port's messages in any order.
    for (auto* byPort : {&expected, &seen})
        for (auto& [port, lines] : *byPort) std::sort(lines.begin(), lines.end());
    EXPECT_EQ(expected, seen);
    // Client side: DISCOVER + REQUEST twice, the RELEASE; server side: OFFER + ACK twice.
    EXPECT_EQ(5, transactions);
    EXPECT_EQ(0u, dpi::protocolCounters(e.engine, ids::kProtocol).errors);
}

// Builds a BOOTP message with the DHCP cookie; `options` go after it, End appended.
std::string message(uint32_t xid, const std::string& options, const std::string& sname = "",
                    const std::string& file = "") {
    std::string m(236, '\0');
    m[0] = 1, m[1] = 1, m[2] = 6;
    for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<char>(xid >> (24 - 8 * i));
    const char mac[] = "\x02\x00\x5e\x10\x20\x30";
    m.replace(28, 6, mac, 6);
    m.replace(44, sname.size(), sname);
    m.replace(108, file.size(), file);
    return m + std::string("\x63\x82\x53\x63", 4) + options + "\xff";
}

std::string option(int code, const std::string& data) {
    return std::string(1, static_cast<char>(code)) + static_cast<char>(data.size()) + data;
}

std::vector<std::string> values(const Fed& f, int id) {
    std::vector<std::string> out;
    for (const auto& a : f.attrs)
        if (a.id == id) out.push_back(a.value);
    return out;
}

TEST_F(DhcpTest, OverloadedFieldsRelayAgentAndClientFqdn) {
    using namespace std::string_literals;
    qmdpi_flow* f = e.flow(false, 68, 67);
    // Options in file (overload 1) and sname (overload 2): read after the options field, and the
    // fields are then no text.
    std::string inFile = option(12, "from-file") + "\xff";
    std::string inSname = option(15, "from.sname") + "\xff";
    Fed fed =
        e.feed(f, true,
               message(1, option(53, "\x01"s) + option(52, "\x03"s) + option(12, "first"), inSname, inFile));
    EXPECT_EQ(std::vector<std::string>({"first", "from-file"}), values(fed, ids::kHostName));
    EXPECT_EQ(std::vector<std::string>{"from.sname"}, values(fed, ids::kDomainName));
    EXPECT_TRUE(values(fed, ids::kServerName).empty());
    EXPECT_TRUE(values(fed, ids::kFilename).empty());
    // Without overload the fields are text.
    fed = e.feed(f, true, message(1, option(53, "\x03"s), "boot-server", "pxelinux.0"));
    EXPECT_EQ(std::vector<std::string>{"boot-server"}, values(fed, ids::kServerName));
    EXPECT_EQ(std::vector<std::string>{"pxelinux.0"}, values(fed, ids::kFilename));
    // Relay agent information: circuit id and remote id; an unknown sub-option is stepped over.
    fed = e.feed(f, true,
                 message(2, option(82,
                                   "\x01\x04port\x09\x01x\x02\x03"
                                   "abc"s)));
    EXPECT_EQ(std::vector<std::string>{"port"}, values(fed, ids::kCircuitId));
    EXPECT_EQ(std::vector<std::string>{"abc"}, values(fed, ids::kRemoteId));
    // Client FQDN in DNS wire form (E flag) and in ASCII.
    fed = e.feed(f, true, message(3, option(81, "\x05\x00\x00\x04host\x09marrowfin\x04test\x00"s)));
    EXPECT_EQ(std::vector<std::string>{"host.marrowfin.test"}, values(fed, ids::kClientFqdn));
    fed = e.feed(f, true, message(4, option(81, "\x01\x00\x00plain.example"s)));
    EXPECT_EQ(std::vector<std::string>{"plain.example"}, values(fed, ids::kClientFqdn));
    e.destroy(f);
    EXPECT_EQ(0u, dpi::protocolCounters(e.engine, ids::kProtocol).errors);
}

TEST_F(DhcpTest, CutOptionsAreCountedAndTransactionsEndOnce) {
    using namespace std::string_literals;
    qmdpi_flow* f = e.flow(false, 68, 67);
    // An option longer than the message: what came before it stays, the message is counted.
    std::string cut = message(7, option(53, "\x01"s) + option(12, "ok"));
    cut.pop_back();  // no End
    cut += "\x0c\x20short"s;
    Fed fed = e.feed(f, true, cut);
    EXPECT_EQ(std::vector<std::string>{"ok"}, values(fed, ids::kHostName));
    EXPECT_EQ(1u, dpi::protocolCounters(e.engine, ids::kProtocol).errors);
    EXPECT_TRUE(values(fed, QMDPI_ATTR_END_OF_MESSAGE).empty()) << "the transaction is still open";
    // A message too short for the header is counted and reported as nothing.
    fed = e.feed(f, true, message(7, "").substr(0, 100));
    EXPECT_TRUE(fed.attrs.empty());
    EXPECT_EQ(2u, dpi::protocolCounters(e.engine, ids::kProtocol).errors);
    // Another transaction id closes the open transaction before its own attributes.
    fed = e.feed(f, true, message(8, option(53, "\x01"s)));
    ASSERT_FALSE(fed.attrs.empty());
    EXPECT_EQ(QMDPI_ATTR_END_OF_MESSAGE, fed.attrs.front().id);
    // An ACK closes its transaction at once; nothing is left for the flow's end.
    fed = e.feed(f, true, message(8, option(53, "\x05"s)));
    EXPECT_EQ(QMDPI_ATTR_END_OF_MESSAGE, fed.attrs.back().id);
    EXPECT_TRUE(e.destroy(f).attrs.empty());
    // A DISCOVER left unanswered ends with the flow.
    f = e.flow(false, 68, 67);
    e.feed(f, true, message(9, option(53, "\x01"s)));
    EXPECT_EQ(std::vector<std::string>{""}, values(e.destroy(f), QMDPI_ATTR_END_OF_MESSAGE));
}

}  // namespace dpi_dhcp_test
