// The DNS dissector: attribute order and values per message, UDP and TCP framing, hostile input,
// and a capture of real DNS traffic with tshark as the oracle.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/replay.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <dpi/ids/dns.hpp>
#include <dpi/protocol.hpp>

#include <arpa/inet.h>
#include <cstdio>

#include <map>
#include <memory>
#include <sstream>

using dpitest::Attr;
using dpitest::Engine;
using dpitest::Fed;
namespace ids = dpi::ids::dns;

namespace dpi_dns_test {

// Builds DNS messages in wire form.
struct DnsMsg {
    std::string bytes;
    void u8(unsigned v) { bytes.push_back(static_cast<char>(v)); }
    void u16(unsigned v) { u8(v >> 8 & 0xff), u8(v & 0xff); }
    void u32(uint32_t v) { u16(v >> 16), u16(v & 0xffff); }
    void name(const std::string& dotted) {
        std::stringstream in(dotted);
        std::string label;
        while (std::getline(in, label, '.')) u8(static_cast<unsigned>(label.size())), bytes += label;
        u8(0);
    }
    DnsMsg(unsigned id, bool response, unsigned rcode, unsigned qd, unsigned an) {
        u16(id), u16((response ? 0x8180 : 0x0100) | rcode), u16(qd), u16(an), u16(0), u16(0);
    }
    void question(const std::string& n, unsigned type) { name(n), u16(type), u16(1); }
    // An answer whose name points at the first question (offset 12).
    void answer(unsigned type, uint32_t ttl, const std::string& rdata) {
        u16(0xc00c), u16(type), u16(1), u32(ttl), u16(static_cast<unsigned>(rdata.size())), bytes += rdata;
    }
};

std::string wireName(const std::string& dotted) {
    DnsMsg m(0, false, 0, 0, 0);
    m.bytes.clear();
    m.name(dotted);
    return m.bytes;
}

std::string tcpFrame(const std::string& msg) {
    std::string out;
    out.push_back(static_cast<char>(msg.size() >> 8));
    out.push_back(static_cast<char>(msg.size() & 0xff));
    return out + msg;
}

const Attr* find(const Fed& f, int id) {
    for (const auto& a : f.attrs)
        if (a.id == id) return &a;
    return nullptr;
}

std::vector<std::string> values(const Fed& f, int id) {
    std::vector<std::string> out;
    for (const auto& a : f.attrs)
        if (a.id == id) out.push_back(a.value);
    return out;
}

class DnsTest : public ::testing::Test {
protected:
    DnsTest() { e.registerAll("dns"); }
    Engine e;
};

TEST_F(DnsTest, QueryAndResponseComeInTheOrderTheHandlerPairsThem) {
    DnsMsg q(77, false, 0, 1, 0);
    q.question("www.example.org", 1);
    DnsMsg r(77, true, 0, 1, 1);
    r.question("www.example.org", 1);
    r.answer(1, 300, std::string("\xc0\x00\x02\x07", 4));
    qmdpi_flow* f = e.flow(false);
    Fed query = e.feed(f, true, q.bytes, {100, 0});
    EXPECT_EQ(query.ids(), (std::vector<int>{6, 7, 2, 3, 4, 5, 581, 584, QMDPI_ATTR_END_OF_MESSAGE}));
    EXPECT_EQ(find(query, 6)->u32() & 0xffff, 77u);
    EXPECT_EQ(find(query, 7)->u32(), 0u);
    EXPECT_EQ(find(query, 581)->value, "www.example.org");
    EXPECT_EQ(find(query, 584)->u32(), 1u);

    Fed resp = e.feed(f, false, r.bytes, {102, 500});
    EXPECT_EQ(resp.ids(), (std::vector<int>{6, 7, 2, 3, 4, 5, 15, 16, 581, 584, 9, 14, 18, 17, 10,
                                            QMDPI_ATTR_END_OF_MESSAGE}));
    EXPECT_EQ(find(resp, 7)->u32(), 1u);
    EXPECT_EQ(find(resp, 9)->value, "www.example.org");
    EXPECT_EQ(find(resp, 17)->u32(), 300u);
    EXPECT_EQ(find(resp, 10)->value, std::string("\xc0\x00\x02\x07", 4));
    int64_t tv[2];
    std::memcpy(tv, find(resp, 16)->value.data(), sizeof tv);
    EXPECT_EQ(tv[0], 2);
    EXPECT_EQ(tv[1], 500);
    EXPECT_EQ(resp.attrs.back().flags, int(QMDPI_AFLAG_END));
}

TEST_F(DnsTest, AnswerRecordsByType) {
    struct Case {
        const char* what;
        unsigned qtype, type;
        std::string rdata;
        int attr;  // attribute carrying the answer's data, 0 for none
        std::string value;
    } cases[] = {
        {"A", 1, 1, std::string("\x0a\x00\x00\x01", 4), 10, std::string("\x0a\x00\x00\x01", 4)},
        {"AAAA", 28, 28, std::string(15, '\0') + "\x01", 11, std::string(15, '\0') + "\x01"},
        {"CNAME", 1, 5, wireName("alias.example.org"), 8, "alias.example.org"},
        {"CNAME compressed", 1, 5,
         std::string("\x05"
                     "alias\xc0\x0c",
                     8),
         8, "alias.www.example.org"},
        {"MX", 15, 15, std::string("\x00\x0a", 2) + wireName("mx.example.org"), 8, "mx.example.org"},
        {"SRV", 33, 33, std::string("\x00\x01\x00\x02\x00\x35", 6) + wireName("srv.example.org"), 8,
         "srv.example.org"},
        {"PTR", 12, 12, wireName("host.example.org"), 8, "host.example.org"},
        {"TXT", 16, 16,
         "\x03"
         "abc",
         ids::kTxtValue, "abc"},
    };
    for (const auto& c : cases) {
        DnsMsg r(9, true, 0, 1, 1);
        r.question("www.example.org", c.qtype);
        r.answer(c.type, 60, c.rdata);
        Fed fed = e.feed(e.flow(false), false, r.bytes);
        EXPECT_EQ(find(fed, 14)->u32() & 0xffff, c.type) << c.what;
        if (c.attr) EXPECT_EQ(values(fed, c.attr), std::vector<std::string>{c.value}) << c.what;
        for (int other : {8, 10, 11})
            if (other != c.attr) EXPECT_EQ(find(fed, other), nullptr) << c.what << " " << other;
    }
}

// The character-strings of TXT answers, one attribute each, in record order, where every
// question asks for TXT.
TEST_F(DnsTest, TxtStringsOfResponses) {
    auto txt = [](const std::string& data) { return data; };
    struct Case {
        const char* what;
        bool response;
        unsigned qtype;
        std::vector<std::pair<unsigned, std::string>> answers;  // type, rdata
        std::vector<std::string> expected;
    } cases[] = {
        {"two strings",
         true,
         16,
         {{16, txt("\x03"
                   "abc\x05"
                   "defgh")}},
         {"abc", "defgh"}},
        {"a string cut short is left out",
         true,
         16,
         {{16, txt("\x02"
                   "ab\x09"
                   "cd")}},
         {"ab"}},
        {"other records are skipped",
         true,
         16,
         {{5, wireName("x.org")},
          {16, txt("\x02"
                   "ok")}},
         {"ok"}},
        {"several records",
         true,
         16,
         {{16, txt("\x01"
                   "a")},
          {16, txt("\x01"
                   "b")}},
         {"a", "b"}},
        {"an A question is not read",
         true,
         1,
         {{16, txt("\x02"
                   "no")}},
         {}},
        {"a query is not read",
         false,
         16,
         {{16, txt("\x02"
                   "no")}},
         {}},
    };
    for (const auto& c : cases) {
        DnsMsg m(0x1234, c.response, 0, 1, static_cast<unsigned>(c.answers.size()));
        m.question("example.test", c.qtype);
        for (const auto& [type, rdata] : c.answers) m.answer(type, 60, rdata);
        Fed fed = e.feed(e.flow(false), !c.response, m.bytes);
        EXPECT_EQ(values(fed, ids::kTxtValue), c.expected) << c.what;
        EXPECT_EQ(fed.attrs.back().id, QMDPI_ATTR_END_OF_MESSAGE) << c.what;  // the strings come before it
    }
    // A record longer than the message: nothing of it, and the message counts as malformed.
    DnsMsg cut(0x1234, true, 0, 1, 1);
    cut.question("example.test", 16);
    cut.answer(16, 60, "\x02ok");
    uint64_t errors = dpi::protocolCounters(e.engine, ids::kProtocol).errors;
    Fed fed = e.feed(e.flow(false), false, cut.bytes.substr(0, cut.bytes.size() - 2));
    EXPECT_TRUE(values(fed, ids::kTxtValue).empty());
    EXPECT_EQ(dpi::protocolCounters(e.engine, ids::kProtocol).errors, errors + 1);
}

TEST_F(DnsTest, ReplyCodeAndReverseLookups) {
    DnsMsg q(5, false, 0, 1, 0), r(5, true, 3, 1, 0);
    q.question("7.2.0.192.in-addr.arpa", 12);
    r.question("7.2.0.192.in-addr.arpa", 12);
    qmdpi_flow* f = e.flow(false);
    EXPECT_EQ(find(e.feed(f, true, q.bytes), ids::kReverseAddr)->value, std::string("\xc0\x00\x02\x07", 4));
    // The response repeats the question: the transaction names its address once, with the query.
    Fed fed = e.feed(f, false, r.bytes);
    EXPECT_EQ(find(fed, 15)->u32(), 3u);
    EXPECT_EQ(find(fed, ids::kReverseAddr), nullptr);

    std::string nibbles;
    for (int i = 0; i < 32; ++i) nibbles += (i == 0 ? "1." : "0.");
    DnsMsg q6(6, false, 0, 1, 0);
    q6.question(nibbles + "ip6.arpa", 12);
    fed = e.feed(e.flow(false), true, q6.bytes);
    std::string v6(16, '\0');
    v6[15] = 1;
    EXPECT_EQ(find(fed, 13)->value, v6);
    // Not an address: no reverse attribute.
    DnsMsg bad(7, false, 0, 1, 0);
    bad.question("300.2.0.192.in-addr.arpa", 12);
    EXPECT_EQ(find(e.feed(e.flow(false), true, bad.bytes), 12), nullptr);
}

TEST_F(DnsTest, TcpMessagesSplitAnywhereOrSharingASegmentGiveTheSameAttributes) {
    DnsMsg a(1, false, 0, 1, 0), b(2, false, 0, 1, 0);
    a.question("one.example", 1);
    b.question("two.example", 28);
    std::string stream = tcpFrame(a.bytes) + tcpFrame(b.bytes);
    Fed whole = e.feed(e.flow(true), true, stream);
    ASSERT_EQ(values(whole, 581), (std::vector<std::string>{"one.example", "two.example"}));
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        qmdpi_flow* f = e.flow(true);
        Fed first = e.feed(f, true, stream.substr(0, cut));
        Fed second = e.feed(f, true, stream.substr(cut));
        std::vector<Attr> all = first.attrs;
        all.insert(all.end(), second.attrs.begin(), second.attrs.end());
        ASSERT_EQ(all.size(), whole.attrs.size()) << "cut at " << cut;
        for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].value, whole.attrs[i].value) << cut;
        e.destroy(f);
    }
    // Byte by byte.
    qmdpi_flow* f = e.flow(true);
    std::vector<std::string> names;
    for (char c : stream)
        for (auto& v : values(e.feed(f, true, std::string(1, c)), 581)) names.push_back(v);
    EXPECT_EQ(names, (std::vector<std::string>{"one.example", "two.example"}));
}

TEST_F(DnsTest, HostileMessagesAreBoundedAndCounted) {
    DnsMsg head(3, true, 0, 1, 1);
    std::string h = head.bytes;
    struct Case {
        const char* what;
        std::string body;
    } cases[] = {
        {"pointer loop", std::string("\xc0\x0c\x00\x01\x00\x01", 6)},
        {"forward pointer", std::string("\xc0\x20\x00\x01\x00\x01", 6)},
        {"label past the end", std::string("\x3f"
                                           "abc",
                                           4)},
        {"reserved label bits", std::string("\x80"
                                            "abc\x00\x00\x01\x00\x01",
                                            9)},
        {"name too long",
         [] {
             std::string s;
             for (int i = 0; i < 5; ++i) s += '\x3f' + std::string(63, 'x');
             return s + std::string("\x00\x00\x01\x00\x01", 5);
         }()},
        {"rdata past the end",
         wireName("a.b") +
             std::string("\x00\x01\x00\x01\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x40\x01", 17)},
        {"no question", ""},
    };
    uint64_t errors = 0;
    DnsMsg good(3, false, 0, 1, 0);
    good.question("a.b", 1);
    for (const auto& c : cases) {
        qmdpi_flow* f = e.flow(false);
        ASSERT_EQ(e.feed(f, true, good.bytes).protocol(), 32);
        Fed fed = e.feed(f, false, h + c.body);
        ASSERT_EQ(fed.status, 0) << c.what;
        // The header was fine: the message is still closed, its id reported.
        EXPECT_EQ(fed.attrs.back().id, QMDPI_ATTR_END_OF_MESSAGE) << c.what;
        EXPECT_EQ(find(fed, 6)->u32() & 0xffff, 3u) << c.what;
        EXPECT_GT(dpi::protocolCounters(e.engine, 32).errors, errors) << c.what;
        errors = dpi::protocolCounters(e.engine, 32).errors;
    }
    // A TCP length below a header gives the flow up.
    qmdpi_flow* f = e.flow(true);
    DnsMsg q(1, false, 0, 1, 0);
    q.question("x.example", 1);
    EXPECT_FALSE(e.feed(f, true, tcpFrame(q.bytes)).offload());
    EXPECT_TRUE(e.feed(f, true, std::string("\x00\x05hello", 7)).offload());
    EXPECT_EQ(dpi::protocolCounters(e.engine, 32).giveUps, 1u);
}

// UDP payloads of a capture, in capture order (Ethernet or Linux cooked framing, IPv4 with its
// fragments put back together in order, IPv6 without extension headers).
struct Datagram {
    uint16_t sport, dport;
    bool ip6;
    std::string payload;
};

std::vector<Datagram> udpDatagrams(const std::string& file) {
    char err[PCAP_ERRBUF_SIZE];
    std::unique_ptr<pcap_t, void (*)(pcap_t*)> p(pcap_open_offline(file.c_str(), err), pcap_close);
    if (!p) throw std::runtime_error(err);
    std::vector<Datagram> out;
    std::map<unsigned, std::string> fragments;  // IPv4 id -> transport bytes so far
    size_t link = pcap_datalink(p.get()) == DLT_LINUX_SLL ? 16 : 14;
    pcap_pkthdr* h;
    const u_char* d;
    while (pcap_next_ex(p.get(), &h, &d) == 1) {
        std::string f(reinterpret_cast<const char*>(d), h->caplen);
        if (f.size() < link + 20) continue;
        size_t ip = link;
        std::string l4;
        bool ip6 = (f[ip] >> 4) == 6;
        if (!ip6) {
            if (f[ip + 9] != 17) continue;
            size_t hl = static_cast<size_t>(f[ip] & 0xf) * 4;
            unsigned id = uint8_t(f[ip + 4]) << 8 | uint8_t(f[ip + 5]);
            unsigned frag = (uint8_t(f[ip + 6]) << 8 | uint8_t(f[ip + 7]));
            bool more = frag & 0x2000;
            size_t total = uint8_t(f[ip + 2]) << 8 | uint8_t(f[ip + 3]);
            std::string piece = f.substr(ip + hl, total - hl);
            if (more || (frag & 0x1fff)) {
                fragments[id] += piece;
                if (more) continue;
                piece = fragments[id];
                fragments.erase(id);
            }
            l4 = piece;
        } else {
            if (f[ip + 6] != 17) continue;
            l4 = f.substr(ip + 40);
        }
        if (l4.size() < 8) continue;
        auto port = [&](size_t at) {
            return static_cast<uint16_t>(uint8_t(l4[at]) << 8 | uint8_t(l4[at + 1]));
        };
        out.push_back({port(0), port(2), ip6, l4.substr(8)});
    }
    return out;
}

std::vector<std::string> tsharkLines(const std::string& file, const std::string& args) {
    std::vector<std::string> out;
    std::istringstream in(dssltest::tsharkRun(file, args));
    for (std::string s; std::getline(in, s);) {
        while (!s.empty() && s.back() == '\r') s.pop_back();
        out.push_back(s);
    }
    return out;
}

TEST_F(DnsTest, CaptureAgreesWithTshark) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    const std::string file = std::string(MF_SOURCE_DIR) + "/tests/dssl/captures/dns.pcap";
    // One line per message: id, response flag, query name; UDP first (capture order), then TCP.
    auto oracle = [&](const char* filter) {
        return tsharkLines(file,
                           std::string("-d udp.port==5353,dns -Y '") + filter +
                               "' -T fields -E separator=, -e dns.id -e dns.flags.response -e dns.qry.name");
    };
    auto describe = [](const Fed& fed, std::vector<std::string>& out) {
        std::vector<std::string> ids, types, names;
        for (size_t i = 0; i < fed.attrs.size(); ++i) {
            const Attr& a = fed.attrs[i];
            if (a.id == 6) {
                char hex[16];
                std::snprintf(hex, sizeof hex, "0x%04x", a.u32() & 0xffff);
                ids.push_back(hex);
            }
            if (a.id == 7) types.push_back(a.u32() ? "1" : "0");
            if (a.id == 581) names.push_back(a.value);
        }
        for (size_t i = 0; i < ids.size(); ++i) out.push_back(ids[i] + "," + types[i] + "," + names[i]);
    };
    std::vector<std::string> udp;
    for (const auto& d : udpDatagrams(file)) {
        bool fromClient = d.dport == 5353;
        qmdpi_flow* f = e.flow(false, fromClient ? d.sport : d.dport, 5353);
        Fed fed = e.feed(f, fromClient, d.payload);
        EXPECT_EQ(fed.protocol(), 32);
        describe(fed, udp);
        e.destroy(f);
    }
    EXPECT_EQ(udp, oracle("dns && udp"));

    std::vector<std::string> tcp;
    for (const auto& s : dssltest::replayPcap(file).sessions) {
        if (s.ip_protocol != 6) continue;
        qmdpi_flow* f = e.flow(true, s.client_port, s.server_port);
        for (int dir : {0, 1}) {
            Fed fed = e.feed(f, dir == 0, s.dir[dir].payload);
            EXPECT_EQ(fed.path, (std::vector<int>{QMDPI_PROTO_BASE, QMDPI_PROTO_IP, QMDPI_PROTO_TCP, 32}));
            describe(fed, tcp);
        }
    }
    EXPECT_FALSE(tcp.empty());
    EXPECT_EQ(tcp, oracle("dns && tcp"));
}

// dig against dnsmasq (tests/dpi/make_captures.sh): every message's id, direction, question,
// reply code, answer addresses, target names and TTLs equal what tshark decodes.
TEST_F(DnsTest, DigAgainstDnsmasqAgreesWithTshark) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    const std::string file = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/dns_dnsmasq.pcap";
    auto describe = [](const Fed& fed, std::vector<std::string>& out) {
        std::string line;
        auto join = [](std::string& to, const std::string& v) { to += (to.empty() ? "" : ";") + v; };
        std::string qname, qtype, addrs, addrs6, names, ttls, rcode, id, response;
        for (const Attr& a : fed.attrs) {
            char text[64];
            switch (a.id) {
                case 6:
                    std::snprintf(text, sizeof text, "0x%04x", a.u32() & 0xffff), id = text;
                    break;
                case 7:
                    response = a.u32() ? "1" : "0";
                    break;
                case 15:
                    rcode = std::to_string(a.u32());
                    break;
                case 581:
                    join(qname, a.value);
                    break;
                case 584:
                    join(qtype, std::to_string(a.u32()));
                    break;
                case 10:
                    inet_ntop(AF_INET, a.value.data(), text, sizeof text), join(addrs, text);
                    break;
                case 11:
                    inet_ntop(AF_INET6, a.value.data(), text, sizeof text), join(addrs6, text);
                    break;
                case 8:
                    join(names, a.value);
                    break;
                case 17:
                    join(ttls, std::to_string(a.u32()));
                    break;
                case QMDPI_ATTR_END_OF_MESSAGE:
                    out.push_back(id + "," + response + "," + qname + "," + qtype + "," + rcode + "," +
                                  addrs + "," + addrs6 + "," + names + "," + ttls);
                    qname = qtype = addrs = addrs6 = names = ttls = rcode = "";
                    break;
                default:
                    break;
            }
        }
    };
    std::vector<std::string> ours;
    int flows = 0;
    for (const auto& d : udpDatagrams(file)) {
        bool fromClient = d.dport == 53;
        qmdpi_flow* f = e.flow(false, fromClient ? d.sport : d.dport, 53, d.ip6);
        Fed fed = e.feed(f, fromClient, d.payload);
        EXPECT_EQ(fed.path, (std::vector<int>{QMDPI_PROTO_BASE, d.ip6 ? QMDPI_PROTO_IP6 : QMDPI_PROTO_IP,
                                              QMDPI_PROTO_UDP, 32}));
        describe(fed, ours);
        e.destroy(f);
    }
    for (const auto& s : dssltest::replayPcap(file).sessions) {
        if (s.ip_protocol != 6) continue;
        qmdpi_flow* f = e.flow(true, s.client_port, s.server_port);
        for (int dir : {0, 1}) describe(e.feed(f, dir == 0, s.dir[dir].payload), ours);
        ++flows;
    }
    EXPECT_EQ(flows, 1);
    // Messages in capture order except the TCP exchange, which the replay hands over last.
    std::vector<std::string> udp = tsharkLines(
        file,
        "-Y 'dns && udp' -T fields -E separator=, -E aggregator=';' -e dns.id -e dns.flags.response "
        "-e dns.qry.name -e dns.qry.type -e dns.flags.rcode -e dns.a -e dns.aaaa -e dns.cname -e "
        "dns.mx.mail_exchange "
        "-e dns.srv.target -e dns.ptr.domain_name -e dns.resp.ttl");
    std::vector<std::string> tcp = tsharkLines(
        file,
        "-Y 'dns && tcp' -T fields -E separator=, -E aggregator=';' -e dns.id -e dns.flags.response "
        "-e dns.qry.name -e dns.qry.type -e dns.flags.rcode -e dns.a -e dns.aaaa -e dns.cname -e "
        "dns.mx.mail_exchange "
        "-e dns.srv.target -e dns.ptr.domain_name -e dns.resp.ttl");
    std::vector<std::string> oracle;
    for (auto lines : {udp, tcp})
        for (const auto& line : lines) {
            std::vector<std::string> f;
            std::stringstream in(line);
            std::string col;
            while (std::getline(in, col, ',')) f.push_back(col);
            f.resize(12);
            if (f[1] == "0") f[4] = "";  // a query has no reply code
            std::string names;
            for (int i = 7; i <= 10; ++i)
                if (!f[i].empty()) names += (names.empty() ? "" : ";") + f[i];
            oracle.push_back(f[0] + "," + f[1] + "," + f[2] + "," + f[3] + "," + f[4] + "," + f[5] + "," +
                             f[6] + "," + names + "," + f[11]);
        }
    EXPECT_EQ(ours.size(), 22u);  // 11 queries and their responses
    EXPECT_EQ(ours, oracle);

    // A PTR transaction names its reverse address once: with the query, as tshark reads its question.
    std::vector<std::string> reverse, expected;
    for (const auto& d : udpDatagrams(file)) {
        Fed fed =
            e.feed(e.flow(false, d.dport == 53 ? d.sport : d.dport, 53, d.ip6), d.dport == 53, d.payload);
        for (const Attr& a : fed.attrs) {
            char text[INET_ADDRSTRLEN];
            if (a.id == ids::kReverseAddr)
                reverse.push_back(inet_ntop(AF_INET, a.value.data(), text, sizeof text));
        }
    }
    for (const auto& line :
         tsharkLines(file, "-Y 'dns.flags.response == 0 && dns.qry.type == 12' -T fields -e dns.qry.name")) {
        unsigned b[4];
        ASSERT_EQ(std::sscanf(line.c_str(), "%u.%u.%u.%u.in-addr.arpa", &b[0], &b[1], &b[2], &b[3]), 4)
            << line;
        expected.push_back(std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) +
                           "." + std::to_string(b[0]));
    }
    EXPECT_EQ(expected, std::vector<std::string>{"10.0.0.5"});
    EXPECT_EQ(reverse, expected);
}

// dig +tcp +keepopen: 24 queries on one connection, the 2 KB TXT answers split over segments, fed
// in the pieces the session library delivers; every message as tshark reads it, TXT strings too.
TEST_F(DnsTest, QueriesOnOneTcpConnectionAgreeWithTshark) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    const std::string file = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/dns_tcp_keepopen.pcap";
    auto conversations = dpitest::replayInOrder(file);
    ASSERT_EQ(conversations.size(), 1u);
    const auto& c = conversations[0];
    qmdpi_flow* f = e.flow(true, c.clientPort, c.serverPort);
    std::vector<std::string> ours;
    std::string id, response, name, txt;
    size_t split = 0;
    for (const auto& piece : c.pieces) {
        Fed fed = e.feed(f, piece.fromClient, piece.data);
        for (const Attr& a : fed.attrs) {
            char text[16];
            if (a.id == ids::kTransactionId)
                std::snprintf(text, sizeof text, "0x%04x", a.u32() & 0xffff), id = text;
            if (a.id == ids::kMessageType) response = a.u32() ? "1" : "0";
            if (a.id == ids::kQuery) name = a.value;
            if (a.id == ids::kTxtValue) txt += (txt.empty() ? "" : ";") + a.value;
            if (a.id == QMDPI_ATTR_END_OF_MESSAGE) {
                ours.push_back(id + "," + response + "," + name + "," + txt);
                txt.clear();
            }
        }
        if (fed.attrs.empty()) ++split;  // a piece that only starts a message
    }
    EXPECT_GT(split, 0u);
    uint64_t errors = dpi::protocolCounters(e.engine, ids::kProtocol).errors;
    e.destroy(f);  // nothing was left pending
    EXPECT_EQ(dpi::protocolCounters(e.engine, ids::kProtocol).errors, errors);
    auto oracle = tsharkLines(file,
                              "-Y dns -T fields -E separator=, -E aggregator=';' -e dns.id "
                              "-e dns.flags.response -e dns.qry.name -e dns.txt");
    EXPECT_EQ(ours.size(), 48u);
    EXPECT_EQ(ours, oracle);
}

// Segments the capture lost (tests/dpi/make_captures.sh: the peers got them): the server's answers
// up to the first hole are read as tshark reads them, nothing after it is taken for a message,
// and the client's queries all go on being read.
TEST_F(DnsTest, LostSegmentsEndTheirDirectionAndNothingIsReadAcrossThem) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    const std::string file = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/dns_tcp_lossy.pcap";
    auto conversations = dpitest::replayInOrder(file);
    ASSERT_EQ(conversations.size(), 1u);
    const auto& c = conversations[0];
    qmdpi_flow* f = e.flow(true, c.clientPort, c.serverPort);
    std::vector<std::string> queries, answers;
    int gaps = 0;
    std::string id, name;
    for (const auto& piece : c.pieces) {
        if (piece.gap) {
            EXPECT_FALSE(piece.fromClient);  // the capture lost only server segments
            ++gaps;
            EXPECT_FALSE(e.gap(f, piece.fromClient, piece.missing).offload());
            continue;
        }
        for (const Attr& a : e.feed(f, piece.fromClient, piece.data).attrs) {
            char text[16];
            if (a.id == ids::kTransactionId)
                std::snprintf(text, sizeof text, "0x%04x", a.u32() & 0xffff), id = text;
            if (a.id == ids::kQuery) name = a.value;
            if (a.id == QMDPI_ATTR_END_OF_MESSAGE)
                (piece.fromClient ? queries : answers).push_back(id + "," + name);
        }
    }
    EXPECT_GE(gaps, 1);
    e.destroy(f);
    auto lost =
        tsharkLines(file, "-Y 'tcp.analysis.lost_segment && tcp.srcport == 53' -T fields -e frame.number");
    ASSERT_FALSE(lost.empty());
    const int firstLost = std::stoi(lost[0]);
    std::vector<std::string> tsharkQueries, tsharkAnswers;
    for (const auto& line : tsharkLines(file,
                                        "-Y dns -T fields -E separator=, -e frame.number "
                                        "-e dns.flags.response -e dns.id -e dns.qry.name")) {
        std::stringstream in(line);
        std::string frame, response, rest;
        std::getline(in, frame, ',');
        std::getline(in, response, ',');
        std::getline(in, rest);
        if (response == "0")
            tsharkQueries.push_back(rest);
        else if (std::stoi(frame) < firstLost)
            tsharkAnswers.push_back(rest);
    }
    EXPECT_EQ(tsharkQueries.size(), 24u);
    EXPECT_EQ(queries, tsharkQueries);
    EXPECT_FALSE(answers.empty());
    EXPECT_EQ(answers, tsharkAnswers);
}

}  // namespace dpi_dns_test
