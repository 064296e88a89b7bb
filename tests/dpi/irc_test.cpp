// The IRC dissector: on two python3-irc clients talking through ngIRCd every message's command,
// sender, channels and text equal tshark's, whatever the pieces' sizes; crafted lines for the
// parameter forms, overlong lines, gaps and the flow's end.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/irc_tshark.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>
#include <dpi/ids/irc.hpp>
#include <dpi/protocol.hpp>

#include <map>

namespace dpi_irc_test {

using dpitest::Attr;
using dpitest::Conversation;
using dpitest::Engine;
using dpitest::Fed;
namespace ids = dpi::ids::irc;

const std::string kCapture = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/irc_chat.pcap";

// One message as "command|sender|channels|text", keyed by client port and direction.
using Messages = std::map<std::pair<uint16_t, bool>, std::vector<std::string>>;

Messages tsharkMessages() {
    Messages m;
    for (const auto& msg : irctest::tsharkMessages(kCapture))
        m[{msg.clientPort, msg.fromClient}].push_back(msg.str());
    return m;
}

class IrcDissectorTest : public ::testing::Test {
protected:
    void SetUp() override { e.registerAll("irc"); }

    // The messages of a capture fed in pieces of at most `cut` bytes (0: as delivered).
    Messages dissect(const std::string& file, size_t cut, int& ends) {
        Messages m;
        for (const Conversation& c : dpitest::replayInOrder(file)) {
            qmdpi_flow* f = e.flow(true, c.clientPort, c.serverPort);
            std::string cur[4];  // command, sender, channels, text
            auto take = [&](const Fed& fed, bool fromClient) {
                for (const Attr& a : fed.attrs) {
                    if (a.id == ids::kEvent525) cur[0] = a.value;
                    if (a.id == ids::kSender || a.id == ids::kServer) cur[1] = a.value;
                    if (a.id == ids::kChannel || a.id == ids::kChannelName) cur[2] += a.value + ",";
                    if (a.id == ids::kMessage) cur[3] = a.value;
                    if (a.id == QMDPI_ATTR_END_OF_MESSAGE) {
                        ++ends;
                        m[{c.clientPort, fromClient}].push_back(cur[0] + "|" + cur[1] + "|" + cur[2] + "|" +
                                                                cur[3]);
                        for (auto& s : cur) s.clear();
                    }
                }
            };
            for (const auto& piece : c.pieces) {
                const size_t step = cut ? cut : piece.data.size();
                for (size_t at = 0; at < piece.data.size(); at += step)
                    take(e.feed(f, piece.fromClient, std::string_view(piece.data).substr(at, step)),
                         piece.fromClient);
            }
            take(e.destroy(f), true);
        }
        return m;
    }

    // The attributes of crafted client lines after a registration, as "id=value" per message.
    std::vector<std::string> lines(const std::string& bytes, bool fromClient = true) {
        qmdpi_flow* f = e.flow(true, 40000, 6667);
        e.feed(f, true, "NICK a\r\n");
        std::vector<std::string> out;
        std::string cur;
        for (const Fed& fed : {e.feed(f, fromClient, bytes), e.destroy(f)})
            for (const Attr& a : fed.attrs) {
                if (a.id == QMDPI_ATTR_END_OF_MESSAGE) {
                    out.push_back(cur);
                    cur.clear();
                } else {
                    cur += (cur.empty() ? "" : " ") + std::to_string(a.id) + "=" + a.value;
                }
            }
        return out;
    }

    dpi::ProtocolCounters counters() const { return dpi::protocolCounters(e.engine, ids::kProtocol); }

    Engine e;
};

TEST_F(IrcDissectorTest, MessagesAgreeWithTshark) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    const Messages expected = tsharkMessages();
    size_t total = 0;
    for (const auto& [key, v] : expected) total += v.size();
    ASSERT_GT(total, 60u);
    for (size_t cut : {size_t{0}, size_t{1}, size_t{7}}) {
        int ends = 0;
        EXPECT_EQ(expected, dissect(kCapture, cut, ends)) << "in pieces of " << cut;
        EXPECT_EQ(static_cast<size_t>(ends), total);
    }
    EXPECT_EQ(counters().errors, 0u);
}

TEST_F(IrcDissectorTest, ParametersByCommand) {
    using namespace ids;
    auto id = [](int a) { return std::to_string(a) + "="; };
    struct Case {
        const char* line;
        std::string attrs;
    } cases[] = {
        {"USER bob 0 irc.example.test :Bob B\r\n",
         id(kEvent525) + "USER " + id(kLogin) + "bob " + id(kLoginServer) + "irc.example.test"},
        {"join #a,#b key\r\n", id(kEvent525) + "JOIN " + id(kChannel) + "#a " + id(kChannel) + "#b"},
        {"@time=2026-01-01T00:00:00Z :bob!b@h PRIVMSG #a,carol :hi there\r\n",
         id(kSender) + "bob " + id(kEvent525) + "PRIVMSG " + id(kChannel) + "#a " + id(kReceiver) + "carol " +
             id(kMessage) + "hi there"},
        {"PRIVMSG carol ::-) colon kept\n",
         id(kEvent525) + "PRIVMSG " + id(kReceiver) + "carol " + id(kMessage) + ":-) colon kept"},
        {":irc.example.test 332 bob #a :the topic\r\n",
         id(kServer) + "irc.example.test " + id(kEvent525) + "332 " + id(kReceiver) + "bob " +
             id(kChannelName) + "#a " + id(kMessage) + "the topic"},
        {"MODE #a +o carol\r\n",
         id(kEvent525) + "MODE " + id(kChannel) + "#a " + id(kModeStatus) + "+o carol"},
        {"KICK #a carol :enough\r\n",
         id(kEvent525) + "KICK " + id(kChannel) + "#a " + id(kReceiver) + "carol " + id(kMessage) + "enough"},
        {"WHOIS irc.example.test carol\r\n", id(kEvent525) + "WHOIS " + id(kNickName) + "carol"},
        {"PING :irc.example.test\r\n", id(kEvent525) + "PING"},
        {"TOPIC #a\r\n", id(kEvent525) + "TOPIC " + id(kChannel) + "#a"},
    };
    for (const auto& c : cases) EXPECT_EQ(lines(c.line), std::vector<std::string>{c.attrs}) << c.line;
}

TEST_F(IrcDissectorTest, BadLinesAreCountedAndTheNextOnesRead) {
    const std::string longLine = "PRIVMSG #a :" + std::string(9000, 'x') + "\r\n";
    EXPECT_EQ(lines("\r\n" + longLine + "QUIT :bye\r\n:only.prefix\r\n"),
              std::vector<std::string>{"525=QUIT 552=bye"});
    EXPECT_EQ(counters().errors, 2u);  // the long line, the line without a command
    // A line the flow's end cuts is counted, not reported.
    EXPECT_EQ(lines("QUIT :by"), std::vector<std::string>{});
    EXPECT_EQ(counters().errors, 3u);
}

TEST_F(IrcDissectorTest, AfterAGapTheDirectionGoesOnAtTheNextLine) {
    qmdpi_flow* f = e.flow(true, 40000, 6667);
    e.feed(f, true, "NICK a\r\nPRIVMSG #a :hal");
    e.gap(f, true, 100);
    Fed after = e.feed(f, true, "f a line\r\nPART #a\r\n");
    EXPECT_EQ(after.ids(), (std::vector<int>{525, 639, QMDPI_ATTR_END_OF_MESSAGE}));
    // The other direction is untouched.
    EXPECT_EQ(e.feed(f, false, ":s.test 001 a :hi\r\n").ids().size(), 5u);
    e.destroy(f);
    EXPECT_EQ(counters().giveUps, 0u);
}

}  // namespace dpi_irc_test
