// LDAP end to end: the OpenLDAP tools against slapd (tests/dpi/make_protocol_captures.sh: ldapadd
// of four entries, one longer than a segment, a one-level search with a filter, ldapmodify,
// ldapcompare, ldapdelete, a wrong password and a missing base) through the session library and
// the plugins give one "ldap.event" per message whose message id, operation, result code and
// distinguished names are tshark's; the bind password only for a stream that lists it.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/DpiStatistics.hpp>
#include <qosmos/QosmosDpiManager.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace ldap_capture_test {

using namespace l3test;

const std::string kCapture = sourceFile("tests/dpi/captures/ldap_exchanges.pcap");

// The first value of a string or number member named `key` in the JSON text; empty when none.
std::string member(const std::string& json, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + key + "\":(\"((?:[^\"\\\\]|\\\\.)*)\"|-?[0-9]+)")))
        return "";
    return m[2].matched ? m[2].str() : m[1].str();
}

DpiProtocolStatistics ldapStatistics() {
    for (const auto& s : dpiStatistics())
        if (s.id == 100) return s;
    return {};
}

TEST(LdapCaptureTest, OneEventPerMessageWithTsharksFields) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    auto proxy = makeProxy({"ldap.event"});
    proxy->setProcessorCount(2);
    const DpiProtocolStatistics before = ldapStatistics();
    const auto events = ofType(replay(kCapture, proxy).events, "ldap.event");
    // The statistics count the seven flows and every message, engine and handler alike.
    const DpiProtocolStatistics after = ldapStatistics();
    EXPECT_TRUE(after.hasHandler);
    EXPECT_EQ(after.flows - before.flows, 7u);
    EXPECT_EQ(after.handlerFlows - before.handlerFlows, 7u);
    EXPECT_EQ(after.messages - before.messages, events.size());
    EXPECT_EQ(after.handlerEvents - before.handlerEvents, events.size());
    EXPECT_EQ(after.errors - before.errors, 0u);
    EXPECT_EQ(after.giveUps - before.giveUps, 0u);
    std::vector<std::string> ours, oracle;
    for (const auto& e : events) {
        const auto json = texts(*e, "ldap.elements");
        ASSERT_EQ(json.size(), 1u);
        EXPECT_TRUE(texts(*e, "ldap.password").empty());
        std::string dn = member(json[0], "entry");
        for (const char* key : {"baseObject", "objectName", "object", "delRequest"})
            if (dn.empty()) dn = member(json[0], key);
        ours.push_back(std::to_string(u32s(*e, "ldap.message-id").at(0)) + "|" +
                       std::to_string(u32s(*e, "ldap.message-type").at(0)) + "|" +
                       member(json[0], "resultCode") + "|" + dn);
    }
    for (const auto& f :
         tsharkFields(kCapture, "ldap",
                      {"ldap.messageID", "ldap.protocolOp", "ldap.resultCode", "ldap.entry",
                       "ldap.baseObject", "ldap.objectName", "ldap.object", "ldap.delRequest"})) {
        std::string dn;
        for (size_t i = 3; i < f.size() && dn.empty(); ++i) dn = f[i];
        oracle.push_back(f[0] + "|" + f[1] + "|" + f[2] + "|" + dn);
    }
    std::sort(ours.begin(), ours.end());
    std::sort(oracle.begin(), oracle.end());
    EXPECT_EQ(ours, oracle);
    // Among the results: compare true (6), the wrong password (49) and the missing base (32).
    std::vector<std::string> codes;
    for (const auto& e : events)
        if (auto code = member(texts(*e, "ldap.elements").at(0), "resultCode"); !code.empty())
            codes.push_back(code);
    for (const char* code : {"6", "49", "32"})
        EXPECT_EQ(std::count(codes.begin(), codes.end(), code), 1) << code;

    // The whole object of the search request, its entry and the compare request.
    std::vector<std::string> search, entry, compare;
    for (const auto& e : events) {
        const unsigned type = u32s(*e, "ldap.message-type").at(0);
        const std::string json = texts(*e, "ldap.elements").at(0);
        if (type == 3 && json.find("people") != std::string::npos) search.push_back(json);
        if (type == 4) entry.push_back(json);
        if (type == 14) {
            compare.push_back(json);
            EXPECT_EQ(texts(*e, "ldap.attribute-description"), std::vector<std::string>{"sn"});
            EXPECT_EQ(texts(*e, "ldap.assertion-value"), std::vector<std::string>{"Brown"});
        }
    }
    EXPECT_EQ(search,
              std::vector<std::string>{
                  "{\"searchRequest\":{\"baseObject\":\"ou=people,dc=example,dc=test\",\"scope\":1,"
                  "\"derefAliases\":0,\"sizeLimit\":0,\"timeLimit\":0,\"typesOnly\":0,\"filter\":{\"and\":"
                  "{\"0\":{\"equalityMatch\":{\"attributeDesc\":\"objectClass\",\"assertionValue\":"
                  "\"person\"}},\"1\":{\"equalityMatch\":{\"attributeDesc\":\"sn\",\"assertionValue\":"
                  "\"Smith\"}}}},\"attributes\":{\"0\":\"cn\",\"1\":\"sn\"}}}"});
    EXPECT_EQ(entry,
              std::vector<std::string>{"{\"searchResEntry\":{\"objectName\":\"cn=alice,ou=people,dc=example,"
                                       "dc=test\",\"attributes\":{\"cn\":{\"0\":\"alice\"},\"sn\":{\"0\":"
                                       "\"Smith\"}}}}"});
    EXPECT_EQ(compare,
              std::vector<std::string>{"{\"compareRequest\":{\"entry\":\"cn=bob,ou=people,dc=example,"
                                       "dc=test\",\"ava\":{\"attributeDesc\":\"sn\",\"assertionValue\":"
                                       "\"Brown\"}}}"});
}

// The engine reports the password only while a stream lists it, and the elements whenever the
// class is on (also when it is switched on after the engine started).
TEST(LdapCaptureTest, RegistrationFollowsTheStreams) {
    makeProxy({"dns.event"})->setProcessorCount(2);
    EXPECT_FALSE(QosmosDpiManager::attrRegistered(100, 577));
    makeProxy({"ldap.event"})->setProcessorCount(2);
    EXPECT_TRUE(QosmosDpiManager::attrRegistered(100, 577));
    EXPECT_TRUE(QosmosDpiManager::attrRegistered(100, 2));
    EXPECT_FALSE(QosmosDpiManager::attrRegistered(100, 578));
    makeProxy({"ldap.event", "ldap.password"})->setProcessorCount(2);
    EXPECT_TRUE(QosmosDpiManager::attrRegistered(100, 578));
    makeProxy({"ldap.event"})->setProcessorCount(2);
    EXPECT_FALSE(QosmosDpiManager::attrRegistered(100, 578));
    makeProxy({"dns.event"})->setProcessorCount(2);
    EXPECT_FALSE(QosmosDpiManager::attrRegistered(100, 577));
}

// A stream that lists the password gets the simple binds' passwords; the element never holds it.
TEST(LdapCaptureTest, PasswordOnlyWhenAskedFor) {
    auto proxy = makeProxy({"ldap.event", "ldap.password"});
    proxy->setProcessorCount(2);
    std::vector<std::string> passwords;
    for (const auto& e : ofType(replay(kCapture, proxy).events, "ldap.event")) {
        for (const auto& p : texts(*e, "ldap.password")) passwords.push_back(p);
        const std::string json = texts(*e, "ldap.elements").at(0);
        EXPECT_EQ(json.find("secret"), std::string::npos) << json;
        EXPECT_EQ(json.find("wrong"), std::string::npos) << json;
    }
    std::sort(passwords.begin(), passwords.end());
    EXPECT_EQ(passwords, (std::vector<std::string>{"secret", "secret", "secret", "secret", "secret", "secret",
                                                   "wrong"}));
}

}  // namespace ldap_capture_test
