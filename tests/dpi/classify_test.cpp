// Classification of real captures: every session gets the protocol tshark sees in it.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/replay.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>
#include <dpi/catalogue.hpp>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>

using dpitest::Engine;

namespace dpi_classify_test {

// Per client port: the application protocols tshark finds in the session's frames.
std::map<uint16_t, std::set<std::string>> tsharkProtocols(const std::string& file) {
    std::map<uint16_t, std::set<std::string>> out;
    std::istringstream lines(
        dssltest::tsharkRun(file,
                            "-d udp.port==5353,dns -T fields -E separator=, -e tcp.srcport -e tcp.dstport "
                            "-e udp.srcport -e udp.dstport -e frame.protocols"));
    for (std::string line; std::getline(lines, line);) {
        unsigned ports[4] = {};
        char protos[4000] = {};
        std::string s(line);
        for (char& c : s)
            if (c == ',') c = ' ';
        // Either the TCP or the UDP pair is empty.
        int n = std::sscanf(s.c_str(), "%u %u %3999s", &ports[0], &ports[1], protos);
        if (n != 3) continue;
        uint16_t client = static_cast<uint16_t>(ports[0] > ports[1] ? ports[0] : ports[1]);
        std::string all(protos);
        for (const char* app : {"dns", "http", "tls", "ssl"})
            if (all.find(std::string(":") + app) != std::string::npos)
                out[client].insert(app == std::string("ssl") ? "tls" : app);
    }
    return out;
}

struct CaptureCase {
    const char* file;
    int protocol;
    std::vector<int> path;
    dssltest::ReplayOptions options;
};

TEST(DpiClassifyTest, CapturedSessionsGetTheirProtocolAndPath) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    const std::string dir = std::string(MF_SOURCE_DIR) + "/tests/dssl/";
    dssltest::ReplayOptions passThru;
    passThru.ssl_pass_thru = true;
    const std::vector<int> tcpPath = {QMDPI_PROTO_BASE, QMDPI_PROTO_IP, QMDPI_PROTO_TCP};
    CaptureCase cases[] = {
        {"captures/http.pcap", 67, {}, {}},
        {"captures/dns.pcap", 32, {}, {}},
        {"ssl-captures/nginx-tls10.pcap", 199, {}, passThru},
        {"ssl-captures/ecdhe.pcap", 199, {}, passThru},
        {"ssl-captures/legacy-ssl2-rc4.pcap", 199, {}, passThru},
    };
    Engine e;
    for (const auto& c : cases) {
        const std::string file = dir + c.file;
        auto oracle = tsharkProtocols(file);
        auto replay = dssltest::replayPcap(file, c.options);
        int sessions = 0;
        for (const auto& s : replay.sessions) {
            if (s.dir[0].payload.empty() && s.dir[1].payload.empty()) continue;
            bool tcp = s.ip_protocol == 6;
            qmdpi_flow* f = e.flow(tcp, s.client_port, s.server_port);
            dpitest::Fed fed;
            // The client speaks first in these protocols; the server's bytes follow.
            for (int d : {0, 1})
                if (!s.dir[d].payload.empty() && fed.path.empty())
                    fed = e.feed(f, d == 0, s.dir[d].payload.substr(0, 4096));
            EXPECT_EQ(fed.protocol(), c.protocol) << c.file << " port " << s.client_port;
            std::vector<int> path = {QMDPI_PROTO_BASE, QMDPI_PROTO_IP,
                                     tcp ? QMDPI_PROTO_TCP : QMDPI_PROTO_UDP, c.protocol};
            EXPECT_EQ(fed.path, path) << c.file;
            const char* name = dpi::findProtocol(fed.protocol())->name;
            std::string expected = std::string(name) == "ssl" ? "tls" : name;
            EXPECT_TRUE(oracle[s.client_port].count(expected))
                << c.file << " port " << s.client_port << ": tshark does not see " << expected;
            e.destroy(f);
            ++sessions;
        }
        EXPECT_GT(sessions, 0) << c.file;
    }
}

// Per conversation (TCP or UDP, lower port, higher port): every protocol tshark names in its
// frames above the transport.
using ConversationKey = std::tuple<bool, uint16_t, uint16_t>;

ConversationKey keyOf(bool tcp, uint16_t a, uint16_t b) { return {tcp, a < b ? a : b, a < b ? b : a}; }

std::map<ConversationKey, std::set<std::string>> tsharkConversations(const std::string& file,
                                                                     const std::string& options) {
    std::map<ConversationKey, std::set<std::string>> out;
    std::istringstream lines(dssltest::tsharkRun(
        file, options +
                  " -T fields -E separator=' ' -e tcp.srcport -e tcp.dstport -e udp.srcport -e udp.dstport "
                  "-e frame.protocols"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        unsigned a = 0, b = 0;
        std::string protocols;
        if (!(in >> a >> b >> protocols)) continue;  // one of the two port pairs is empty
        std::istringstream layers(protocols);
        std::string layer;
        bool above = false, tcp = false;
        std::set<std::string>& names = out[keyOf(protocols.find(":tcp") != std::string::npos,
                                                 static_cast<uint16_t>(a), static_cast<uint16_t>(b))];
        while (std::getline(layers, layer, ':')) {
            if (above) names.insert(layer);
            if (layer == "tcp" || layer == "udp") above = true, tcp = layer == "tcp";
        }
        (void)tcp;
    }
    return out;
}

struct ProtocolCapture {
    const char* file;        // in tests/dpi/captures
    int protocol;            // the protocol every conversation gets
    std::vector<int> above;  // the path above the transport
    const char* tshark;      // tshark's name of the protocol
    uint16_t port = 0;       // only the conversations on this server port (0: all)
    const char* tsharkOptions = "";
};

// Captures of real clients and servers (tests/dpi/make_protocol_captures.sh). Every conversation
// is fed as the DPI plugin feeds it: reassembled pieces in delivery order, both directions.
TEST(DpiClassifyTest, RealClientsAndServersGetTheirProtocolAndPath) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    const std::string dir = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/";
    const ProtocolCapture cases[] = {
        {"dns_dnsmasq.pcap", 32, {32}, "dns"},
        {"ssh_sshd.pcap", 198, {198}, "ssh"},
        {"postgres_postgresql.pcap", 150, {150}, "pgsql"},
        {"mysql_mariadb.pcap", 126, {126}, "mysql"},
        {"smtp_python.pcap", 186, {186}, "smtp"},
        {"pop3_dovecot.pcap", 147, {147}, "pop"},
        {"imap_dovecot.pcap", 75, {75}, "imap"},
        {"ftp_vsftpd.pcap", 45, {45}, "ftp"},
        {"snmp_snmpd.pcap", 190, {190}, "snmp"},
        {"ldap_slapd.pcap", 100, {100}, "ldap"},
        {"radius_freeradius.pcap", 158, {158}, "radius"},
        {"smb_samba.pcap", 185, {185}, "smb2"},
        {"irc_ngircd.pcap", 90, {90}, "irc"},
        {"rpc_rpcbind.pcap", 167, {167}, "rpc"},
        {"mount_mountd.pcap", 118, {167, 118}, "mount"},
        {"dhcp_dnsmasq.pcap", 29, {29}, "dhcp"},
        {"modbus_pymodbus.pcap", 2822, {2822}, "mbtcp"},
        {"sip_kamailio.pcap", 182, {182}, "sip"},
        {"jabber_prosody.pcap", 94, {94}, "xmpp"},
        {"diameter_freediameter.pcap", 602, {602}, "diameter"},
        {"amqp_rabbitmq.pcap", 9, {9}, "amqp"},
        // RTP and RTCP on ports of their own: tshark finds them by its heuristics.
        {"rtp_gstreamer.pcap", 175, {175}, "rtp", 5004, "--enable-heuristic rtp_udp"},
        {"rtp_gstreamer.pcap", 174, {174}, "rtcp", 5005, "--enable-heuristic rtcp_udp"},
    };
    Engine e;
    for (const auto& c : cases) {
        const std::string file = dir + c.file;
        auto oracle = tsharkConversations(file, c.tsharkOptions);
        int conversations = 0;
        for (const auto& conv : dpitest::replayInOrder(file)) {
            if (conv.pieces.empty() || (c.port && conv.serverPort != c.port)) continue;
            qmdpi_flow* f = e.flow(conv.tcp, conv.clientPort, conv.serverPort, conv.ip6);
            dpitest::Fed fed;
            for (const auto& piece : conv.pieces) {
                fed = e.feed(f, piece.fromClient, piece.data);
                if (!fed.path.empty() || fed.offload()) break;
            }
            std::vector<int> path = {QMDPI_PROTO_BASE, conv.ip6 ? QMDPI_PROTO_IP6 : QMDPI_PROTO_IP,
                                     conv.tcp ? QMDPI_PROTO_TCP : QMDPI_PROTO_UDP};
            path.insert(path.end(), c.above.begin(), c.above.end());
            const std::string where = std::string(c.file) + " port " + std::to_string(conv.clientPort);
            EXPECT_EQ(fed.protocol(), c.protocol) << where;
            EXPECT_EQ(fed.path, path) << where;
            EXPECT_TRUE(oracle[keyOf(conv.tcp, conv.clientPort, conv.serverPort)].count(c.tshark))
                << where << ": tshark does not see " << c.tshark;
            e.destroy(f);
            ++conversations;
        }
        EXPECT_GT(conversations, 0) << c.file;
    }
}

TEST(DpiClassifyTest, OtherTrafficStaysUnknown) {
    Engine e;
    const std::string dir = std::string(MF_SOURCE_DIR) + "/tests/dssl/captures/";
    // nc.pcap: a plain TCP exchange of text that is no protocol we know.
    auto sessions = dssltest::replayPcap(dir + "nc.pcap").sessions;
    ASSERT_FALSE(sessions.empty());
    for (const auto& s : sessions) {
        qmdpi_flow* f = e.flow(s.ip_protocol == 6, s.client_port, s.server_port);
        dpitest::Fed fed;
        for (int d : {0, 1})
            if (!s.dir[d].payload.empty()) fed = e.feed(f, d == 0, s.dir[d].payload);
        EXPECT_EQ(fed.protocol(), QMDPI_PROTO_UNKNOWN);
        e.destroy(f);
    }
}

}  // namespace dpi_classify_test
