// The POP3 dissector on curl against dovecot (AUTH PLAIN, LIST, UIDL, RETR of a message with a CSV
// attachment, a failed login): commands and status lines equal tshark's, the retrieved message
// decodes to the attached file, whatever the pieces' sizes.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>
#include <dpi/ids/pop3.hpp>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace dpi_pop3_test {

using namespace dpi::ids::pop3;
using dpitest::Attr;
using dpitest::Conversation;
using dpitest::Engine;
using dpitest::Fed;

std::string capture(const char* name) { return std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/" + name; }

struct Flow {
    std::vector<Attr> attrs;
    std::vector<std::string> all(int id) const {
        std::vector<std::string> out;
        for (const Attr& a : attrs)
            if (a.id == id) out.push_back(a.value);
        return out;
    }
    std::string joined(int id) const {
        std::string out;
        for (const Attr& a : attrs)
            if (a.id == id) out += a.value;
        return out;
    }
    int count(int id) const {
        int n = 0;
        for (const Attr& a : attrs) n += a.id == id;
        return n;
    }
};

class Pop3DissectorTest : public ::testing::Test {
protected:
    void SetUp() override { e.registerAll("pop3"); }

    std::map<uint16_t, Flow> dissect(const std::string& file, size_t cut) {
        std::map<uint16_t, Flow> out;
        for (const Conversation& c : dpitest::replayInOrder(file)) {
            qmdpi_flow* f = e.flow(true, c.clientPort, c.serverPort);
            Flow& flow = out[c.clientPort];
            auto take = [&](const Fed& fed) {
                flow.attrs.insert(flow.attrs.end(), fed.attrs.begin(), fed.attrs.end());
            };
            for (const auto& piece : c.pieces) {
                const size_t step = cut ? cut : piece.data.size();
                for (size_t at = 0; at < piece.data.size(); at += step)
                    take(e.feed(f, piece.fromClient, std::string_view(piece.data).substr(at, step)));
            }
            take(e.destroy(f));
        }
        return out;
    }

    Engine e;
};

TEST_F(Pop3DissectorTest, CaptureEqualsTsharkInEveryCut) {
    const std::string file = capture("pop3_mail.pcap");
    // tshark: per client port the commands (the AUTH exchange's base64 line is no command, though
    // tshark shows it as one) and the status lines.
    std::map<uint16_t, std::vector<std::string>> commands, statuses, logins;
    for (const auto& row :
         dssltest::tsharkFrames(file, "pop",
                                {"tcp.srcport", "tcp.dstport", "pop.request.command", "pop.request.parameter",
                                 "pop.response.indicator", "pop.response.description"})) {
        const std::string& command = row[2];
        if (!command.empty()) {
            auto& list = commands[static_cast<uint16_t>(std::stoi(row[0]))];
            if (list.empty() || list.back() != "AUTH" || !row[3].empty() || command.size() < 8)
                list.push_back(command);
        }
        if (!row[4].empty())
            statuses[static_cast<uint16_t>(std::stoi(row[1]))].push_back(
                row[4] + (row[5].empty() ? "" : " " + row[5]));
    }
    ASSERT_EQ(commands.size(), 4u);
    std::ifstream in(capture("smtp_attachment.csv"), std::ios::binary);
    std::ostringstream csv;
    csv << in.rdbuf();
    // Pieces of 3 bytes at the least: byte by byte the greeting would outlast the classification budget.
    for (size_t cut : {size_t{0}, size_t{3}, size_t{64}}) {
        SCOPED_TRACE(cut);
        auto flows = dissect(file, cut);
        ASSERT_EQ(flows.size(), 4u);
        int retrieved = 0, failed = 0;
        for (auto& [port, flow] : flows) {
            SCOPED_TRACE(port);
            EXPECT_EQ(flow.all(kMethod), commands[port]);
            std::vector<std::string> lines = flow.all(kGreetingMessage);
            for (const auto& s : flow.all(kServerResponse)) lines.push_back(s);
            // tshark leaves out the empty continuation "+ " of AUTH; the dissector reports it as sent.
            std::vector<std::string> seen;
            for (const auto& l : lines)
                if (l != "+ " && l != "+") seen.push_back(l);
            EXPECT_EQ(seen, statuses[port]);
            EXPECT_EQ(flow.all(kLogin), std::vector<std::string>{"alice"});
            EXPECT_EQ(flow.all(kPassword).size(), 1u);
            if (flow.count(kAttachFilename)) {
                ++retrieved;
                EXPECT_EQ(flow.joined(kAttachContentDecoded), csv.str());
                EXPECT_EQ(flow.all(kAttachFilename), std::vector<std::string>{"figures.csv"});
                EXPECT_EQ(flow.all(kSubject), std::vector<std::string>{"caf\xc3\xa9 figures"});
                EXPECT_EQ(flow.all(kMessageId), std::vector<std::string>{"<pop3.1@example.test>"});
            }
            failed += flow.all(kPassword) == std::vector<std::string>{"wrong"};
        }
        EXPECT_EQ(retrieved, 1);
        EXPECT_EQ(failed, 1);
    }
}

// After an STLS the server accepted the bytes are TLS and not read as commands; after a refused one
// the session goes on in the clear.
TEST_F(Pop3DissectorTest, StlsAcceptedStopsReadingRefusedGoesOn) {
    const std::string tlsBytes("\x16\x03\x01\x00\x05USER x\r\n", 13);
    for (const char* answer : {"+OK Begin TLS\r\n", "-ERR not now\r\n"}) {
        SCOPED_TRACE(answer);
        qmdpi_flow* f = e.flow(true, 41000, 110);
        Flow flow;
        auto take = [&](const Fed& fed) {
            flow.attrs.insert(flow.attrs.end(), fed.attrs.begin(), fed.attrs.end());
        };
        take(e.feed(f, false, "+OK ready\r\n"));
        take(e.feed(f, true, "STLS\r\n"));
        take(e.feed(f, false, answer));
        take(e.feed(f, true, answer[0] == '+' ? tlsBytes : "USER alice\r\n"));
        take(e.destroy(f));
        const std::vector<std::string> plain{"STLS", "USER"}, upgraded{"STLS"};
        EXPECT_EQ(flow.all(kMethod), answer[0] == '+' ? upgraded : plain);
    }
}

}  // namespace dpi_pop3_test
