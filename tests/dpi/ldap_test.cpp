// The LDAP dissector: attribute order and the element stream per message, the bind password only
// when registered, framing over TCP pieces, gaps, StartTLS, hostile input, and slapd with the
// OpenLDAP tools with tshark as the oracle.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/tshark.hpp"

#include "../../dpi/src/protocols/ber.hpp"

#include <gtest/gtest.h>
#include <dpi/ids/ldap.hpp>
#include <dpi/protocol.hpp>

#include <map>
#include <string>
#include <vector>

namespace dpi_ldap_test {

using dpitest::Attr;
using dpitest::Engine;
using dpitest::Fed;
namespace ids = dpi::ids::ldap;

std::string tlv(uint8_t tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    if (content.size() < 128) {
        out.push_back(static_cast<char>(content.size()));
    } else if (content.size() > 0xffff) {
        out += "\x83";
        out.push_back(static_cast<char>(content.size() >> 16));
        out.push_back(static_cast<char>(content.size() >> 8 & 0xff));
        out.push_back(static_cast<char>(content.size() & 0xff));
    } else {
        out += "\x82";
        out.push_back(static_cast<char>(content.size() >> 8));
        out.push_back(static_cast<char>(content.size() & 0xff));
    }
    return out + content;
}
std::string integer(uint8_t v) { return tlv(0x02, std::string(1, static_cast<char>(v))); }
std::string enumerated(uint8_t v) { return tlv(0x0a, std::string(1, static_cast<char>(v))); }
std::string message(uint8_t id, const std::string& op) { return tlv(0x30, integer(id) + op); }

const std::string kBind =
    message(1, tlv(0x60, integer(3) + tlv(0x04, "cn=admin,dc=example,dc=test") + tlv(0x80, "secret")));
const std::string kBindDone = message(1, tlv(0x61, enumerated(0) + tlv(0x04, "") + tlv(0x04, "")));

// The elements of a result as "level name kind", kind "{" for a SEQUENCE, "=value" or "#number";
// the other attributes as "@id value".
std::vector<std::string> describe(const Fed& fed) {
    std::vector<std::string> out;
    std::string name, value, type, number;
    unsigned level = 0;
    for (const Attr& a : fed.attrs) {
        switch (a.id) {
            case ids::kElementName:
                name = a.value;
                break;
            case ids::kElementValue:
                value = "=" + a.value;
                break;
            case ids::kElementType:
                type = a.value;
                break;
            case ids::kElementNumber:
                number = "#" + std::to_string(static_cast<int32_t>(a.u32()));
                break;
            case ids::kElementLevel:
                level = a.u32();
                break;
            case ids::kElementEnd:
                out.push_back(std::to_string(level) + " " + name + " " +
                              (type == "SEQUENCE" ? "{"
                               : value.empty()    ? number
                                                  : value));
                name.clear(), value.clear(), type.clear(), number.clear();
                break;
            case ids::kMessageId:
            case ids::kMessageType:
            case ids::kContainsSasl:
                out.push_back("@" + std::to_string(a.id) + " " + std::to_string(a.u32() & 0xff));
                break;
            case QMDPI_ATTR_END_OF_MESSAGE:
                out.push_back("end");
                break;
            default:
                out.push_back("@" + std::to_string(a.id) + " " + a.value);
                break;
        }
    }
    return out;
}

class LdapTest : public ::testing::Test {
protected:
    LdapTest() { e.registerAll("ldap"); }
    qmdpi_flow* flow() { return e.flow(true, 40000, 389); }
    dpi::ProtocolCounters counters() { return dpi::protocolCounters(e.engine, ids::kProtocol); }
    Engine e;
};

TEST_F(LdapTest, BindAndSearchElementsInWireOrder) {
    qmdpi_flow* f = flow();
    EXPECT_EQ(describe(e.feed(f, true, kBind)),
              (std::vector<std::string>{"@2 1", "@1 0", "1 bindRequest {", "2 version #3",
                                        "2 name =cn=admin,dc=example,dc=test", "@5 0", "@578 secret",
                                        "2 simple ", "end"}));
    EXPECT_EQ(describe(e.feed(f, false, kBindDone)),
              (std::vector<std::string>{"@2 1", "@1 1", "1 bindResponse {", "2 resultCode #0",
                                        "2 matchedDN =", "2 diagnosticMessage =", "end"}));
    // (&(objectClass=person)(!(sn=J*))) one level, attributes cn, with a control.
    const std::string filter =
        tlv(0xa0, tlv(0xa3, tlv(0x04, "objectClass") + tlv(0x04, "person")) +
                      tlv(0xa2, tlv(0xa4, tlv(0x04, "sn") + tlv(0x30, tlv(0x80, "J")))));
    const std::string search = tlv(
        0x30, integer(2) +
                  tlv(0x63, tlv(0x04, "ou=people") + enumerated(1) + enumerated(0) + integer(0) + integer(0) +
                                tlv(0x01, std::string(1, '\0')) + filter + tlv(0x30, tlv(0x04, "cn"))) +
                  tlv(0xa0, tlv(0x30, tlv(0x04, "1.2.3") + tlv(0x01, "\xff"))));
    EXPECT_EQ(describe(e.feed(f, true, search)), (std::vector<std::string>{"@2 2",
                                                                           "@1 3",
                                                                           "1 searchRequest {",
                                                                           "2 baseObject =ou=people",
                                                                           "2 scope #1",
                                                                           "2 derefAliases #0",
                                                                           "2 sizeLimit #0",
                                                                           "2 timeLimit #0",
                                                                           "2 typesOnly #0",
                                                                           "2 filter {",
                                                                           "3 and {",
                                                                           "4 0 {",
                                                                           "@13 objectClass",
                                                                           "@14 person",
                                                                           "5 equalityMatch {",
                                                                           "6 attributeDesc =objectClass",
                                                                           "6 assertionValue =person",
                                                                           "4 1 {",
                                                                           "5 not {",
                                                                           "6 substrings {",
                                                                           "7 type =sn",
                                                                           "7 substrings {",
                                                                           "8 0 {",
                                                                           "9 initial =J",
                                                                           "2 attributes {",
                                                                           "3 0 =cn",
                                                                           "1 controls {",
                                                                           "2 0 {",
                                                                           "3 controlType =1.2.3",
                                                                           "3 criticality #1",
                                                                           "end"}));
    // An entry: attributes by their type, values by position; an empty list is an empty value,
    // and a value that is not UTF-8 is shown in hex.
    const std::string entry = message(
        2,
        tlv(0x64, tlv(0x04, "cn=alice") +
                      tlv(0x30, tlv(0x30, tlv(0x04, "cn") + tlv(0x31, tlv(0x04, "alice") + tlv(0x04, "al"))) +
                                    tlv(0x30, tlv(0x04, "dnsHostName") + tlv(0x31, tlv(0x04, "dc1.test"))) +
                                    tlv(0x30, tlv(0x04, "photo") + tlv(0x31, tlv(0x04, "\xff\x01"))) +
                                    tlv(0x30, tlv(0x04, "sn") + tlv(0x31, "")))));
    EXPECT_EQ(describe(e.feed(f, false, entry)),
              (std::vector<std::string>{"@2 2", "@1 4", "1 searchResEntry {", "2 objectName =cn=alice",
                                        "2 attributes {", "3 cn {", "4 0 =alice", "4 1 =al", "@11 dc1.test",
                                        "3 dnsHostName {", "4 0 =dc1.test", "3 photo {", "4 0 =ff01",
                                        "3 sn =", "end"}));
    EXPECT_EQ(counters().errors, 0u);
}

TEST_F(LdapTest, PasswordOnlyWhenRegisteredSaslCredentialsNever) {
    ASSERT_EQ(qmdpi_bundle_attr_unregister(e.bundle, "ldap", "password"), 0);
    EXPECT_EQ(describe(e.feed(flow(), true, kBind)),
              (std::vector<std::string>{"@2 1", "@1 0", "1 bindRequest {", "2 version #3",
                                        "2 name =cn=admin,dc=example,dc=test", "@5 0", "2 simple ", "end"}));
    const std::string sasl =
        message(1, tlv(0x60, integer(3) + tlv(0x04, "") +
                                 tlv(0xa3, tlv(0x04, "PLAIN") + tlv(0x04, std::string("\0u\0pw", 5)))));
    EXPECT_EQ(describe(e.feed(flow(), true, sasl)),
              (std::vector<std::string>{"@2 1", "@1 0", "1 bindRequest {", "2 version #3", "2 name =", "@5 1",
                                        "2 sasl {", "3 mechanism =PLAIN", "3 credentials ", "end"}));
}

// Unbind, delete and abandon are primitive operations; a compare gives the assertion terms.
TEST_F(LdapTest, PrimitiveOperationsAndCompare) {
    qmdpi_flow* f = flow();
    const std::string stream =
        message(5, tlv(0x4a, "cn=bob")) + message(6, tlv(0x50, "\x05")) +
        message(7, tlv(0x6e, tlv(0x04, "cn=bob") + tlv(0x30, tlv(0x04, "sn") + tlv(0x04, "Brown")))) +
        message(8, tlv(0x42, ""));
    EXPECT_EQ(describe(e.feed(f, true, stream)), (std::vector<std::string>{"@2 5",
                                                                           "@1 10",
                                                                           "1 delRequest =cn=bob",
                                                                           "end",
                                                                           "@2 6",
                                                                           "@1 16",
                                                                           "1 abandonRequest #5",
                                                                           "end",
                                                                           "@2 7",
                                                                           "@1 14",
                                                                           "1 compareRequest {",
                                                                           "2 entry =cn=bob",
                                                                           "@13 sn",
                                                                           "@14 Brown",
                                                                           "2 ava {",
                                                                           "3 attributeDesc =sn",
                                                                           "3 assertionValue =Brown",
                                                                           "end",
                                                                           "@2 8",
                                                                           "@1 2",
                                                                           "1 unbindRequest =",
                                                                           "end"}));
}

// Messages split anywhere over pieces and several in one piece give the same attributes; inner
// indefinite lengths are read.
TEST_F(LdapTest, FramingOverPieces) {
    std::string indefinite =
        message(3, std::string("\x68\x80", 2) + tlv(0x04, "dc=x") + std::string("\x30\x80", 2) +
                       tlv(0x30, tlv(0x04, "o") + tlv(0x31, tlv(0x04, "X"))) + std::string(4, '\0'));
    const std::string stream = kBind + indefinite + kBind;
    Fed whole = e.feed(flow(), true, stream);
    const auto expected = describe(whole);
    EXPECT_EQ(std::count(expected.begin(), expected.end(), "end"), 3);
    EXPECT_NE(std::find(expected.begin(), expected.end(), "4 0 =X"), expected.end());
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        qmdpi_flow* f = flow();
        Fed first = e.feed(f, true, stream.substr(0, cut));
        Fed second = e.feed(f, true, stream.substr(cut));
        first.attrs.insert(first.attrs.end(), second.attrs.begin(), second.attrs.end());
        ASSERT_EQ(describe(first), expected) << "cut at " << cut;
        e.destroy(f);
    }
    EXPECT_EQ(counters().errors, 0u);
}

TEST_F(LdapTest, HostileInputIsBoundedAndCounted) {
    std::string deep = tlv(0x87, "cn");
    for (int i = 0; i < dpi::ber::kMaxDepth; ++i) deep = tlv(0xa2, deep);  // nested "not"s
    const std::string searchHead = tlv(0x04, "") + enumerated(0) + enumerated(0) + integer(0) + integer(0) +
                                   tlv(0x01, std::string(1, '\0'));
    struct Case {
        const char* what;
        std::string msg;
    } cases[] = {
        {"filter nested past the bound", message(4, tlv(0x63, searchHead + deep + tlv(0x30, "")))},
        {"element running past its parent", message(4, tlv(0x61, std::string("\x0a\x05\x00", 3)))},
        {"message id not an integer", tlv(0x30, tlv(0x04, "x") + tlv(0x42, ""))},
    };
    for (const auto& c : cases) {
        uint64_t errors = counters().errors;
        qmdpi_flow* f = flow();
        e.feed(f, true, kBind);  // classified first: the probe would not take these
        Fed fed = e.feed(f, true, c.msg);
        ASSERT_FALSE(fed.attrs.empty()) << c.what;
        EXPECT_EQ(fed.attrs.back().id, QMDPI_ATTR_END_OF_MESSAGE) << c.what;
        EXPECT_EQ(counters().errors, errors + 1) << c.what;
    }
    // The element budget: an entry of very many values is cut, counted, and still closed.
    std::string values;
    for (int i = 0; i < 3000; ++i) values += tlv(0x04, "v");
    qmdpi_flow* f = flow();
    uint64_t errors = counters().errors;
    Fed big = e.feed(
        f, false,
        message(9, tlv(0x64, tlv(0x04, "") + tlv(0x30, tlv(0x30, tlv(0x04, "a") + tlv(0x31, values))))));
    EXPECT_EQ(big.attrs.back().id, QMDPI_ATTR_END_OF_MESSAGE);
    EXPECT_EQ(counters().errors, errors + 1);

    // A message past the size bound is skipped, counted, and the next one read.
    const std::string huge = message(10, tlv(0x4a, std::string(300 * 1024, 'x')));
    e.feed(f, true, huge.substr(0, 1000));
    Fed next = e.feed(f, true, huge.substr(1000) + kBind);
    EXPECT_EQ(describe(next).front(), "@2 1");
    EXPECT_EQ(counters().errors, errors + 2);
    // A message the flow's end cuts short is counted; a stream that is not BER gives the flow up.
    e.feed(f, true, kBind.substr(0, 9));
    e.destroy(f);
    EXPECT_EQ(counters().errors, errors + 3);
    f = flow();
    e.feed(f, true, kBind);
    EXPECT_TRUE(e.feed(f, true, "GET / HTTP/1.1\r\n\r\n").offload());
    EXPECT_GE(counters().giveUps, 1u);
}

// Connectionless LDAP: a datagram may carry several messages (a search's entry and its result).
TEST_F(LdapTest, ConnectionlessMessagesShareADatagram) {
    qmdpi_flow* f = e.flow(false, 40000, 389);
    const std::string head = tlv(0x04, "") + enumerated(0) + enumerated(0) + integer(0) + integer(0) +
                             tlv(0x01, std::string(1, '\0'));
    Fed request = e.feed(f, true, message(1, tlv(0x63, head + tlv(0x87, "objectClass") + tlv(0x30, ""))));
    EXPECT_EQ(describe(request).back(), "end");
    const std::string entry = message(
        1, tlv(0x64,
               tlv(0x04, "") + tlv(0x30, tlv(0x30, tlv(0x04, "dnsHostName") + tlv(0x31, tlv(0x04, "dc1"))))));
    const auto answer = describe(
        e.feed(f, false, entry + message(1, tlv(0x65, enumerated(0) + tlv(0x04, "") + tlv(0x04, "")))));
    EXPECT_EQ(std::count(answer.begin(), answer.end(), "end"), 2);
    EXPECT_NE(std::find(answer.begin(), answer.end(), "@11 dc1"), answer.end());
    EXPECT_EQ(counters().errors, 0u);
}

// After a hole a direction is no longer read; the other one still is, until it has a hole too.
TEST_F(LdapTest, GapGivesTheDirectionUp) {
    qmdpi_flow* f = flow();
    e.feed(f, true, kBind + kBind.substr(0, 10));
    EXPECT_FALSE(e.gap(f, true, 100).offload());
    EXPECT_TRUE(e.feed(f, true, kBind).attrs.empty());
    EXPECT_FALSE(e.feed(f, false, kBindDone).attrs.empty());
    EXPECT_TRUE(e.gap(f, false, 10).offload());
}

// A successful StartTLS ends the reading: what follows is TLS.
TEST_F(LdapTest, StartTlsHandsTheFlowOff) {
    qmdpi_flow* f = flow();
    e.feed(f, true, message(1, tlv(0x77, tlv(0x80, "1.3.6.1.4.1.1466.20037"))));
    Fed answer = e.feed(f, false, message(1, tlv(0x78, enumerated(0) + tlv(0x04, "") + tlv(0x04, ""))));
    EXPECT_FALSE(answer.attrs.empty());
    EXPECT_TRUE(answer.offload());
    EXPECT_EQ(counters().giveUps, 0u);
}

// The OpenLDAP tools against slapd (tests/dpi/make_protocol_captures.sh): add, a one-level search
// with a filter, modify, compare, delete, a wrong password and a missing base. Every message's id,
// operation and result code, and the assertion terms, as tshark reads them; whole and cut at
// every byte.
TEST_F(LdapTest, OpenLdapExchangesAgreeWithTshark) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    const std::string file = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/ldap_exchanges.pcap";
    std::vector<std::string> oracle;
    for (const auto& row :
         dssltest::tsharkFrames(file, "ldap",
                                {"tcp.stream", "ldap.messageID", "ldap.protocolOp", "ldap.resultCode",
                                 "ldap.attributeDesc", "ldap.assertionValue"},
                                'f'))
        oracle.push_back(row[0] + "|" + row[1] + "|" + row[2] + "|" + row[3] + "|" + row[4] + "|" + row[5]);
    ASSERT_GT(oracle.size(), 30u);
    for (bool everyByte : {false, true}) {
        SCOPED_TRACE(everyByte ? "cut at every byte" : "whole");
        std::vector<std::string> ours;
        int stream = 0;
        for (const auto& c : dpitest::replayInOrder(file)) {
            qmdpi_flow* f = e.flow(true, c.clientPort, c.serverPort);
            std::string id, op, result, desc, assertion;
            bool inResult = false, classified = false;
            for (const auto& piece : c.pieces) {
                size_t step = everyByte && classified ? 1 : piece.data.size();
                for (size_t at = 0; at < piece.data.size(); at += step) {
                    Fed fed = e.feed(f, piece.fromClient, std::string_view(piece.data).substr(at, step));
                    classified = classified || !fed.path.empty();
                    for (const Attr& a : fed.attrs) {
                        if (a.id == ids::kMessageId) id = std::to_string(a.u32());
                        if (a.id == ids::kMessageType) op = std::to_string(a.u32());
                        if (a.id == ids::kAttributeDescription) desc = a.value;
                        if (a.id == ids::kAssertionValue) assertion = a.value;
                        if (a.id == ids::kElementName) inResult = a.value == "resultCode";
                        if (a.id == ids::kElementNumber && inResult) result = std::to_string(a.u32());
                        if (a.id == QMDPI_ATTR_END_OF_MESSAGE) {
                            ours.push_back(std::to_string(stream) + "|" + id + "|" + op + "|" + result + "|" +
                                           desc + "|" + assertion);
                            id.clear(), op.clear(), result.clear(), desc.clear(), assertion.clear();
                        }
                    }
                }
            }
            e.destroy(f);
            ++stream;
        }
        EXPECT_EQ(ours, oracle);
    }
    EXPECT_EQ(counters().errors, 0u);
    EXPECT_EQ(counters().giveUps, 0u);
}

}  // namespace dpi_ldap_test
