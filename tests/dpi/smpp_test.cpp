// The SMPP dissector: on two libnet-smpp-perl peers (bind_transceiver, two submit_sm, one in
// UCS-2, query_sm, enquire_link, unbind) every PDU's addresses and text equal tshark's, whatever
// the pieces' sizes; crafted PDUs for the data codings, the other message PDUs, bad PDUs and gaps.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>
#include <dpi/ids/smpp.hpp>
#include <dpi/protocol.hpp>

#include <map>
#include <sstream>

namespace dpi_smpp_test {

using dpitest::Attr;
using dpitest::Conversation;
using dpitest::Engine;
using dpitest::Fed;
namespace ids = dpi::ids::smpp;

const std::string kCapture = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/smpp_perl.pcap";

// A PDU: the header, then the body as written.
std::string pdu(uint32_t command, const std::string& body, uint32_t sequence = 1) {
    std::string out;
    auto be32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xff));
    };
    be32(static_cast<uint32_t>(16 + body.size())), be32(command), be32(0), be32(sequence);
    return out + body;
}

std::string z(const std::string& s) { return s + std::string(1, '\0'); }
std::string octets(std::initializer_list<int> v) {
    std::string out;
    for (int c : v) out.push_back(static_cast<char>(c));
    return out;
}

// submit_sm from 111 to 222 with this data coding, ESM class and short message.
std::string submit(int coding, const std::string& message, int esm = 0, const std::string& tlvs = "") {
    return pdu(4, z("") + octets({1, 1}) + z("111") + octets({1, 1}) + z("222") + octets({esm, 0, 0}) +
                      z("") + z("") + octets({0, 0, coding, 0, static_cast<int>(message.size())}) + message +
                      tlvs);
}

class SmppDissectorTest : public ::testing::Test {
protected:
    void SetUp() override { e.registerAll("smpp"); }

    // Per direction, one "sender|receiver|content" per PDU, the pieces at most `cut` bytes.
    std::map<bool, std::vector<std::string>> dissect(size_t cut) {
        std::map<bool, std::vector<std::string>> out;
        for (const Conversation& c : dpitest::replayInOrder(kCapture)) {
            qmdpi_flow* f = e.flow(true, c.clientPort, c.serverPort);
            std::string cur[3];
            auto take = [&](const Fed& fed, bool fromClient) {
                for (const Attr& a : fed.attrs) {
                    if (a.id == ids::kSender) cur[0] = a.value;
                    if (a.id == ids::kReceiver) cur[1] += a.value;
                    if (a.id == ids::kContent) cur[2] = a.value;
                    if (a.id == QMDPI_ATTR_END_OF_MESSAGE) {
                        out[fromClient].push_back(cur[0] + "|" + cur[1] + "|" + cur[2]);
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
        return out;
    }

    // The attributes of client PDUs after a bind, as "id=value" per PDU.
    std::vector<std::string> pdus(const std::string& bytes) {
        qmdpi_flow* f = e.flow(true, 40000, 2775);
        e.feed(f, true, pdu(9, z("esme") + z("pw") + z("") + octets({0x34, 0, 0}) + z("")));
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

TEST_F(SmppDissectorTest, PdusAgreeWithTshark) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    // Each frame of the capture holds one PDU; the default alphabet read as GSM 7-bit, unpacked.
    std::istringstream in(dssltest::tsharkRun(
        kCapture,
        "-o 'smpp.decode_sms_over_smpp:GSM 7-bit' -Y smpp -T fields -E separator='|' -e tcp.dstport "
        "-e smpp.source_addr -e smpp.destination_addr -e smpp.message_text"));
    std::map<bool, std::vector<std::string>> expected;
    std::string line;
    while (std::getline(in, line)) {
        const size_t bar = line.find('|');
        expected[line.substr(0, bar) == "2775"].push_back(line.substr(bar + 1));
    }
    ASSERT_EQ(expected[true].size(), 6u);
    EXPECT_EQ(expected[true][2], "4712345|4755555|Привет, мир ✓");
    for (size_t cut : {size_t{0}, size_t{1}, size_t{5}})
        EXPECT_EQ(expected, dissect(cut)) << "pieces of " << cut;
    EXPECT_EQ(counters().errors, 0u);
}

TEST_F(SmppDissectorTest, ShortMessagesInUtf8ByDataCoding) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"GSM default alphabet", submit(0, octets({0x00, 0x01, 'a', 0x1b, 0x65, 0x1b, 0x28, 0x11, 0x80})),
         "@£a€{_\xef\xbf\xbd"},
        {"IA5", submit(1, octets({'o', 'k', 0xe9})), "ok\xef\xbf\xbd"},
        {"Latin-1", submit(3, octets({'c', 'a', 'f', 0xe9})), "café"},
        {"UCS-2 with a surrogate pair", submit(8, octets({0x04, 0x1f, 0xd8, 0x3d, 0xde, 0x00})), "П😀"},
        {"UCS-2 of an odd length", submit(8, octets({0x00, 'A', 0x00})), "A\xef\xbf\xbd"},
        {"binary as it is", submit(4, octets({0x01, 0xff})), octets({0x01, 0xff})},
        {"user data header skipped", submit(3, octets({2, 0x70, 0x00, 'h', 'i'}), 0x40), "hi"},
        {"message_payload when the short message is empty",
         submit(3, "", 0, octets({0x04, 0x24, 0, 3, 'l', 'o', 'n'})), "lon"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pdus(c.bytes), std::vector<std::string>{"600=111 585=222 530=" + c.text}) << c.what;
}

TEST_F(SmppDissectorTest, OtherMessagePdus) {
    const std::string dataSm = pdu(0x103, z("") + octets({1, 1}) + z("333") + octets({1, 1}) + z("444") +
                                              octets({0, 0, 3}) + octets({0x04, 0x24, 0, 2, 'h', 'o'}));
    const std::string multi =
        pdu(0x21, z("") + octets({1, 1}) + z("555") + octets({3, 1, 1, 1}) + z("61") + octets({2}) +
                      z("list") + octets({1, 1, 1}) + z("62") + octets({0, 0, 0}) + z("") + z("") +
                      octets({0, 0, 0, 0, 2}) + "yo");
    const std::string query = pdu(3, z("msg001") + octets({1, 1}) + z("777"));
    const std::string cancel =
        pdu(8, z("") + z("msg001") + octets({1, 1}) + z("777") + octets({1, 1}) + z("888"));
    const std::string enquire = pdu(0x15, "");
    EXPECT_EQ(pdus(dataSm + multi + query + cancel + enquire),
              (std::vector<std::string>{"600=333 585=444 530=ho", "600=555 585=61 585=62 530=yo", "600=777",
                                        "600=777 585=888", ""}));
}

TEST_F(SmppDissectorTest, BadPdusAreCountedAndFramingHolds) {
    // A source address without its NUL within 65 octets: the PDU is counted, the next one read.
    const std::string unterminated = pdu(4, z("") + octets({1, 1}) + std::string(80, '9'));
    EXPECT_EQ(pdus(unterminated + submit(3, "x")), (std::vector<std::string>{"", "600=111 585=222 530=x"}));
    EXPECT_EQ(counters().errors, 1u);
    // A PDU the flow's end cuts is counted.
    EXPECT_EQ(pdus(submit(3, "abc").substr(0, 20)), std::vector<std::string>{});
    EXPECT_EQ(counters().errors, 2u);
    // A length below a header's is no SMPP any more.
    EXPECT_EQ(pdus(octets({0, 0, 0, 8, 0, 0, 0, 4})), std::vector<std::string>{});
    EXPECT_EQ(counters().giveUps, 1u);
}

TEST_F(SmppDissectorTest, AGapEndsItsDirectionAndBothEndTheFlow) {
    qmdpi_flow* f = e.flow(true, 40000, 2775);
    e.feed(f, true, pdu(9, z("esme") + z("pw") + z("") + octets({0x34, 0, 0}) + z("")));
    e.gap(f, true, 10);
    EXPECT_TRUE(e.feed(f, true, submit(3, "lost")).ids().empty());
    EXPECT_EQ(e.feed(f, false, pdu(0x80000009, z("smsc"))).ids(),
              std::vector<int>{QMDPI_ATTR_END_OF_MESSAGE});
    e.gap(f, false, 10);
    e.destroy(f);
    EXPECT_EQ(counters().giveUps, 1u);
}

}  // namespace dpi_smpp_test
