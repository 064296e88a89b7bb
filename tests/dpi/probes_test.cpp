// The classification probes on crafted first bytes, for the protocols without a capture and for
// the cases a capture does not show: ambiguous starts, truncation, and the engine's order.
#include "dpi/support/dpi_engine.hpp"

#include <gtest/gtest.h>
#include <dpi/catalogue.hpp>
#include <dpi/protocol.hpp>

#include <string>
#include <vector>

using dpi::ProbeVerdict;
using dpitest::Engine;

namespace dpi_probes_test {

using Bytes = std::string;
// The bytes of a literal, NULs included.
template <size_t N>
Bytes b(const char (&s)[N]) {
    return Bytes(s, N - 1);
}
Bytes zeros(size_t n) { return Bytes(n, '\0'); }
Bytes be32(uint32_t v) { return Bytes{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A DCE/RPC bind naming one interface (UUID as on the wire).
Bytes dceBind(const Bytes& uuid) {
    Bytes ctx = b("\x00\x00\x01\x00") + uuid + b("\x28\x00\x00\x00") + zeros(20);
    Bytes body = b("\xb8\x10\xb8\x10\x00\x00\x00\x00\x01\x00\x00\x00") + ctx;
    auto length = static_cast<char>(16 + body.size());
    return b("\x05\x00\x0b\x03\x10\x00\x00\x00") + Bytes{length, 0} + b("\x00\x00\x01\x00\x00\x00") + body;
}
const Bytes kEmsmdb = b("\x00\xdb\xf1\xa4\x47\xca\x67\x10\xb3\x1f\x00\xdd\x01\x06\x62\xda");
const Bytes kEpm = b("\x08\x83\xaf\xe1\x1f\x5d\xc9\x11\x91\xa4\x08\x00\x2b\x14\xa0\xfa");

// An ONC RPC call with null credentials.
Bytes rpcCall(uint32_t program) {
    return be32(0x1234) + be32(0) + be32(2) + be32(program) + be32(3) + be32(0) + zeros(16);
}
Bytes rpcReply() { return be32(0x1234) + be32(1) + be32(0) + zeros(8) + be32(0); }
Bytes recordMark(const Bytes& m) { return be32(0x80000000u | static_cast<uint32_t>(m.size())) + m; }

Bytes dhcpDiscover() {
    Bytes m = b("\x01\x01\x06\x00") + zeros(232) + b("\x63\x82\x53\x63\x35\x01\x01\xff");
    return m;
}

Bytes mysqlGreeting() {
    Bytes body = "\x0a" + Bytes("5.5.5-10.11.6-MariaDB") + b("\x00\x07\x00\x00\x00") + "abcdefgh" +
                 b("\x00\xfe\xf7\x08\x02\x00");
    return Bytes{char(body.size()), 0, 0, 0} + body;
}

Bytes tdsPrelogin() {
    Bytes options =
        b("\x00\x00\x1a\x00\x06\x01\x00\x20\x00\x01\x02\x00\x21\x00\x01\x03\x00\x22\x00\x04\x04\x00\x26"
          "\x00\x01\xff");
    Bytes data = b("\x0f\x00\x07\xd0\x00\x00\x00\x00\x00\x00\x00\x00\x00");
    return b("\x12\x01\x00\x2f\x00\x00\x01\x00") + options + data;
}

Bytes tdsLogin5() {
    Bytes host = "client";
    return b("\x02\x00\x02\x00\x00\x00\x01\x00") + host + zeros(30 - host.size()) + "\x06" + zeros(473);
}

Bytes tnsConnect() {
    Bytes body = b("\x01\x3c\x01\x2c") + zeros(26) + "(DESCRIPTION=(CONNECT_DATA=(SID=x)))";
    auto length = static_cast<char>(8 + body.size());
    return Bytes{0, length, 0, 0, 1, 0, 0, 0} + body;
}

// An RTP packet numbered `seq`, its timestamp 20 ms of 8 kHz audio per number.
Bytes rtp(uint8_t type, uint8_t seq = 1) {
    const auto ts = static_cast<uint16_t>(seq * 160);
    return Bytes{char(0x80), char(type), 0, char(seq), 0, 0, char(ts >> 8), char(ts & 0xff)} + zeros(4) +
           Bytes(160, char(0xd5));
}

struct ProbeCase {
    const char* protocol;
    bool tcp, fromClient;
    Bytes data;
    ProbeVerdict verdict;
};

ProbeVerdict probe(const char* protocol, bool tcp, bool fromClient, const Bytes& data,
                   uint16_t clientPort = 40000, uint16_t serverPort = 40002) {
    const dpi::ProtocolDef* def = dpi::findRegistered(dpi::findProtocol(protocol)->id);
    // An exact-size copy: ASan catches any read past the end.
    std::vector<uint8_t> copy(data.begin(), data.end());
    dpi::Packet p;
    p.data = copy.data();
    p.size = copy.size();
    p.tcp = tcp;
    p.fromClient = fromClient;
    p.clientPort = clientPort;
    p.serverPort = serverPort;
    return def->probe(p);
}

const char* name(ProbeVerdict v) {
    return v == ProbeVerdict::yes ? "yes" : v == ProbeVerdict::more ? "more" : "no";
}

constexpr bool kTcpFlow = true, kUdpFlow = false, kClient = true, kServer = false;
constexpr ProbeVerdict kYes = ProbeVerdict::yes, kMore = ProbeVerdict::more, kNo = ProbeVerdict::no;

const std::vector<ProbeCase>& cases() {
    static const std::vector<ProbeCase> all = {
        {"amqp", kTcpFlow, kClient, b("AMQP\x00\x00\x09\x01"), kYes},
        {"amqp", kTcpFlow, kClient, "AMQX", kNo},
        {"dhcp", kUdpFlow, kClient, dhcpDiscover(), kYes},
        {"dhcp", kUdpFlow, kClient, dhcpDiscover().substr(0, 236), kNo},
        {"diameter", kTcpFlow, kClient,
         b("\x01\x00\x00\x20\x80\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x01"
           "\x00\x00\x01\x08\x40\x00\x00\x0c\x61\x62\x63\x64"),
         kYes},
        {"diameter", kTcpFlow, kClient, b("\x01\x00\x00\x21\x80\x00\x01\x01"),
         kNo},  // length not a multiple of 4
        {"ftp", kTcpFlow, kServer, "220 (vsFTPd 3.0.3)\r\n", kYes},
        {"ftp", kTcpFlow, kServer, "220 mail.example.test ESMTP Postfix\r\n", kNo},
        {"ftp", kTcpFlow, kServer, "220 welcome\r\n", kMore},
        {"ftp", kTcpFlow, kClient, "USER anonymous\r\nPASS a@b\r\nPWD\r\n", kYes},
        {"ftp", kTcpFlow, kClient, "USER anonymous\r\n", kMore},
        {"ftp", kTcpFlow, kClient, "EHLO x\r\n", kNo},
        {"http", kTcpFlow, kClient, "OPTIONS * HTTP/1.1\r\n", kYes},
        {"http", kTcpFlow, kClient, "OPTIONS sip:bob@example.test SIP/2.0\r\n", kNo},
        {"imap", kTcpFlow, kServer, "* OK [CAPABILITY IMAP4rev1] ready\r\n", kYes},
        {"imap", kTcpFlow, kClient, "a1 CAPABILITY\r\n", kYes},
        {"imap", kTcpFlow, kClient, "a1 FROB\r\n", kNo},
        {"irc", kTcpFlow, kClient, "NICK alice\r\nUSER alice 0 * :Alice\r\n", kYes},
        {"irc", kTcpFlow, kClient, "PASS secret\r\nUSER alice 0 * :Alice\r\n", kYes},
        {"irc", kTcpFlow, kClient, "USER anonymous\r\n", kNo},
        {"irc", kTcpFlow, kServer, ":irc.example.test 001 alice :Welcome\r\n", kYes},
        {"irc", kTcpFlow, kServer, ":irc.example.test NOTICE * :*** Looking up your hostname\r\n", kYes},
        {"jabber", kTcpFlow, kClient, "<?xml version='1.0'?><stream:stream to='example.test'>", kYes},
        {"jabber", kTcpFlow, kClient, "<?xml version='1.0'?>", kMore},
        {"jabber", kTcpFlow, kClient, "<html>", kNo},
        {"ldap", kTcpFlow, kClient, b("\x30\x0c\x02\x01\x01\x60\x07\x02\x01\x03\x04\x00\x80\x00"), kYes},
        {"ldap", kTcpFlow, kClient, b("\x30\x05\x02\x01\x03\x42\x00"), kYes},  // unbind
        {"ldap", kTcpFlow, kClient, b("\x30\x05\x02\x01\x03\x62\x00"), kNo},   // unbind, constructed
        {"ldap", kUdpFlow, kClient, b("\x30\x0c\x02\x01\x01\x60\x07\x02\x01\x03"), kNo},  // cut datagram
        {"mapi", kTcpFlow, kClient, dceBind(kEmsmdb), kYes},
        {"mapi", kTcpFlow, kClient, dceBind(kEpm), kNo},
        {"modbus", kTcpFlow, kClient, b("\x00\x01\x00\x00\x00\x06\x01\x03\x00\x00\x00\x04"), kYes},
        {"modbus", kTcpFlow, kClient, b("\x00\x01\x00\x00\x00\x07\x01\x03\x00\x00\x00\x04\x00"), kNo},
        {"modbus", kTcpFlow, kServer, b("\x00\x01\x00\x00\x00\x03\x01\x83\x02"), kYes},
        {"modbus", kTcpFlow, kClient, b("\x00\x01\x00\x01\x00\x06\x01\x03\x00\x00\x00\x04"), kNo},
        {"mount", kUdpFlow, kClient, rpcCall(100005), kYes},
        {"mount", kUdpFlow, kClient, rpcCall(100003), kNo},
        {"mysql", kTcpFlow, kServer, mysqlGreeting(), kYes},
        {"mysql", kTcpFlow, kClient, b("\x20\x00\x00\x01\x85\xa6\x3f\x20"), kMore},
        {"mysql", kTcpFlow, kServer, b("\x20\x00\x00\x00\x09"), kNo},
        {"nfs", kUdpFlow, kClient, rpcCall(100003), kYes},
        {"nfs", kTcpFlow, kClient, recordMark(rpcCall(100003)), kYes},
        {"nfs", kUdpFlow, kServer, rpcReply(), kNo},
        {"pop3", kTcpFlow, kServer, "+OK Dovecot ready.\r\n", kYes},
        {"pop3", kTcpFlow, kClient, "CAPA\r\n", kYes},
        {"pop3", kTcpFlow, kClient, "USER bob\r\n", kMore},
        {"postgres", kTcpFlow, kClient, b("\x00\x00\x00\x08\x04\xd2\x16\x2f"), kYes},
        {"postgres", kTcpFlow, kClient, b("\x00\x00\x00\x15\x00\x03\x00\x00user\0bob\0\0"), kYes},
        {"postgres", kTcpFlow, kClient, b("\x00\x00\x00\x08\x00\x02\x00\x00"), kNo},
        {"postgres", kTcpFlow, kServer, "N", kMore},
        {"radius", kUdpFlow, kClient, b("\x01\x07\x00\x1b") + zeros(16) + Bytes{1, 7} + "alice", kYes},
        {"radius", kUdpFlow, kClient, b("\x01\x07\x00\x1c") + zeros(16) + Bytes{1, 7} + "alice", kNo},
        {"radius", kUdpFlow, kClient, b("\x01\x07\x00\x1b") + zeros(16) + Bytes{1, 8} + "alice", kNo},
        {"rpc", kUdpFlow, kClient, rpcCall(100000), kYes},
        {"rpc", kUdpFlow, kServer, rpcReply(), kYes},
        {"rpc", kUdpFlow, kClient, be32(1) + be32(0) + be32(3) + zeros(28), kNo},  // RPC version 3
        {"rpc", kTcpFlow, kClient, recordMark(rpcCall(100000)).substr(0, 20), kMore},
        {"rtcp", kUdpFlow, kClient, b("\x81\xc9\x00\x07") + zeros(28), kYes},
        {"rtcp", kUdpFlow, kClient, b("\x81\xc9\x00\x08") + zeros(28), kNo},
        {"rtp", kUdpFlow, kClient, rtp(0), kMore},  // one datagram never tells without signalling
        {"rtp", kUdpFlow, kClient, rtp(50), kNo},
        {"sip", kUdpFlow, kClient, "INVITE sip:bob@example.test SIP/2.0\r\nVia: x\r\n", kYes},
        {"sip", kUdpFlow, kServer, "SIP/2.0 200 OK\r\n", kYes},
        {"sip", kTcpFlow, kClient, "OPTIONS * HTTP/1.1\r\n", kNo},
        {"smb", kTcpFlow, kClient, b("\x00\x00\x00\x40\xfeSMB"), kYes},
        {"smb", kTcpFlow, kClient, b("\x81\x00\x00\x44") + Bytes(68, 'A'), kMore},
        {"smb", kTcpFlow, kClient, b("\x81\x00\x00\x44") + Bytes(68, 'A') + b("\x00\x00\x00\x40\xffSMB"),
         kYes},
        {"smb", kTcpFlow, kClient, b("\x00\x00\x00\x40\xfeSMC"), kNo},
        {"smpp", kTcpFlow, kClient, b("\x00\x00\x00\x10\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x01"),
         kYes},
        {"smpp", kTcpFlow, kClient, b("\x00\x00\x00\x10\x00\x00\x00\x02\x00\x00\x00\x05\x00\x00\x00\x01"),
         kNo},
        {"smpp", kTcpFlow, kClient, b("\x00\x00\x00\x10\x00\x00\x00\x0a\x00\x00\x00\x00\x00\x00\x00\x01"),
         kNo},
        {"smtp", kTcpFlow, kServer, "220 mail.example.test ESMTP Postfix\r\n", kYes},
        {"smtp", kTcpFlow, kServer, "220 (vsFTPd 3.0.3)\r\n", kNo},
        {"smtp", kTcpFlow, kClient, "EHLO client.example.test\r\n", kYes},
        {"snmp", kUdpFlow, kClient,
         b("\x30\x18\x02\x01\x01\x04\x06public\xa0\x0b\x02\x01\x01\x02\x01\x00\x02\x01\x00\x30\x00"), kYes},
        {"snmp", kUdpFlow, kClient, b("\x30\x19\x02\x01\x02\x04\x06public\xa0\x0c"), kNo},
        {"ssh", kTcpFlow, kServer, "SSH-2.0-OpenSSH_9.2p1\r\n", kYes},
        {"ssh", kTcpFlow, kClient, "SSH-", kYes},
        {"tds", kTcpFlow, kClient, tdsLogin5(), kYes},
        {"tds", kTcpFlow, kClient, tdsPrelogin(), kNo},
        {"tds7", kTcpFlow, kClient, tdsPrelogin(), kYes},
        {"tds7", kTcpFlow, kClient, tdsLogin5(), kNo},
        {"tns", kTcpFlow, kClient, tnsConnect(), kYes},
        {"tns", kTcpFlow, kServer, tnsConnect(), kNo},
    };
    return all;
}

TEST(DpiProbesTest, CraftedFirstBytes) {
    for (const auto& c : cases())
        EXPECT_STREQ(name(probe(c.protocol, c.tcp, c.fromClient, c.data)), name(c.verdict))
            << c.protocol << " " << (c.fromClient ? "client" : "server") << " case " << (&c - cases().data());
}

// A TCP stream arrives cut anywhere: no start of a stream the probe accepts may be refused.
TEST(DpiProbesTest, EveryCutOfAnAcceptedStreamWaits) {
    for (const auto& c : cases()) {
        if (!c.tcp || c.verdict != kYes) continue;
        for (size_t n = 1; n < c.data.size(); ++n)
            EXPECT_NE(probe(c.protocol, true, c.fromClient, c.data.substr(0, n)), kNo)
                << c.protocol << " cut at " << n << " of case " << (&c - cases().data());
    }
}

// Every probe on hostile or empty input: bounded reads (ASan), and a verdict for text that no
// protocol speaks.
TEST(DpiProbesTest, EveryProbeTakesEmptyAndNoiseInput) {
    const Bytes inputs[] = {"", Bytes(1, '\xff'), Bytes(3000, '\xff'), zeros(3000), Bytes(3000, 'z')};
    for (const auto& def : dpi::registeredProtocols()) {
        for (const auto& in : inputs)
            for (bool tcp : {true, false})
                for (bool client : {true, false}) probe(def.name, tcp, client, in);
        for (bool client : {true, false})
            EXPECT_EQ(probe(def.name, true, client, Bytes(3000, 'z')), kNo) << def.name;
    }
}

// Through the engine: the order of the table, port hints and both directions.
TEST(DpiProbesTest, EngineDecidesAmbiguousStartsAndBuildsNestedPaths) {
    Engine e;
    const std::vector<int> tcp = {QMDPI_PROTO_BASE, QMDPI_PROTO_IP, QMDPI_PROTO_TCP};
    const std::vector<int> udp = {QMDPI_PROTO_BASE, QMDPI_PROTO_IP, QMDPI_PROTO_UDP};
    auto plus = [](std::vector<int> path, std::initializer_list<int> more) {
        path.insert(path.end(), more);
        return path;
    };
    struct Turn {
        bool fromClient;
        Bytes data;
    };
    struct Case {
        bool tcp;
        uint16_t serverPort;
        std::vector<Turn> turns;
        std::vector<int> path;  // empty: unknown
    } flows[] = {
        // A greeting that names no protocol: the client's first command decides.
        {true, 25, {{kServer, "220 mx ready\r\n"}, {kClient, "EHLO a\r\n"}}, plus(tcp, {186})},
        {true,
         21,
         {{kServer, "220 welcome\r\n"}, {kClient, "USER a\r\n"}, {kClient, "PASS b\r\nSYST\r\n"}},
         plus(tcp, {45})},
        // USER alone is FTP's and POP3's: the POP3 greeting decides.
        {true, 110, {{kClient, "USER bob\r\n"}, {kServer, "+OK ready\r\n"}}, plus(tcp, {147})},
        // OPTIONS is SIP's and HTTP's, even cut before its version.
        {true,
         5060,
         {{kClient, "OPTIONS sip:bob@exam"}, {kClient, "ple.test SIP/2.0\r\n"}},
         plus(tcp, {182})},
        {true, 80, {{kClient, "OPTIONS * HT"}, {kClient, "TP/1.1\r\n"}}, plus(tcp, {67})},
        // Nested protocols carry their carrier in the path.
        {false, 2049, {{kClient, rpcCall(100003)}}, plus(udp, {167, 131})},
        {true, 2049, {{kClient, recordMark(rpcCall(100003))}}, plus(tcp, {167, 131})},
        {false, 635, {{kClient, rpcCall(100005)}}, plus(udp, {167, 118})},
        {false, 111, {{kClient, rpcCall(100000)}}, plus(udp, {167})},
        {true, 1433, {{kClient, tdsPrelogin()}}, plus(tcp, {208, 947})},
        {true, 5000, {{kClient, tdsLogin5()}}, plus(tcp, {208})},
        // RTP is found over several datagrams, never on a well-known port.
        {false, 40002, {{kClient, rtp(0, 1)}, {kClient, rtp(0, 2)}, {kClient, rtp(0, 3)}}, plus(udp, {175})},
        {false, 123, {{kClient, rtp(0)}}, {}},
        {true, 3306, {{kServer, mysqlGreeting()}}, plus(tcp, {126})},
        {true, 12345, {{kClient, dceBind(kEmsmdb)}}, plus(tcp, {110})},
    };
    for (const auto& c : flows) {
        qmdpi_flow* f = e.flow(c.tcp, 40000, c.serverPort);
        dpitest::Fed fed;
        for (const auto& t : c.turns) fed = e.feed(f, t.fromClient, t.data);
        EXPECT_EQ(fed.path, c.path) << "case " << (&c - flows);
        e.destroy(f);
    }
}

}  // namespace dpi_probes_test
