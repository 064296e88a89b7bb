// The SNMP dissector and the shared BER reader: attribute order per message, definite and
// indefinite lengths, the nesting bound, hostile input, and snmpd, snmptrapd and the net-snmp
// tools with tshark as the oracle.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/tshark.hpp"

#include "../../dpi/src/protocols/ber.hpp"

#include <gtest/gtest.h>
#include <dpi/ids/snmp.hpp>
#include <dpi/protocol.hpp>

#include <string>
#include <vector>

namespace dpi_snmp_test {

using dpitest::Attr;
using dpitest::Engine;
using dpitest::Fed;
namespace ids = dpi::ids::snmp;

std::string tlv(uint8_t tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    if (content.size() < 128) {
        out.push_back(static_cast<char>(content.size()));
    } else {
        out += "\x82";
        out.push_back(static_cast<char>(content.size() >> 8));
        out.push_back(static_cast<char>(content.size() & 0xff));
    }
    return out + content;
}
const std::string kSysName = std::string("\x2b\x06\x01\x02\x01\x01\x05\x00", 8);

std::string v2c(uint8_t pdu, const std::string& bindings, uint8_t id = 7) {
    return tlv(0x30, tlv(0x02, std::string(1, '\x01')) + tlv(0x04, "public") +
                         tlv(pdu, tlv(0x02, std::string(1, static_cast<char>(id))) +
                                      tlv(0x02, std::string(1, '\0')) + tlv(0x02, std::string(1, '\0')) +
                                      tlv(0x30, bindings)));
}

class SnmpTest : public ::testing::Test {
protected:
    SnmpTest() { e.registerAll("snmp"); }
    Fed feed(const std::string& msg) {
        if (!f) f = e.flow(false, 40000, 161);
        return e.feed(f, true, msg);
    }
    Engine e;
    qmdpi_flow* f = nullptr;
};

TEST_F(SnmpTest, VersionCommunityMethodIdThenBindings) {
    Fed fed = feed(v2c(0xa2, tlv(0x30, tlv(0x06, kSysName) + tlv(0x04, "lab")) +
                                 tlv(0x30, tlv(0x06, kSysName) + tlv(0x43, "\x01\x02"))));
    using namespace ids;
    EXPECT_EQ(fed.ids(), (std::vector<int>{kVersion, kCommunity, kMethod, kRequestId, kOid, kValueType,
                                           kValueRaw, kVarbindEnd, kOid, kValueType, kValueRaw, kVarbindEnd,
                                           QMDPI_ATTR_END_OF_MESSAGE}));
    EXPECT_EQ(fed.attrs[0].u32(), 1u);
    EXPECT_EQ(fed.attrs[1].value, "public");
    EXPECT_EQ(fed.attrs[2].value, "GetResponse");
    EXPECT_EQ(fed.attrs[3].u32(), 7u);
    EXPECT_EQ(fed.attrs[4].value, "1.3.6.1.2.1.1.5.0");
    EXPECT_EQ(fed.attrs[5].value, "OctetString");
    EXPECT_EQ(fed.attrs[6].value, "lab");
    EXPECT_EQ(fed.attrs[9].value, "Timeticks");
}

// v3: the scoped PDU is read when it travels in the clear; an encrypted one gives the version only.
TEST_F(SnmpTest, VersionThreeScopedPduWhenNotEncrypted) {
    const std::string header =
        tlv(0x30, tlv(0x02, "\x01") + tlv(0x02, "\x05\xdc") + tlv(0x04, "\x04") + tlv(0x02, "\x03"));
    const std::string security = tlv(0x04, tlv(0x30, tlv(0x04, "") + tlv(0x02, "\0") + tlv(0x02, "\0") +
                                                         tlv(0x04, "user") + tlv(0x04, "") + tlv(0x04, "")));
    const std::string pdu =
        tlv(0xa0, tlv(0x02, "\x2a") + tlv(0x02, std::string(1, '\0')) + tlv(0x02, std::string(1, '\0')) +
                      tlv(0x30, tlv(0x30, tlv(0x06, kSysName) + tlv(0x05, ""))));
    const std::string version = tlv(0x02, "\x03");
    Fed clear = feed(tlv(0x30, version + header + security + tlv(0x30, tlv(0x04, "") + tlv(0x04, "") + pdu)));
    using namespace ids;
    EXPECT_EQ(clear.ids(), (std::vector<int>{kVersion, kMethod, kRequestId, kOid, kValueType, kValueRaw,
                                             kVarbindEnd, QMDPI_ATTR_END_OF_MESSAGE}));
    EXPECT_EQ(clear.attrs[0].u32(), 3u);
    EXPECT_EQ(clear.attrs[2].u32(), 42u);
    Fed sealed = feed(tlv(0x30, version + header + security + tlv(0x04, "\x99\x98\x97")));
    EXPECT_EQ(sealed.ids(), (std::vector<int>{kVersion, QMDPI_ATTR_END_OF_MESSAGE}));
}

TEST_F(SnmpTest, BerReaderForms) {
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
        size_t content;
    } cases[] = {
        {"short definite", tlv(0x04, "abc"), true, 3},
        {"long definite", tlv(0x04, std::string(300, 'x')), true, 300},
        {"indefinite constructed", std::string("\x30\x80", 2) + tlv(0x02, "\x01") + std::string(2, '\0'),
         true, 3},
        {"indefinite primitive", std::string("\x04\x80\x00\x00", 4), false, 0},
        {"indefinite never closed", std::string("\x30\x80", 2) + tlv(0x02, "\x01"), false, 0},
        {"length past the bytes",
         std::string("\x04\x05"
                     "ab",
                     4),
         false, 0},
        {"five length bytes",
         std::string("\x04\x85\x00\x00\x00\x00\x01"
                     "a",
                     8),
         false, 0},
        {"multi-byte tag", std::string("\x1f\x01\x00", 3), false, 0},
    };
    for (const auto& c : cases) {
        dpi::Reader r(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        dpi::ber::Element el;
        EXPECT_EQ(dpi::ber::element(r, el), c.ok) << c.what;
        if (c.ok) EXPECT_EQ(el.content.remaining(), c.content) << c.what;
    }
    // Indefinite forms nested deeper than the bound are refused, not followed.
    std::string deep;
    for (int i = 0; i < dpi::ber::kMaxDepth + 2; ++i)
        deep = std::string("\x30\x80", 2) + deep + std::string(2, '\0');
    dpi::Reader r(reinterpret_cast<const uint8_t*>(deep.data()), deep.size());
    dpi::ber::Element el;
    EXPECT_FALSE(dpi::ber::element(r, el));

    char text[32];
    size_t len = 0;
    const std::string oid("\x2b\x06\x01\x04\x01\x82\x37", 7);
    ASSERT_TRUE(dpi::ber::oidText(dpi::Reader(reinterpret_cast<const uint8_t*>(oid.data()), oid.size()), text,
                                  sizeof text, len));
    EXPECT_EQ(std::string(text, len), "1.3.6.1.4.1.311");
    EXPECT_FALSE(dpi::ber::oidText(dpi::Reader(reinterpret_cast<const uint8_t*>(oid.data()), 6), text,
                                   sizeof text,
                                   len));  // ends inside a sub-identifier
}

TEST_F(SnmpTest, HostileMessagesAreCountedAndStillClosed) {
    feed(v2c(0xa0, tlv(0x30, tlv(0x06, kSysName) + tlv(0x05, ""))));
    const std::string cases[] = {
        v2c(0xa0, tlv(0x30, tlv(0x04, "not an oid") + tlv(0x05, ""))),
        v2c(0xa0, std::string("\x30\x09\x06\x07", 4)),  // a binding running past its list
        v2c(0xa9, ""),                                  // no such PDU
    };
    for (const auto& msg : cases) {
        uint64_t errors = dpi::protocolCounters(e.engine, ids::kProtocol).errors;
        Fed fed = feed(msg);
        ASSERT_FALSE(fed.attrs.empty());
        EXPECT_EQ(fed.attrs.back().id, QMDPI_ATTR_END_OF_MESSAGE);
        EXPECT_EQ(dpi::protocolCounters(e.engine, ids::kProtocol).errors, errors + 1);
    }
}

// The net-snmp tools against snmpd and snmptrapd (tests/dpi/make_protocol_captures.sh): every
// message's request id and binding names as tshark reads them.
TEST_F(SnmpTest, NetSnmpExchangesAgreeWithTshark) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    const std::string file = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/snmp_exchanges.pcap";
    std::vector<std::string> ours;
    for (const auto& c : dpitest::replayInOrder(file)) {
        qmdpi_flow* flow = e.flow(false, c.clientPort, c.serverPort);
        for (const auto& piece : c.pieces) {
            std::string id, names;
            for (const Attr& a : e.feed(flow, piece.fromClient, piece.data).attrs) {
                if (a.id == ids::kRequestId) id = std::to_string(a.u32());
                if (a.id == ids::kOid) names += (names.empty() ? "" : ",") + a.value;
            }
            ours.push_back(id + "|" + names);
        }
        e.destroy(flow);
    }
    std::vector<std::string> oracle;
    for (const auto& row : dssltest::tsharkFrames(file, "snmp", {"snmp.request_id", "snmp.name"}))
        oracle.push_back(row[0] + "|" + row[1]);
    std::sort(ours.begin(), ours.end());
    std::sort(oracle.begin(), oracle.end());
    EXPECT_EQ(oracle.size(), 36u);
    EXPECT_EQ(ours, oracle);
}

}  // namespace dpi_snmp_test
