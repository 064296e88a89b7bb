// The Diameter dissector: attribute order and values per message, grouped and vendor AVPs,
// framing over TCP pieces, hostile input, and two real freeDiameter peers with tshark as the
// oracle.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>
#include <dpi/ids/diameter.hpp>
#include <dpi/protocol.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using dpitest::Attr;
using dpitest::Engine;
using dpitest::Fed;
namespace dpi_diameter_test {

namespace ids = dpi::ids::diameter;

std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xff), static_cast<char>(v >> 8 & 0xff),
            static_cast<char>(v & 0xff)};
}

std::string avp(uint32_t code, const std::string& data, uint32_t vendor = 0) {
    std::string out = be32(code);
    size_t length = (vendor ? 12 : 8) + data.size();
    out += be32((vendor ? 0x80000000u : 0x40000000u) | static_cast<uint32_t>(length));
    if (vendor) out += be32(vendor);
    out += data;
    out.append((4 - length % 4) % 4, '\0');
    return out;
}

std::string message(uint8_t flags, uint32_t command, uint32_t hopByHop, const std::string& avps) {
    return be32(0x01000000u | static_cast<uint32_t>(20 + avps.size())) +
           be32(uint32_t{flags} << 24 | command) + be32(0) + be32(hopByHop) + be32(0xe2e0) + avps;
}

const Attr* find(const Fed& f, int id) {
    for (const auto& a : f.attrs)
        if (a.id == id) return &a;
    return nullptr;
}

class DiameterTest : public ::testing::Test {
protected:
    DiameterTest() { e.registerAll("diameter"); }
    qmdpi_flow* flow() { return e.flow(true, 40000, 3868); }
    Engine e;
};

const std::string kRequest =
    message(0x80, 271, 0x1234,
            avp(263, "s;1") + avp(264, "client.example.test") + avp(1, "alice") +
                avp(10415, "skipped", 10415) +                          // vendor AVP: not ours
                avp(260, avp(266, be32(9)) + avp(258, be32(4))) +       // grouped, no known member
                avp(284, avp(280, "proxy") + avp(293, "inner.test")) +  // grouped, read in place
                avp(8, std::string("\x0a\x00\x00\x07", 4)) + avp(287, be32(1) + be32(2)) + avp(485, be32(3)));

TEST_F(DiameterTest, HeaderThenKnownAvpsInWireOrder) {
    Fed fed = e.feed(flow(), true, kRequest);
    EXPECT_EQ(fed.ids(),
              (std::vector<int>{ids::kCommandCode, ids::kCommandFlags, ids::kApplicationId, ids::kEndToEndId,
                                ids::kHopByHopId, ids::kSessionId, ids::kOriginHost, ids::kLogin,
                                ids::kDestinationHost, ids::kFramedIp, ids::kAcctSubSessionId,
                                ids::kAcctRecordNumber, QMDPI_ATTR_END_OF_MESSAGE}));
    EXPECT_EQ(find(fed, ids::kHopByHopId)->u32(), 0x1234u);
    EXPECT_EQ(find(fed, ids::kCommandCode)->u32(), 271u);
    EXPECT_EQ(find(fed, ids::kCommandFlags)->value, std::string("\x80", 1));
    EXPECT_EQ(find(fed, ids::kEndToEndId)->u32(), 0xe2e0u);
    EXPECT_EQ(find(fed, ids::kSessionId)->value, "s;1");
    EXPECT_EQ(find(fed, ids::kDestinationHost)->value, "inner.test");
    EXPECT_EQ(find(fed, ids::kFramedIp)->value, std::string("\x0a\x00\x00\x07", 4));
    uint64_t sub = 0;
    std::memcpy(&sub, find(fed, ids::kAcctSubSessionId)->value.data(), 8);
    EXPECT_EQ(sub, 0x100000002ull);
    EXPECT_EQ(fed.attrs.back().flags, int(QMDPI_AFLAG_END));
}

// Two messages in one piece, or one message cut anywhere: the same attributes either way.
TEST_F(DiameterTest, FramingOverPieces) {
    const std::string answer = message(0x00, 271, 0x1234, avp(268, be32(2001)));
    const std::string stream = kRequest + answer;
    Fed whole = e.feed(flow(), true, stream);
    size_t ends = 0;
    for (const auto& a : whole.attrs) ends += a.id == QMDPI_ATTR_END_OF_MESSAGE;
    EXPECT_EQ(ends, 2u);
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        qmdpi_flow* f = flow();
        Fed first = e.feed(f, true, stream.substr(0, cut));
        Fed second = e.feed(f, true, stream.substr(cut));
        std::vector<Attr> all = first.attrs;
        all.insert(all.end(), second.attrs.begin(), second.attrs.end());
        ASSERT_EQ(all.size(), whole.attrs.size()) << "cut at " << cut;
        for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].value, whole.attrs[i].value) << cut;
        e.destroy(f);
    }
}

TEST_F(DiameterTest, HostileInputIsBoundedAndCounted) {
    std::string nested = avp(263, "deep");
    for (int i = 0; i < 8; ++i) nested = avp(284, nested);  // deeper than we read
    struct Case {
        const char* what;
        std::string avps;
        bool error;
        bool session;  // the Session-Id before the fault is still reported
    } cases[] = {
        {"AVP longer than the message", avp(263, "s") + be32(264) + be32(0x40000040), true, true},
        {"AVP shorter than its header", avp(263, "s") + be32(264) + be32(0x40000004), true, true},
        {"vendor flag without room for the vendor",
         be32(264) + be32(0x8000000a) + "ab" + std::string(2, '\0'), true, false},
        {"grouping deeper than the bound", nested, false, false},
    };
    for (const auto& c : cases) {
        uint64_t errors = dpi::protocolCounters(e.engine, ids::kProtocol).errors;
        Fed fed = e.feed(flow(), true, message(0x80, 280, 7, c.avps));
        ASSERT_FALSE(fed.attrs.empty()) << c.what;
        EXPECT_EQ(fed.attrs.front().id, ids::kCommandCode) << c.what;
        EXPECT_EQ(fed.attrs.back().id, QMDPI_ATTR_END_OF_MESSAGE) << c.what;
        EXPECT_EQ(find(fed, ids::kSessionId) != nullptr, c.session) << c.what;
        EXPECT_EQ(dpi::protocolCounters(e.engine, ids::kProtocol).errors, errors + (c.error ? 1 : 0))
            << c.what;
    }

    // A message past the bound is skipped and counted; the next one is read.
    qmdpi_flow* f = flow();
    uint64_t errors = dpi::protocolCounters(e.engine, ids::kProtocol).errors;
    const std::string big = message(0x80, 280, 8, avp(263, std::string(70000, 'x')));
    Fed fed = e.feed(f, true, big.substr(0, 40000));
    EXPECT_FALSE(fed.offload());
    fed = e.feed(f, true, big.substr(40000) + message(0x80, 280, 9, ""));
    ASSERT_FALSE(fed.attrs.empty());
    EXPECT_EQ(find(fed, ids::kHopByHopId)->u32(), 9u);
    EXPECT_EQ(dpi::protocolCounters(e.engine, ids::kProtocol).errors, errors + 1);

    // A message the flow's end cuts short is counted; another version gives the flow up.
    e.feed(f, true, kRequest.substr(0, 30));
    e.destroy(f);
    EXPECT_EQ(dpi::protocolCounters(e.engine, ids::kProtocol).errors, errors + 2);
    f = flow();
    e.feed(f, true, kRequest);
    std::string v2 = kRequest;
    v2[0] = 2;
    EXPECT_TRUE(e.feed(f, true, v2).offload());
    EXPECT_EQ(dpi::protocolCounters(e.engine, ids::kProtocol).giveUps, 1u);
}

// After a hole a direction is no longer read; the other one still is, until it has a hole too.
TEST_F(DiameterTest, GapGivesTheDirectionUp) {
    qmdpi_flow* f = flow();
    e.feed(f, true, kRequest.substr(0, 30));
    EXPECT_FALSE(e.gap(f, true, 100).offload());
    EXPECT_TRUE(e.feed(f, true, kRequest).attrs.empty());
    EXPECT_FALSE(e.feed(f, false, message(0, 271, 0x1234, "")).attrs.empty());
    EXPECT_TRUE(e.gap(f, false, 10).offload());
}

// Two freeDiameter peers (tests/dpi/make_protocol_captures.sh): capabilities exchange, watchdog
// and disconnect, each message's header fields, origin host and result code as tshark reads them.
TEST_F(DiameterTest, FreeDiameterPeersAgreeWithTshark) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    const std::string file = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/diameter_freediameter.pcap";
    std::vector<std::string> ours;
    for (const auto& c : dpitest::replayInOrder(file)) {
        qmdpi_flow* f = e.flow(true, c.clientPort, c.serverPort);
        std::string line[7];
        for (const auto& piece : c.pieces) {
            Fed fed = piece.gap ? e.gap(f, piece.fromClient, piece.missing)
                                : e.feed(f, piece.fromClient, piece.data);
            for (const Attr& a : fed.attrs) {
                char hex[16];
                std::snprintf(hex, sizeof hex, "0x%08x", a.u32());
                switch (a.id) {
                    case ids::kHopByHopId:
                        line[0] = hex;
                        break;
                    case ids::kCommandCode:
                        line[1] = std::to_string(a.u32());
                        break;
                    case ids::kCommandFlags:
                        std::snprintf(hex, sizeof hex, "0x%02x", a.u32()), line[2] = hex;
                        break;
                    case ids::kApplicationId:
                        line[3] = std::to_string(a.u32());
                        break;
                    case ids::kEndToEndId:
                        line[4] = hex;
                        break;
                    case ids::kOriginHost:
                        line[5] = a.value;
                        break;
                    case ids::kResultCode:
                        line[6] = std::to_string(a.u32());
                        break;
                    case QMDPI_ATTR_END_OF_MESSAGE: {
                        std::string joined;
                        for (auto& field : line) joined += "," + field, field.clear();
                        ours.push_back(joined.substr(1));
                        break;
                    }
                    default:
                        break;
                }
            }
        }
        e.destroy(f);
    }
    std::vector<std::string> oracle;
    for (const auto& row : dssltest::tsharkFrames(
             file, "diameter",
             {"diameter.hopbyhopid", "diameter.cmd.code", "diameter.flags", "diameter.applicationId",
              "diameter.endtoendid", "diameter.Origin-Host", "diameter.Result-Code"})) {
        std::string joined;
        for (const auto& field : row) joined += "," + field;
        oracle.push_back(joined.substr(1));
    }
    EXPECT_EQ(oracle.size(), 6u);
    EXPECT_EQ(ours, oracle);
    EXPECT_EQ(dpi::protocolCounters(e.engine, ids::kProtocol).errors, 0u);
}

}  // namespace dpi_diameter_test
