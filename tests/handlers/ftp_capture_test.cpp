// FTP end to end: curl against vsftpd (tests/dpi/make_protocol_captures.sh: LIST over EPSV, RETR
// over PASV and active PORT, STOR, RETR of a missing file) through the session library, the
// layer-3 proxy, the IP plugin, the DPI plugin and the FTP handler: one "ftp.event" per turn whose
// command, argument, reply codes, data port and transfer duration are tshark's.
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

}  // namespace ftp_capture_test
