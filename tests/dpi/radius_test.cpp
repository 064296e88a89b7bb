// The RADIUS dissector: attribute order per message (the fields, the end mark, then every RADIUS
// attribute as type and value), hostile input, and FreeRADIUS exchanges with tshark as the oracle.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>
#include <dpi/ids/radius.hpp>
#include <dpi/protocol.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace dpi_radius_test {

using dpitest::Attr;
using dpitest::Engine;
using dpitest::Fed;
namespace ids = dpi::ids::radius;

std::string tlv(uint8_t type, const std::string& data) {
    return std::string{static_cast<char>(type), static_cast<char>(data.size() + 2)} + data;
}

std::string message(uint8_t code, uint8_t id, const std::string& attrs, int lengthDelta = 0) {
    size_t length = 20 + attrs.size() + lengthDelta;
    return std::string{static_cast<char>(code), static_cast<char>(id), static_cast<char>(length >> 8),
                       static_cast<char>(length & 0xff)} +
           std::string(16, 'a') + attrs;
}

class RadiusTest : public ::testing::Test {
protected:
    RadiusTest() { e.registerAll("radius"); }
    Engine e;
};

TEST_F(RadiusTest, FieldsThenEndMarkThenEveryAttribute) {
    const std::string vsa =
        std::string("\x00\x00\x28\xaf", 4) + tlv(6, std::string("\x0a\x00\x00\x01", 4)) + tlv(18, "20801");
    const std::string attrs = tlv(1, "alice") + tlv(4, std::string("\x7f\x00\x00\x01", 4)) +
                              tlv(5, std::string("\x00\x00\x00\x07", 4)) + tlv(26, vsa) +
                              tlv(55, std::string("\x00\x00\x00\x10", 4)) + tlv(25, "gold");
    Fed fed = e.feed(e.flow(false, 40000, 1812), true, message(1, 9, attrs));
    using namespace ids;
    EXPECT_EQ(fed.ids(), (std::vector<int>{kCode,    kId,         kLogin,   kNasIp,
                                           kNasPort, kSgsnIp,     kSgsnMcc, QMDPI_ATTR_END_OF_MESSAGE,
                                           kAvpType, kAvpText,    kAvpType, kAvpIpv4addr,
                                           kAvpType, kAvpInteger, kAvpType, kVendorId,
                                           kAvpType, kAvpTime,    kAvpType, kAvpString}));
    EXPECT_EQ(fed.attrs[1].u32(), 9u);
    EXPECT_EQ(fed.attrs[2].value, "alice");
    EXPECT_EQ(fed.attrs[4].u32(), 7u);  // host order
    EXPECT_EQ(fed.attrs[6].value, "20801");
    EXPECT_EQ(fed.attrs[8].value, "\x01");
    EXPECT_EQ(fed.attrs[15].u32(), 10415u);
    int64_t tv[2];
    std::memcpy(tv, fed.attrs[17].value.data(), sizeof tv);
    EXPECT_EQ(tv[0], 16);
    EXPECT_EQ(fed.attrs.back().value, "gold");
}

TEST_F(RadiusTest, HostileInputIsCounted) {
    struct Case {
        const char* what;
        std::string msg;
        size_t avps;  // attribute types reported after the end mark
    } cases[] = {
        {"an attribute running past the length",
         message(1, 1,
                 tlv(1, "bob") + "\x12\x09"
                                 "ab",
                 0),
         1},
        {"an attribute shorter than its header", message(1, 1, tlv(1, "bob") + std::string("\x12\x01", 2)),
         1},
        {"a vendor attribute without its vendor", message(1, 1, tlv(26, "ab")), 1},
    };
    for (const auto& c : cases) {
        qmdpi_flow* f = e.flow(false, 40000, 1812);
        e.feed(f, true, message(1, 1, tlv(1, "bob")));  // classified first: the probe rules faults out
        uint64_t errors = dpi::protocolCounters(e.engine, ids::kProtocol).errors;
        Fed fed = e.feed(f, true, c.msg);
        size_t avps = 0;
        for (const auto& a : fed.attrs) avps += a.id == ids::kAvpType;
        EXPECT_EQ(avps, c.avps) << c.what;
        bool counted = std::string(c.what).find("vendor") == std::string::npos;
        EXPECT_EQ(dpi::protocolCounters(e.engine, ids::kProtocol).errors, errors + (counted ? 1 : 0))
            << c.what;
    }
    // A datagram shorter than its announced length is skipped, counted.
    qmdpi_flow* f = e.flow(false, 40000, 1812);
    e.feed(f, true, message(1, 2, tlv(1, "bob")));
    uint64_t errors = dpi::protocolCounters(e.engine, ids::kProtocol).errors;
    EXPECT_TRUE(e.feed(f, true, message(2, 2, tlv(1, "bob"), 40)).attrs.empty());
    EXPECT_EQ(dpi::protocolCounters(e.engine, ids::kProtocol).errors, errors + 1);
}

// radtest and radclient against FreeRADIUS (tests/dpi/make_protocol_captures.sh): each message's
// code, identifier and user name, and its attribute types in wire order, as tshark reads them.
TEST_F(RadiusTest, FreeRadiusExchangesAgreeWithTshark) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    const std::string file = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/radius_exchanges.pcap";
    std::vector<std::string> ours;
    for (const auto& c : dpitest::replayInOrder(file)) {
        qmdpi_flow* f = e.flow(false, c.clientPort, c.serverPort);
        for (const auto& piece : c.pieces) {
            Fed fed = e.feed(f, piece.fromClient, piece.data);
            std::string code, id, login, types;
            for (const Attr& a : fed.attrs) {
                if (a.id == ids::kCode) code = std::to_string(a.u32());
                if (a.id == ids::kId) id = std::to_string(a.u32());
                if (a.id == ids::kLogin) login = a.value;
                if (a.id == ids::kAvpType) types += (types.empty() ? "" : ";") + std::to_string(a.u32());
            }
            ours.push_back(code + "," + id + "," + login + "," + types);
        }
        e.destroy(f);
    }
    std::vector<std::string> oracle;
    for (const auto& row : dssltest::tsharkFrames(
             file, "radius", {"radius.code", "radius.id", "radius.User_Name", "radius.avp.type"})) {
        std::string types = row[3];
        for (auto& ch : types) ch = ch == ',' ? ';' : ch;
        oracle.push_back(row[0] + "," + row[1] + "," + row[2] + "," + types);
    }
    EXPECT_EQ(oracle.size(), 10u);
    EXPECT_EQ(ours, oracle);
    EXPECT_EQ(dpi::protocolCounters(e.engine, ids::kProtocol).errors, 0u);
}

}  // namespace dpi_radius_test
