// Flow terms of captures made with real peers, against tshark (and openssl
// for the certificate) reading the same files.
#include "dssl/support/tshark.hpp"
#include "support/flow_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>

using namespace ferrowind;
using namespace flowtest;

namespace {

std::string run(const std::string& cmd) {
    FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!f) return std::string();
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

struct CaptureCase {
    const char* file;
    bool vxlan = false;
    bool key = false;  // decrypt with the test server's key
};

class FlowCaptures : public ::testing::TestWithParam<CaptureCase> {
protected:
    void SetUp() override {
        if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark is not installed";
    }
};

std::string captureFile(const char* name) {
    for (const char* dir : {"tests/sniffer/captures/", "tests/dssl/ssl-captures/"}) {
        const std::string own = sourceFile(std::string(dir) + name);
        if (FILE* f = std::fopen(own.c_str(), "rb")) {
            std::fclose(f);
            return own;
        }
    }
    return sourceFile(std::string("tests/dssl/captures/") + name);
}

}  // namespace

TEST_P(FlowCaptures, FlowTermsEqualTshark) {
    const CaptureCase& c = GetParam();
    const std::string file = captureFile(c.file);
    FlowReplayOptions options;
    if (c.vxlan) options.vxlan_ports = {4789};
    if (c.key) options.ssl_keys = {sourceFile("tests/dssl/ssl-captures/server.key")};
    const std::vector<ReplayedFlow> flows = replayFlows(file, options);
    // tshark's view of the capture, one row per frame (inner headers of
    // tunnels): the flow's frames are those with its addresses and ports.
    enum {
        SRC,
        DST,
        TCP_SPORT,
        TCP_DPORT,
        UDP_SPORT,
        UDP_DPORT,
        LEN,
        SYN,
        RST,
        TLS,
        ETH_SRC,
        ETH_DST,
        VLAN,
        VNI
    };
    const std::vector<std::vector<std::string>> frames =
        dssltest::tsharkFrames(file, "",
                               {"ip.src", "ip.dst", "tcp.srcport", "tcp.dstport", "udp.srcport",
                                "udp.dstport", "frame.len", "tcp.flags.syn", "tcp.flags.reset",
                                "tls.record.content_type", "eth.src", "eth.dst", "vlan.id", "vxlan.vni"},
                               'l');
    int checked = 0;
    for (const ReplayedFlow& flow : flows) {
        if (flow.type == SESSION_TYPE_IP || flow.type == SESSION_TYPE_ARP) continue;
        const bool udp = flow.type == SESSION_TYPE_UDP;
        const std::string proto = udp ? "udp" : "tcp";
        const Event& e = *flow.flow_event;
        const std::string cip = text(e, "flow.c-ip"), sip = text(e, "flow.s-ip");
        const unsigned cport = u32(e, "flow.c-port"), sport = u32(e, "flow.s-port");
        SCOPED_TRACE(std::string(c.file) + " " + cip + ":" + std::to_string(cport) + " > " + sip + ":" +
                     std::to_string(sport));
        const int sport_col = udp ? UDP_SPORT : TCP_SPORT, dport_col = udp ? UDP_DPORT : TCP_DPORT;
        const auto direction = [&](const std::vector<std::string>& f) {
            if (f[sport_col].empty()) return 0;
            if (f[SRC] == cip && f[DST] == sip && f[sport_col] == std::to_string(cport) &&
                f[dport_col] == std::to_string(sport))
                return 1;  // client to server
            if (f[SRC] == sip && f[DST] == cip && f[sport_col] == std::to_string(sport) &&
                f[dport_col] == std::to_string(cport))
                return 2;
            return 0;
        };
        unsigned packets[3] = {}, syn[3] = {}, rst[3] = {};
        std::uint64_t bytes[3] = {};
        bool tls = false;
        const std::vector<std::string>* first = nullptr;
        for (const auto& f : frames) {
            const int d = direction(f);
            if (d == 0) continue;
            ++packets[d];
            bytes[d] += std::stoull(f[LEN]);
            syn[d] += f[SYN] == "1";
            rst[d] += f[RST] == "1";
            tls = tls || !f[TLS].empty();
            if (d == 1 && !first) first = &f;
        }

        // Frames and bytes per direction (bytes: sums of captured frame lengths).
        EXPECT_EQ(packets[1], u32(e, "flow.cs-packets"));
        EXPECT_EQ(packets[2], u32(e, "flow.sc-packets"));
        if (!c.vxlan) {
            EXPECT_EQ(bytes[1], u64(e, "flow.cs-bytes"));
            EXPECT_EQ(bytes[2], u64(e, "flow.sc-bytes"));
        } else {
            // The session counts the inner frame: the outer headers (Ethernet,
            // IPv4, UDP, VXLAN: 50 bytes) are not part of it.
            EXPECT_EQ(bytes[1] - 50ul * u32(e, "flow.cs-packets"), u64(e, "flow.cs-bytes"));
            EXPECT_EQ(bytes[2] - 50ul * u32(e, "flow.sc-packets"), u64(e, "flow.sc-bytes"));
        }
        EXPECT_EQ(u64(e, "flow.cs-bytes") + u64(e, "flow.sc-bytes"), u64(e, "flow.bytes"));

        ASSERT_NE(nullptr, first);
        const std::vector<std::string>& link = *first;
        EXPECT_EQ(upper(link[ETH_SRC]), text(e, "flow.c-mac"));
        EXPECT_EQ(upper(link[ETH_DST]), text(e, "flow.s-mac"));
        if (link[VLAN].empty()) {
            EXPECT_FALSE(e.isDefined(term("flow.vlan-id")));
        } else {
            EXPECT_EQ(link[VLAN], std::to_string(u32(e, "flow.vlan-id")));
            EXPECT_EQ(std::vector<unsigned>{u32(e, "flow.vlan-id")}, u32s(e, "flow.vlan-tags"));
        }
        if (link[VNI].empty())
            EXPECT_FALSE(e.isDefined(term("flow.vxlan-id")));
        else
            EXPECT_EQ(link[VNI], std::to_string(u32(e, "flow.vxlan-id")));

        EXPECT_EQ(sip + ":" + std::to_string(sport), text(e, "flow.connection"));
        EXPECT_EQ(proto, text(e, "flow.transport"));
        // A TLS session given up on (no key) is still a TLS flow.
        EXPECT_EQ(!udp && tls ? "unknown-ssl" : "unknown", text(e, "flow.protocol"));
        EXPECT_EQ(flow.flow_id, text(e, "flow.flow-id"));
        if (udp) {
            EXPECT_FALSE(e.isDefined(term("flow.tcp-status")));
        } else {
            const bool client_rst = rst[1] > 0, server_rst = rst[2] > 0;
            EXPECT_EQ(client_rst, e.isDefined(term("flow.canceled")));
            EXPECT_EQ(server_rst && !client_rst, e.isDefined(term("flow.refused")));
            if (syn[1] > 0 && syn[2] > 0) {
                EXPECT_GT(u32(e, "flow.initial-tcp-rtt"), 0u);
                EXPECT_EQ(0u, u32(e, "flow.tcp-status"));
            } else {
                EXPECT_EQ(server_rst ? 1u : 2u, u32(e, "flow.tcp-status"));
            }
        }
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Captures, FlowCaptures,
    ::testing::Values(CaptureCase{"http.pcap"}, CaptureCase{"nc.pcap"}, CaptureCase{"dns.pcap"},
                      CaptureCase{"vlan.pcap"}, CaptureCase{"vxlan.pcap", true},
                      CaptureCase{"rst-client.pcap"}, CaptureCase{"rst-refused.pcap"},
                      CaptureCase{"nginx-tickets.pcap", false, true},
                      // Without the key the TLS sessions are given up on, yet
                      // still counted, close_notify and all.
                      CaptureCase{"nginx-tickets.pcap"}, CaptureCase{"tls12-AES128-SHA.pcap"},
                      CaptureCase{"tls12-AES128-SHA.pcap", false, true},
                      CaptureCase{"reconnect.pcap", false, true}),
    [](const auto& info) {
        std::string n = info.param.file;
        n = std::regex_replace(n.substr(0, n.rfind('.')), std::regex("[^A-Za-z0-9]"), "_");
        return n + (info.param.key ? "_key" : "");
    });

TEST(FlowCapture, EventsCarryTheFlowIdAndTheCaptureDateOfTheFirstPayload) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark is not installed";
    const std::string file = sourceFile("tests/dssl/captures/http.pcap");
    FlowReplayOptions options;
    const std::vector<ReplayedFlow> flows = replayFlows(file, options);
    ASSERT_FALSE(flows.empty());
    const std::string first_payload =
        dssltest::tsharkRun(file, "-Y 'tcp.len>0' -T fields -e frame.time_epoch | head -1");
    const std::time_t seconds = static_cast<std::time_t>(std::stod(first_payload));
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char date[16];
    std::snprintf(date, sizeof(date), "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);

    std::size_t chunks = 0;
    std::set<std::string> ids;
    for (const ReplayedFlow& flow : flows) {
        EXPECT_EQ(36u, flow.flow_id.size());
        EXPECT_EQ('4', flow.flow_id[14]);
        EXPECT_EQ(date, flow.bucket);
        EXPECT_EQ(date, text(*flow.flow_event, "flow.capture-bucket-date"));
        for (const EventPtr& ev : flow.events) {
            EXPECT_EQ(flow.flow_id, text(*ev, "flow.flow-id"));
            EXPECT_EQ("eth.ip.tcp.stub", text(*ev, "flow.protocol-stack"));
        }
        chunks += flow.events.size();
        ids.insert(flow.flow_id);
    }
    EXPECT_EQ(flows.size(), ids.size());
    // One event per reassembled chunk, in order: what the stand-in saw is
    // what tshark follows.
    EXPECT_EQ(options.log->chunks.size(), chunks);
    std::string client, server;
    for (const auto& ch : options.log->chunks) {
        if (ch.instance != 0) continue;
        (ch.from_client ? client : server) += ch.bytes;
    }
    const dssltest::TsharkFollow follow = dssltest::tsharkFollow(file, 0);
    EXPECT_EQ(follow.data0, client);
    EXPECT_EQ(follow.data1, server);
}

// TLS 1.3 keeps 3.3 in its hellos and names its version in the server's
// supported_versions: the flow reports that one, and the names of the 0x13xx
// suites, as tshark does.
TEST(FlowCapture, Tls13VersionAndSuiteNames) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark is not installed";
    const std::string dir = sourceFile("tests/dssl/ssl-captures/");
    for (const char* name : {"tls13.pcap", "tls13-compat.pcap"}) {
        SCOPED_TRACE(name);
        const std::string file = dir + name;
        FlowReplayOptions options;
        options.ssl_keys = {dir + "server.key"};
        const std::vector<ReplayedFlow> flows = replayFlows(file, options);
        ASSERT_EQ(1u, flows.size());
        const Event& e = *flows[0].flow_event;
        const std::string chosen = dssltest::tsharkRun(
            file,
            "-Y tls.handshake.type==2 -T fields -e tls.handshake.extensions.supported_version "
            "-e tls.handshake.ciphersuite");
        std::istringstream fields(chosen);
        std::string version, suite;
        fields >> version >> suite;  // 0x0304 0x1302
        ASSERT_EQ(6u, version.size());
        EXPECT_EQ(std::to_string(std::stoul(version.substr(2, 2), nullptr, 16)) + "." +
                      std::to_string(std::stoul(version.substr(4, 2), nullptr, 16)),
                  text(e, "flow.ssl-version"));
        EXPECT_EQ(std::stoul(suite, nullptr, 16), u32(e, "flow.ssl-cipher-suite-id"));
        const std::string detail = dssltest::tsharkRun(file, "-Y tls.handshake -V");
        const std::regex suite_line(R"(Cipher Suite: (\S+) \(0x([0-9a-f]{4})\))");
        std::vector<std::string> offered;
        std::string chosen_name;
        bool in_server_hello = false;
        std::istringstream lines(detail);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("Handshake Type: Server Hello") != std::string::npos) in_server_hello = true;
            std::smatch m;
            if (!std::regex_search(line, m, suite_line)) continue;
            (in_server_hello ? chosen_name : offered.emplace_back()) = m[1];
        }
        EXPECT_EQ("TLS_AES_256_GCM_SHA384", chosen_name);
        EXPECT_EQ(chosen_name, text(e, "flow.ssl-cipher-suite-name"));
        EXPECT_EQ(offered, texts(e, "flow.ssl-client-cipher-suite-name"));
    }
}

TEST(FlowCapture, TlsHandshakeAndCertificateTerms) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark is not installed";
    const std::string dir = sourceFile("tests/dssl/ssl-captures/");
    const std::string file = dir + "tls12-AES128-SHA.pcap";
    FlowReplayOptions options;
    options.ssl_keys = {dir + "server.key"};
    const std::vector<ReplayedFlow> flows = replayFlows(file, options);
    ASSERT_EQ(1u, flows.size());
    const Event& e = *flows[0].flow_event;
    EXPECT_EQ(SESSION_TYPE_SSL, flows[0].type);
    EXPECT_EQ("3.3", text(e, "flow.ssl-version"));
    EXPECT_EQ("tcp", text(e, "flow.transport"));
    EXPECT_EQ("unknown-ssl", text(e, "flow.protocol"));

    // Offered and chosen suites, with tshark's names.
    const std::string detail = dssltest::tsharkRun(file, "-Y tls.handshake -V");
    const std::regex suite_line(R"(Cipher Suite: (\S+) \(0x([0-9a-f]{4})\))");
    std::vector<unsigned> offered_ids;
    std::vector<std::string> offered_names;
    std::string chosen_name;
    unsigned chosen_id = 0;
    bool in_server_hello = false;
    std::istringstream lines(detail);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("Handshake Type: Server Hello") != std::string::npos) in_server_hello = true;
        if (line.find("Handshake Type: Client Hello") != std::string::npos) in_server_hello = false;
        std::smatch m;
        if (!std::regex_search(line, m, suite_line)) continue;
        if (in_server_hello) {
            chosen_name = m[1];
            chosen_id = std::stoul(m[2], nullptr, 16);
        } else {
            offered_names.push_back(m[1]);
            offered_ids.push_back(std::stoul(m[2], nullptr, 16));
        }
    }
    ASSERT_FALSE(offered_ids.empty());
    EXPECT_EQ(offered_ids, u32s(e, "flow.ssl-client-cipher-suite-id"));
    EXPECT_EQ(offered_names, texts(e, "flow.ssl-client-cipher-suite-name"));
    EXPECT_EQ(chosen_id, u32(e, "flow.ssl-cipher-suite-id"));
    EXPECT_EQ(chosen_name, text(e, "flow.ssl-cipher-suite-name"));
    const std::string hello =
        dssltest::tsharkRun(file, "-Y tls.handshake.type==1 -T fields -e tls.handshake.version | head -1");
    ASSERT_GE(hello.size(), 6u);  // 0x0303
    EXPECT_EQ(std::to_string(std::stoul(hello.substr(2, 2), nullptr, 16)) + "." +
                  std::to_string(std::stoul(hello.substr(4, 2), nullptr, 16)),
              text(e, "flow.ssl-client-hello-version"));
    EXPECT_EQ(0u, u32(e, "flow.ssl-compression-method"));
    EXPECT_EQ(64u, text(e, "flow.ssl-session-id").size());

    // Certificate terms against openssl's view of the server certificate.
    const std::string x509 =
        run("openssl x509 -in '" + dir + "server.crt' -noout -serial -dates -fingerprint -sha1");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(x509, m, std::regex("serial=([0-9A-F]+)")));
    // openssl prints the serial in hex, the certificate summary in decimal.
    ASSERT_LE(m[1].length(), 16);
    EXPECT_EQ(std::to_string(std::stoull(m[1].str(), nullptr, 16)), text(e, "flow.ssl-cert-serialnumber"));
    ASSERT_TRUE(std::regex_search(x509, m, std::regex("Fingerprint=([0-9A-F:]+)")));
    EXPECT_EQ(std::regex_replace(m[1].str(), std::regex(":"), ""), text(e, "flow.ssl-cert-sha1"));
    EXPECT_EQ(32u, text(e, "flow.ssl-cert-md5").size());
    EXPECT_EQ(64u, text(e, "flow.ssl-cert-sha256").size());
    const std::string names = run("openssl x509 -in '" + dir + "server.crt' -noout -subject -issuer -dates");
    EXPECT_EQ(names, "subject=" + text(e, "flow.ssl-cert-subject") +
                         "\nissuer=" + text(e, "flow.ssl-cert-issuer") +
                         "\nnotBefore=" + text(e, "flow.ssl-cert-validity-not-before") +
                         "\nnotAfter=" + text(e, "flow.ssl-cert-validity-not-after") + "\n");
    EXPECT_EQ(1, boost::get<int>(
                     e.equal_range(term("flow.ssl-cert-self-signed")).first->value));  // subject is issuer
    EXPECT_EQ(2048, boost::get<int>(e.equal_range(term("flow.ssl-cert-public-key-bit-length")).first->value));
}

TEST(FlowCapture, RefusedConnection) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark is not installed";
    // The server answers the SYN with a RST: the RST reaches the flow (its
    // bytes and packet) and marks the connection as refused.
    const std::string file = sourceFile("tests/sniffer/captures/rst-refused.pcap");
    const std::vector<ReplayedFlow> flows = replayFlows(file);
    ASSERT_EQ(1u, flows.size());
    const Event& e = *flows[0].flow_event;
    const std::string rst =
        "tcp.flags.reset==1 && tcp.flags.ack==1 && tcp.srcport==" + std::to_string(u32(e, "flow.s-port"));
    const std::string syn = "tcp.flags.syn==1 && tcp.flags.ack==0";
    ASSERT_EQ(1, dssltest::tsharkCount(file, rst));
    ASSERT_EQ(1, dssltest::tsharkCount(file, syn));
    const auto len = [&](const std::string& filter) {
        return std::stoul(dssltest::tsharkRun(file, "-Y '" + filter + "' -T fields -e frame.len"));
    };
    EXPECT_EQ(1u, u32(e, "flow.cs-packets"));
    EXPECT_EQ(len(syn), u64(e, "flow.cs-bytes"));
    EXPECT_EQ(1u, u32(e, "flow.sc-packets"));
    EXPECT_EQ(len(rst), u64(e, "flow.sc-bytes"));
    EXPECT_FALSE(e.isDefined(term("flow.canceled")));
    EXPECT_EQ(1u, u32(e, "flow.refused"));
    EXPECT_EQ(1u, u32(e, "flow.tcp-status"));
}

TEST(FlowCapture, SpdyStreamsAreSplitAndTheirHeadersDecompressed) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark is not installed";
    const std::string file = sourceFile("tests/sniffer/captures/spdy3.pcap");
    FlowReplayOptions options;
    options.spdy = true;
    const std::vector<ReplayedFlow> flows = replayFlows(file, options);
    ASSERT_EQ(1u, flows.size());
    const StubLog& log = *options.log;

    // Headers of each stream, as tshark's SPDY dissector decodes them, reach
    // that stream's own instance (1: stream 1, 2: stream 3) in name order.
    const std::string decoded =
        dssltest::tsharkRun(file,
                            "-d tcp.port==6121,spdy -Y spdy.header.name -T fields -E separator=/t "
                            "-e spdy.streamid -e spdy.header.name -e spdy.header.value");
    std::map<int, std::vector<std::string>> expected;
    std::istringstream lines(decoded);
    std::string line;
    std::vector<std::vector<std::string>> rows;
    while (std::getline(lines, line)) {
        std::vector<std::string> cols;
        std::istringstream l(line);
        std::string col;
        while (std::getline(l, col, '\t')) cols.push_back(col);
        rows.push_back(cols);
    }
    ASSERT_EQ(3u, rows.size());  // two SYN_STREAMs in one frame, two SYN_REPLYs
    auto split = [](const std::string& s) {
        std::vector<std::string> out;
        std::istringstream in(s);
        std::string v;
        while (std::getline(in, v, ',')) out.push_back(v);
        return out;
    };
    std::vector<std::string> seen;
    for (const auto& row : rows) {
        const auto ids = split(row[0]), names = split(row[1]), values = split(row[2]);
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string id = ids.size() == 1 ? ids[0] : ids[i * ids.size() / names.size()];
            const int instance = id == "1" ? 1 : 2;
            expected[instance].push_back(names[i] + "=" + values[i]);
        }
    }
    std::map<int, std::vector<std::string>> got;
    for (const std::string& h : log.headers) {
        const int instance = std::stoi(h.substr(0, h.find(':')));
        const std::string rest = h.substr(h.find(':') + 1);
        if (rest == "finish") continue;
        got[instance].push_back(rest.substr(rest.find(':') + 1));
    }
    for (auto& [instance, list] : expected) std::sort(list.begin(), list.end());
    for (auto& [instance, list] : got) std::sort(list.begin(), list.end());
    EXPECT_EQ(expected, got);

    std::map<int, std::vector<std::string>> chunks;
    for (const auto& c : log.chunks) chunks[c.instance].push_back(c.bytes);
    EXPECT_EQ(0u, chunks.count(0));  // the flow's main instance saw no SPDY framing
    EXPECT_EQ((std::vector<std::string>{"first body\n"}), chunks[1]);
    EXPECT_EQ((std::vector<std::string>{std::string(1000, 'b'), std::string(3000, 'b')}), chunks[2]);
    EXPECT_EQ(1, flows[0].handler->spdyState());
}

TEST(FlowCapture, PlainHttpIsUnaffectedBySpdyDetection) {
    const std::string file = sourceFile("tests/dssl/captures/http.pcap");
    FlowReplayOptions plain, spdy;
    spdy.spdy = true;
    const auto a = replayFlows(file, plain);
    const auto b = replayFlows(file, spdy);
    ASSERT_EQ(plain.log->chunks.size(), spdy.log->chunks.size());
    for (std::size_t i = 0; i < plain.log->chunks.size(); ++i) {
        EXPECT_EQ(plain.log->chunks[i].bytes, spdy.log->chunks[i].bytes);
        EXPECT_EQ(plain.log->chunks[i].instance, spdy.log->chunks[i].instance);
    }
    for (const auto& flow : b) EXPECT_EQ(0, flow.handler->spdyState());
}
