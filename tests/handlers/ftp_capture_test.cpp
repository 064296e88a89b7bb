// FTP end to end: curl against vsftpd (tests/dpi/make_protocol_captures.sh: LIST over EPSV, RETR
// over PASV and active PORT, STOR, RETR of a missing file) through the session library, the
// layer-3 proxy, the IP plugin, the DPI plugin and the FTP handler: one "ftp.event" per turn whose
// command, argument, reply codes, data port and transfer duration are tshark's; one per data
// connection with its transfer's command, file, size and duration as tshark's FTP data has them.
#include "qosmos/support/l3_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace ftp_capture_test {

using namespace l3test;

const std::string kCapture = sourceFile("tests/dpi/captures/ftp_transfers.pcap");

long long micros(const std::string& epoch) {
    size_t dot = epoch.find('.');
    return std::stoll(epoch.substr(0, dot)) * 1000000 +
           std::stoll((epoch.substr(dot + 1) + "000000").substr(0, 6));
}

template <class T>
std::string joined(const std::vector<T>& values) {
    std::ostringstream out;
    for (size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << values[i];
    return out.str();
}

struct Turn {
    std::string port, method, arg;
    std::vector<unsigned> codes, ports;
    std::vector<long long> durations;
    std::string str() const {
        return port + "|" + method + "|" + arg + "|" + joined(codes) + "|" + joined(ports) + "|" +
               joined(durations);
    }
};

TEST(FtpCaptureTest, OneEventPerTurnWithTsharksFields) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    // tshark's turns: a request opens one (the greeting has its own), replies join it; every line
    // of a multi-line reply names its code, the event names it once.
    std::map<std::string, Turn> open;  // by client port
    std::map<std::string, long long> transferStart;
    std::vector<std::string> expected;
    for (const auto& f : tsharkFields(
             kCapture, "ftp",
             {"tcp.srcport", "tcp.dstport", "frame.time_epoch", "ftp.request.command", "ftp.request.arg",
              "ftp.response.code", "ftp.passive.port", "ftp.epsv.port", "ftp.active.port"})) {
        const bool fromClient = f[1] == "21";
        const std::string client = fromClient ? f[0] : f[1];
        Turn& t = open[client];
        if (fromClient && !f[3].empty()) {
            if (!t.codes.empty() || !t.method.empty()) expected.push_back(t.str());
            t = Turn{client, f[3], f[4], {}, {}, {}};
            if (!f[8].empty()) t.ports.push_back(static_cast<unsigned>(std::stoul(f[8])));
            continue;
        }
        t.port = client;
        std::stringstream codes(f[5]);
        for (std::string code; std::getline(codes, code, ',');) {
            unsigned c = static_cast<unsigned>(std::stoul(code));
            if (t.codes.empty() || t.codes.back() != c) t.codes.push_back(c);
            if (c == 150) transferStart[client] = micros(f[2]);
            if (c == 226 && transferStart.count(client))
                t.durations.push_back(micros(f[2]) - transferStart[client]), transferStart.erase(client);
        }
        for (int i : {6, 7})
            if (!f[i].empty()) t.ports.push_back(static_cast<unsigned>(std::stoul(f[i])));
    }
    for (const auto& [client, t] : open) expected.push_back(t.str());

    auto proxy = makeProxy({"ftp.event"});
    proxy->setProcessorCount(2);
    std::vector<std::string> got;
    for (const auto& e : ofType(replay(kCapture, proxy).events, "ftp.event")) {
        if (text(*e, "flow.s-port") != "21") continue;  // a data connection's
        Turn t;
        t.port = text(*e, "flow.c-port");
        t.method = joined(texts(*e, "ftp.method"));
        t.arg = joined(texts(*e, "ftp.method-parameter"));
        t.codes = u32s(*e, "ftp.reply-code");
        t.ports = u32s(*e, "ftp.data-port");
        for (unsigned d : u32s(*e, "ftp.transfer-duration")) t.durations.push_back(d);
        got.push_back(t.str());
        // Credentials only for streams that ask for them.
        EXPECT_TRUE(texts(*e, "ftp.password").empty());
    }
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(expected, got);
    EXPECT_EQ(5, std::count_if(got.begin(), got.end(),
                               [](const std::string& s) { return s.find("|QUIT|") != std::string::npos; }));
}

TEST(FtpCaptureTest, DataConnectionsCarryTheirTransfer) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    // Per data connection (its server port): bytes, first and last byte's time.
    struct Data {
        unsigned long long bytes = 0;
        long long first = -1, last = 0;
    };
    std::map<std::string, std::string> servers;  // by TCP stream: the port its SYN went to
    for (const auto& f :
         tsharkFields(kCapture, "tcp.flags.syn == 1 && tcp.flags.ack == 0", {"tcp.stream", "tcp.dstport"}))
        servers[f[0]] = f[1];
    std::map<std::string, Data> data;
    for (const auto& f : tsharkFields(kCapture, "ftp-data", {"tcp.stream", "frame.time_epoch", "tcp.len"})) {
        Data& d = data[servers.at(f[0])];
        d.bytes += std::stoull(f[2]);
        const long long t = micros(f[1]);
        if (d.first < 0) d.first = t;
        d.last = t;
    }
    ASSERT_EQ(data.size(), 4u);
    std::vector<std::string> expected;
    for (const auto& f : tsharkFields(kCapture, "ftp.request.command matches \"^(LIST|RETR|STOR)$\"",
                                      {"tcp.srcport", "ftp.request.command", "ftp.request.arg"}))
        expected.push_back(f[1] + "|" + f[2] + "|127.0.0.1:" + f[0] + "-127.0.0.1:21");
    expected.pop_back();  // the missing file's: its data connection carries nothing
    std::sort(expected.begin(), expected.end());

    auto proxy = makeProxy({"ftp.event"});
    proxy->setProcessorCount(2);
    std::vector<std::string> got;
    for (const auto& e : ofType(replay(kCapture, proxy).events, "ftp.event")) {
        const std::string server = text(*e, "flow.s-port");
        if (server == "21") continue;
        got.push_back(joined(texts(*e, "ftp.method")) + "|" + joined(texts(*e, "ftp.filename")) + "|" +
                      joined(texts(*e, "ftp.inherent-parent")));
        ASSERT_TRUE(data.count(server)) << server;
        const Data& d = data[server];
        EXPECT_EQ(texts(*e, "ftp.filesize"), std::vector<std::string>{std::to_string(d.bytes)});
        EXPECT_EQ(u32s(*e, "ftp.transfer-duration"),
                  std::vector<unsigned>{static_cast<unsigned>(d.last - d.first)});
        const std::string method = joined(texts(*e, "ftp.method"));
        EXPECT_EQ(joined(texts(*e, "ftp.loadway")), method == "RETR"   ? "download"
                                                    : method == "STOR" ? "upload"
                                                                       : "");
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
}

}  // namespace ftp_capture_test
