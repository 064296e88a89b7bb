// SMB end to end: smbclient (SMB3, NTLMSSP as guest) against Samba
// (tests/dpi/make_protocol_captures.sh) through the session library, the layer-3
// proxy, the IP plugin and the DPI plugin gives one "smb.event" per request and its
// response whose command, share path, file name and status equal tshark's.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/QosmosProtocol.hpp>
#include <qosmos/SMBProtocolHandler.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace smb_capture_test {

using namespace l3test;

const std::string kCapture = sourceFile("tests/dpi/captures/smb_samba.pcap");

const char* const kCommands[] = {
    "NEGOTIATE",       "SESSION_SETUP", "LOGOFF",     "TREE_CONNECT", "TREE_DISCONNECT", "CREATE", "CLOSE",
    "FLUSH",           "READ",          "WRITE",      "LOCK",         "IOCTL",           "CANCEL", "ECHO",
    "QUERY_DIRECTORY", "CHANGE_NOTIFY", "QUERY_INFO", "SET_INFO",     "OPLOCK_BREAK"};

std::string joined(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values) out += (out.empty() ? "" : ",") + v;
    return out;
}

TEST(SmbCaptureTest, OneEventPerRequestAndResponseWithTsharksFields) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    auto proxy = makeProxy({"smb.event"});
    // As at the agent's start, when the engine starts after the streams are configured: the
    // engine-start pass registers the message id (an extra attribute) with the term map. An
    // earlier test of this process may have started the engine already.
    qosmos::handlers::SMBProtocolHandler::m_hooks_registered = false;
    proxy->setProcessorCount(2);
    const auto events = ofType(replay(kCapture, proxy).events, "smb.event");
    // tshark's requests and responses, one line per pair: the command of both, the status of the
    // response, the request's share path and file name. The negotiate (message id 0) pairs
    // nothing: its request and response are lines of their own.
    std::vector<std::string> expected;
    std::map<std::string, std::string> open;  // stream/message id -> the request's part
    for (const auto& r : tsharkFields(kCapture, "smb2",
                                      {"tcp.stream", "smb2.msg_id", "smb2.cmd", "smb2.flags.response",
                                       "smb2.nt_status", "smb2.tree", "smb2.filename"})) {
        const int cmd = std::stoi(r[2]);
        const bool response = r[3] == "1" || r[3] == "True";
        const std::string name = kCommands[cmd];
        if (!response) {
            const std::string part = name + "|" + (cmd == 3 ? r[5] : "") + "|" + (cmd == 5 ? r[6] : "");
            if (r[1] == "0")
                expected.push_back(name + "||" + part.substr(name.size() + 1));
            else
                open[r[0] + "/" + r[1]] = part;
            continue;
        }
        const std::string key = r[0] + "/" + r[1];
        if (r[1] == "0" || !open.count(key)) {
            expected.push_back(name + "|" + std::to_string(std::stoul(r[4], nullptr, 16)) + "||");
            continue;
        }
        const std::string part = open[key];
        open.erase(key);
        const auto bar = part.find('|');
        expected.push_back(part.substr(0, bar) + "," + name + "|" +
                           std::to_string(std::stoul(r[4], nullptr, 16)) + part.substr(bar));
    }
    ASSERT_TRUE(open.empty());
    std::vector<std::string> seen;
    for (const auto& e : events) {
        std::string status;
        for (unsigned s : u32s(*e, "smb.nt-status"))
            status += (status.empty() ? "" : ",") + std::to_string(s);
        seen.push_back(joined(texts(*e, "smb.command")) + "|" + status + "|" + joined(texts(*e, "smb.path")) +
                       "|" + joined(texts(*e, "smb.filename")));
    }
    std::sort(expected.begin(), expected.end());
    std::sort(seen.begin(), seen.end());
    ASSERT_GT(expected.size(), 50u);
    EXPECT_EQ(expected, seen);
}

}  // namespace smb_capture_test
