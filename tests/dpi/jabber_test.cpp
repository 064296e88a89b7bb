// The XMPP dissector: on two python3-slixmpp clients through Prosody without TLS every
// message, presence and IQ stanza's type, sender, receiver and body equal tshark's, whatever the
// pieces' sizes; crafted streams for SASL, entities, bounds and gaps.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>
#include <dpi/ids/jabber.hpp>
#include <dpi/protocol.hpp>

#include <map>
#include <set>

namespace dpi_jabber_test {

using dpitest::Attr;
using dpitest::Conversation;
using dpitest::Engine;
using dpitest::Fed;
namespace ids = dpi::ids::jabber;

const std::string kCapture = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/xmpp_prosody.pcap";

std::string unescape(std::string s) {
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
            s.replace(at, from.size(), to);
    return s;
}

class JabberDissectorTest : public ::testing::Test {
protected:
    void SetUp() override { e.registerAll("jabber"); }

    // Per client port and direction, "type|from|to|body" per message, presence or IQ stanza.
    std::map<std::pair<uint16_t, bool>, std::vector<std::string>> dissect(size_t cut) {
        std::map<std::pair<uint16_t, bool>, std::vector<std::string>> out;
        for (const Conversation& c : dpitest::replayInOrder(kCapture)) {
            qmdpi_flow* f = e.flow(true, c.clientPort, c.serverPort);
            std::map<int, std::string> cur;
            auto take = [&](const Fed& fed, bool fromClient) {
                for (const Attr& a : fed.attrs) {
                    if (a.id != QMDPI_ATTR_END_OF_MESSAGE) {
                        cur[a.id] = a.value;
                        continue;
                    }
                    const std::string name = cur[ids::kEvent614];
                    if (name == "message" || name == "presence" || name == "iq")
                        out[{c.clientPort, fromClient}].push_back(
                            cur[ids::kEvent538] + "|" + cur[ids::kSender] + "|" + cur[ids::kReceiver] + "|" +
                            cur[ids::kMessage]);
                    cur.clear();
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
        return out;
    }

    // The attributes of crafted client bytes after a stream opening, as "id=value" per message.
    std::vector<std::string> stanzas(const std::string& bytes) {
        qmdpi_flow* f = e.flow(true, 40000, 5222);
        e.feed(f, true, "<?xml version='1.0'?><stream:stream to='example.test' xmlns='jabber:client'>");
        std::vector<std::string> out;
        std::string cur;
        for (const Fed& fed : {e.feed(f, true, bytes), e.destroy(f)})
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

TEST_F(JabberDissectorTest, StanzasAgreeWithTshark) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    std::map<std::pair<uint16_t, bool>, std::vector<std::string>> expected;
    std::set<std::string> withBody;
    for (const auto& row : dssltest::tsharkFrames(kCapture, "xmpp.message.body", {"frame.number"}))
        withBody.insert(row[0]);
    // One stanza per frame in this capture; a body's text is the last attribute tshark lists.
    for (const auto& row : dssltest::tsharkFrames(kCapture, "xmpp.message or xmpp.iq or xmpp.presence",
                                                  {"frame.number", "tcp.srcport", "tcp.dstport", "xmpp.type",
                                                   "xmpp.from", "xmpp.to", "xmpp.attribute"},
                                                  'l')) {
        const bool fromClient = row[2] == "5222";
        const uint16_t port = static_cast<uint16_t>(std::stoi(fromClient ? row[1] : row[2]));
        const std::string body = withBody.count(row[0]) ? unescape(row[6]) : "";
        expected[{port, fromClient}].push_back(row[3] + "|" + row[4] + "|" + row[5] + "|" + body);
    }
    size_t total = 0;
    for (const auto& [k, v] : expected) total += v.size();
    ASSERT_EQ(total, 24u);
    for (size_t cut : {size_t{0}, size_t{1}, size_t{13}})
        EXPECT_EQ(expected, dissect(cut)) << "pieces of " << cut;
    EXPECT_EQ(counters().errors, 0u);
}

TEST_F(JabberDissectorTest, SaslBindVersionAndEntities) {
    using namespace ids;
    auto id = [](int a) { return std::to_string(a) + "="; };
    EXPECT_EQ(stanzas("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='SCRAM-SHA-1'>biws</auth>"),
              std::vector<std::string>{id(kEvent614) + "auth " + id(kEvent538) + "SCRAM-SHA-1"});
    EXPECT_EQ(stanzas("<iq type='result' id='b'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                      "<jid>alice@example.test/chat</jid></bind></iq>"),
              std::vector<std::string>{id(kEvent614) + "iq " + id(kEvent538) + "result " + id(kLogin) +
                                       "alice@example.test/chat"});
    EXPECT_EQ(stanzas("<iq type=\"result\" from='b@x/y'><query xmlns='jabber:iq:version'><name>slixmpp</name>"
                      "<version>1.8.3</version><os>Linux</os></query></iq>"),
              std::vector<std::string>{id(kEvent614) + "iq " + id(kEvent538) + "result " + id(kSender) +
                                       "b@x/y " + id(kUserAgent) + "slixmpp " + id(kVersion) + "1.8.3 " +
                                       id(kClientOs) + "Linux"});
    // Predefined entities and character references are decoded; others stay as written.
    EXPECT_EQ(stanzas("<message to='b@x' type='chat'><body>a &lt;&amp;&gt; &#233;&#x263A; &ent; &#0;</body>"
                      "<x><body>inner</body></x></message><presence/>"),
              (std::vector<std::string>{id(kEvent614) + "message " + id(kEvent538) + "chat " + id(kReceiver) +
                                            "b@x " + id(kMessage) + "a <&> é☺ &ent; \xef\xbf\xbd",
                                        id(kEvent614) + "presence"}));
}

TEST_F(JabberDissectorTest, BoundsGapsAndTheFlowsEnd) {
    // Too deep: counted, the direction stops.
    std::string deep;
    for (int i = 0; i < 40; ++i) deep += "<a>";
    EXPECT_EQ(stanzas(deep), std::vector<std::string>{});
    EXPECT_EQ(counters().errors, 1u);
    // Too large: the stanza is counted, the next one read.
    EXPECT_EQ(stanzas("<message><body>" + std::string(70000, 'x') + "</body></message><presence/>"),
              std::vector<std::string>{"614=presence"});
    EXPECT_EQ(counters().errors, 2u);
    // A stanza the flow's end cuts is counted.
    EXPECT_EQ(stanzas("<message><body>cut"), std::vector<std::string>{});
    EXPECT_EQ(counters().errors, 3u);
    // A gap ends its direction; both end the flow.
    qmdpi_flow* f = e.flow(true, 40000, 5222);
    e.feed(f, true, "<stream:stream to='x'>");
    e.gap(f, true, 5);
    EXPECT_TRUE(e.feed(f, true, "<presence/>").ids().empty());
    e.gap(f, false, 5);
    EXPECT_EQ(counters().giveUps, 1u);
    e.destroy(f);
}

}  // namespace dpi_jabber_test
