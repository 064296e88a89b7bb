// The FTP dissector: curl against vsftpd (tests/dpi/make_protocol_captures.sh) against tshark,
// whole and cut at every byte, then crafted lines for multi-line replies, ports and bounds.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>
#include <dpi/ids/ftp.hpp>
#include <dpi/protocol.hpp>

#include <cstring>
#include <map>

using dpitest::Engine;
using dpitest::Fed;

namespace dpi_ftp_test {

namespace ids = dpi::ids::ftp;

// The commands ("C verb arg", then "P port" for PORT) and the replies ("R code", then "P port" for
// 227 and 229) of a result.
struct Turns {
    std::vector<std::string> commands, replies;
    bool operator==(const Turns&) const = default;
};

void describe(const Fed& fed, Turns& out) {
    std::vector<std::string>* last = nullptr;
    for (const auto& a : fed.attrs) {
        if (a.protocol != ids::kProtocol) continue;
        if (a.id == ids::kMethod) out.commands.push_back("C " + a.value), last = &out.commands;
        if (a.id == ids::kMethodParameter) out.commands.back() += " " + a.value;
        if (a.id == ids::kReplyCode)
            out.replies.push_back("R " + std::to_string(a.u32())), last = &out.replies;
        if (a.id == ids::kDataPort && last) last->push_back("P " + std::to_string(a.u32() & 0xffff));
    }
}

class FtpTest : public ::testing::Test {
protected:
    FtpTest() { e.registerAll("ftp"); }
    dpi::ProtocolCounters counters() { return dpi::protocolCounters(e.engine, ids::kProtocol); }
    Engine e;
};

TEST_F(FtpTest, CurlAgainstVsftpdAgreesWithTsharkWholeAndCutAtEveryByte) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    const std::string file = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/ftp_transfers.pcap";
    // tshark names a code on every line of a multi-line reply: one per reply is ours.
    Turns expected;
    std::string lastCode;  // of the frame before, when it was a reply
    for (const auto& r :
         dssltest::tsharkFrames(file, "ftp",
                                {"ftp.request.command", "ftp.request.arg", "ftp.response.code",
                                 "ftp.passive.port", "ftp.epsv.port", "ftp.active.port"})) {
        auto& c = expected.commands;
        auto& rs = expected.replies;
        if (!r[0].empty()) c.push_back("C " + r[0] + (r[1].empty() ? "" : " " + r[1])), lastCode.clear();
        if (!r[5].empty()) c.push_back("P " + r[5]);
        if (!r[2].empty() && r[2] != lastCode) rs.push_back("R " + r[2]);
        lastCode = r[2];
        for (int i : {3, 4})
            if (!r[i].empty()) rs.push_back("P " + r[i]);
    }
    ASSERT_EQ(expected.replies.front(), "R 220");

    for (bool everyByte : {false, true}) {
        SCOPED_TRACE(everyByte ? "cut at every byte" : "whole");
        Turns got;
        for (const auto& c : dpitest::replayInOrder(file)) {
            if (c.serverPort != 21) continue;
            qmdpi_flow* flow = e.flow(true, c.clientPort, c.serverPort);
            bool classified = false;
            for (const auto& piece : c.pieces) {
                // Cut once classified: the probes see whole lines.
                size_t step = everyByte && classified ? 1 : piece.data.size();
                for (size_t at = 0; at < piece.data.size(); at += step) {
                    Fed fed = e.feed(flow, piece.fromClient, std::string_view(piece.data).substr(at, step));
                    ASSERT_GE(fed.status, 0);
                    if (!fed.path.empty()) EXPECT_EQ(fed.protocol(), ids::kProtocol);
                    classified = classified || !fed.path.empty();
                    describe(fed, got);
                }
            }
            describe(e.destroy(flow), got);
        }
        EXPECT_EQ(got.commands, expected.commands);
        EXPECT_EQ(got.replies, expected.replies);
    }
    EXPECT_EQ(counters().errors, 0u);
    EXPECT_EQ(counters().giveUps, 0u);
}

// Every attribute of one crafted exchange, as "id=value" (numbers in decimal).
std::vector<std::string> attributes(Engine& e, const std::vector<std::pair<bool, std::string>>& pieces) {
    qmdpi_flow* flow = e.flow(true, 40000, 21);
    std::vector<std::string> out;
    long t = 0;
    for (const auto& [fromClient, data] : pieces) {
        Fed fed = e.feed(flow, fromClient, data, {100, t += 1000});
        for (const auto& a : fed.attrs) {
            if (a.protocol != ids::kProtocol) continue;
            std::string v = a.value;
            if (a.id == ids::kReplyCode || a.id == ids::kDataPort) v = std::to_string(a.u32());
            if (a.id == ids::kOffset || a.id == ids::kFilesize) {
                uint64_t n = 0;
                std::memcpy(&n, a.value.data(), sizeof n);
                v = std::to_string(n);
            }
            if (a.id == ids::kTransferDuration) {
                int64_t span[2];
                std::memcpy(span, a.value.data(), sizeof span);
                v = std::to_string(span[0] * 1000000 + span[1]);
            }
            out.push_back(a.id == QMDPI_ATTR_END_OF_MESSAGE ? "end" : std::to_string(a.id) + "=" + v);
        }
    }
    e.destroy(flow);
    return out;
}

TEST_F(FtpTest, CraftedExchanges) {
    const std::string greet = "220 FTP ready\r\n";
    struct Case {
        const char* name;
        std::vector<std::pair<bool, std::string>> pieces;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"multi-line reply with a text line that starts with digits",
         {{false, "220-FTP here\r\n123 not a code\r\n220-still\r\n220 ready\r\n"}},
         {"6=FTP here", "631=FTP here", "6=123 not a code", "631=123 not a code", "6=still", "631=still",
          "6=ready", "631=ready", "5=220", "end"}},
        {"passive and extended ports, in replies and commands",
         {{false, greet},
          {true, "PASV\r\n"},
          {false, "227 Entering Passive Mode (10,0,0,1,4,1).\r\n"},
          {true, "EPSV\r\n"},
          {false, "229 Entering Extended Passive Mode (|||6446|)\r\n"},
          {true, "EPRT |2|::1|6447|\r\nPORT 10,0,0,2,0,21\r\n"}},
         {"6=FTP ready",
          "631=FTP ready",
          "5=220",
          "end",
          "555=PASV",
          "end",
          "6=Entering Passive Mode (10,0,0,1,4,1).",
          "5=227",
          "1=1025",
          "end",
          "555=EPSV",
          "end",
          "6=Entering Extended Passive Mode (|||6446|)",
          "5=229",
          "1=6446",
          "end",
          "555=EPRT",
          "10=|2|::1|6447|",
          "1=6447",
          "end",
          "555=PORT",
          "10=10,0,0,2,0,21",
          "1=21",
          "end"}},
        {"login, size, resumed download and its duration",
         {{false, greet},
          {true, "USER anna\r\nPASS secret\r\n"},
          {true, "SIZE a.bin\r\n"},
          {false, "213 4096\r\n"},
          {true, "REST 100\r\nTYPE I\r\nRETR a.bin\r\n"},
          {false, "150 Opening\r\n"},
          {false, "226 Done\r\n"}},
         {"6=FTP ready", "631=FTP ready", "5=220",     "end",        "555=USER",  "10=anna",  "550=anna",
          "end",         "555=PASS",      "10=secret", "578=secret", "end",       "555=SIZE", "10=a.bin",
          "end",         "6=4096",        "5=213",     "542=4096",   "end",       "555=REST", "10=100",
          "3=100",       "end",           "555=TYPE",  "10=I",       "531=I",     "end",      "555=RETR",
          "10=a.bin",    "2=download",    "541=a.bin", "end",        "6=Opening", "5=150",    "end",
          "6=Done",      "5=226",         "7=1000",    "end"}},
        {"lines that are no command or reply are skipped",
         {{false, greet}, {true, "NOT-A-VERB x\r\n\r\n"}, {false, "hello\r\n"}},
         {"6=FTP ready", "631=FTP ready", "5=220", "end"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(attributes(e, c.pieces), c.expected);
    }
    EXPECT_EQ(counters().errors, 3u);  // the bad verb, the empty line, the reply without a code
}

// A line longer than the bound is skipped and counted; after a hole the rest of the cut line is
// skipped, the next whole line is read, and a multi-line reply the hole cut is forgotten.
TEST_F(FtpTest, LongLinesGapsAndTheFlowsEnd) {
    qmdpi_flow* flow = e.flow(true, 40000, 21);
    e.feed(flow, false, "220 FTP ready\r\n");
    Turns got;
    describe(e.feed(flow, true, "STOR " + std::string(3000, 'x') + "\r\nNOOP\r\n"), got);
    EXPECT_EQ(got.commands, std::vector<std::string>{"C NOOP"});
    EXPECT_EQ(counters().errors, 1u);
    e.feed(flow, false, "211-Status\r\n");
    e.gap(flow, false, 50);
    got = {};
    describe(e.feed(flow, false, "cut text\r\n200 OK\r\n"), got);
    EXPECT_EQ(got.replies, std::vector<std::string>{"R 200"});
    e.feed(flow, true, "QUI");
    e.destroy(flow);
    EXPECT_EQ(counters().errors, 2u);
    EXPECT_EQ(counters().giveUps, 0u);
}

}  // namespace dpi_ftp_test

namespace dpi_ftp_test {

// What a data connection reports at its end: "method arg", its size, whether it has a duration.
std::string transfer(const Fed& fed) {
    std::string method, name, size, loadway, parent;
    bool duration = false;
    for (const auto& a : fed.attrs) {
        if (a.id == ids::kMethod) method = a.value;
        if (a.id == ids::kFilename) name = " " + a.value;
        if (a.id == ids::kLoadway) loadway = " " + a.value;
        if (a.id == ids::kTransferDuration) duration = true;
        if (a.id == ids::kInherentParent) parent = " " + a.value;
        if (a.id == ids::kFilesize) {
            uint64_t n = 0;
            std::memcpy(&n, a.value.data(), sizeof n);
            size = " " + std::to_string(n);
        }
    }
    return method + name + loadway + parent + size + (duration ? " timed" : "");
}

qmdpi_flow* flowBetween(Engine& e, const uint8_t* client, uint16_t clientPort, const uint8_t* server,
                        uint16_t serverPort) {
    return qmdpi_flow_create(e.worker, QMDPI_PROTO_IP, QMDPI_PROTO_TCP, client, clientPort, server,
                             serverPort);
}

const uint8_t kLoopback[4] = {127, 0, 0, 1};

// Each data connection of curl against vsftpd (LIST over EPSV, RETR over PASV and over PORT with
// data from port 20, STOR over EPSV) is this protocol's, with the transfer command and file of its
// control connection and as many bytes as tshark's FTP data; the data connection of the missing
// file carries no byte, so nothing classifies it (tshark neither).
TEST_F(FtpTest, DataConnectionsCarryTheirControlConnectionsTransfer) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    const std::string file = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/ftp_transfers.pcap";
    std::map<std::string, uint64_t> bytes;  // per "client port>server port" of the data connections
    for (const auto& r : dssltest::tsharkFrames(file, "ftp-data", {"tcp.srcport", "tcp.dstport", "tcp.len"}))
        bytes[r[0] + ">" + r[1]] += std::stoull(r[2]);
    std::vector<std::string> commands;
    for (const auto& r : dssltest::tsharkFrames(file, "ftp.request.command matches \"^(LIST|RETR|STOR)$\"",
                                                {"ftp.request.command", "ftp.request.arg"}))
        commands.push_back(r[0] + (r[1].empty() ? "" : " " + r[1]));
    ASSERT_EQ(commands.size(), 5u);  // the last: the missing file's
    std::vector<std::string> expected, got, controls;
    const char* loadway[] = {"", " download", " download", " upload"};
    size_t n = 0;
    for (const auto& c : dpitest::replayInOrder(file)) {
        qmdpi_flow* flow = flowBetween(e, kLoopback, c.clientPort, kLoopback, c.serverPort);
        Fed last;
        for (const auto& piece : c.pieces) {
            Fed fed = e.feed(flow, piece.fromClient, piece.data, {100, 1000});
            if (c.serverPort != 21 && !fed.path.empty()) EXPECT_EQ(fed.protocol(), ids::kProtocol);
        }
        last = e.destroy(flow);
        if (c.serverPort == 21) {
            controls.push_back(" 127.0.0.1:" + std::to_string(c.clientPort) + "-127.0.0.1:21");
            continue;
        }
        const std::string key = std::to_string(c.clientPort) + ">" + std::to_string(c.serverPort);
        const std::string reverse = std::to_string(c.serverPort) + ">" + std::to_string(c.clientPort);
        if (n == 4) {  // the missing file's
            EXPECT_EQ(transfer(last), "");
            ++n;
            continue;
        }
        ASSERT_LT(n, 4u);
        const std::string& command = commands[n];
        expected.push_back(command + loadway[n] + controls.at(n) + " " +
                           std::to_string(bytes[key] + bytes[reverse]) + " timed");
        got.push_back(transfer(last));
        ++n;
    }
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(got, expected);
}

// The announced port on another address, or after the control connection's next announcement,
// is nobody's; the right one is adopted once, with the command sent after it, and times its bytes.
TEST_F(FtpTest, AnnouncedDataConnections) {
    const uint8_t client[4] = {10, 0, 0, 1}, server[4] = {10, 0, 0, 2}, other[4] = {10, 0, 0, 3};
    qmdpi_flow* control = flowBetween(e, client, 40000, server, 21);
    e.feed(control, false, "220 FTP ready\r\n", {100, 0});
    e.feed(control, true, "EPSV\r\n", {100, 1});
    e.feed(control, false, "229 Entering Extended Passive Mode (|||30001|)\r\n", {100, 2});

    qmdpi_flow* stranger = flowBetween(e, client, 40001, other, 30001);
    EXPECT_NE(e.feed(stranger, true, "hello", {100, 3}).protocol(), ids::kProtocol);
    e.destroy(stranger);

    qmdpi_flow* data = flowBetween(e, client, 40002, server, 30001);
    EXPECT_EQ(e.feed(data, false, "0123456789", {100, 10}).protocol(), ids::kProtocol);
    e.feed(control, true, "RETR dir/a b.txt\r\n", {100, 11});
    e.feed(data, false, "abcde", {101, 20});
    EXPECT_EQ(transfer(e.destroy(data)), "RETR dir/a b.txt download 10.0.0.1:40000-10.0.0.2:21 15 timed");

    // Taken once: a second flow to the port is not adopted.
    qmdpi_flow* again = flowBetween(e, client, 40003, server, 30001);
    EXPECT_NE(e.feed(again, false, "more", {101, 30}).protocol(), ids::kProtocol);
    e.destroy(again);
    e.destroy(control);
}

}  // namespace dpi_ftp_test
