// SNMP end to end: the net-snmp tools against snmpd and snmptrapd (tests/dpi/make_protocol_captures.sh:
// a get of three OIDs, getnext, a walk, bulkget, a v1 get, a set, a noSuchObject answer, a wrong
// community that gets no answer, a v2c trap) through the session library and the plugins give one
// "snmp.event" per exchange whose bindings' names, types and values are tshark's.
#include "qosmos/support/l3_support.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace snmp_capture_test {

using namespace l3test;

const std::string kCapture = sourceFile("tests/dpi/captures/snmp_exchanges.pcap");

std::deque<std::string> split(const std::string& s) {
    std::deque<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item);
    return out;
}

std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(SnmpCaptureTest, OneEventPerExchangeWithTsharksBindings) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    auto proxy = makeProxy({"snmp.event"});
    proxy->setProcessorCount(2);
    const auto events = ofType(replay(kCapture, proxy).events, "snmp.event");
    // Per request id: the frames' names and values, request first.
    const std::vector<std::string> fields = {
        "snmp.request_id",      "snmp.name",      "snmp.value.octets", "snmp.value.oid",
        "snmp.value.timeticks", "snmp.value.int", "snmp.noSuchObject"};
    std::map<std::string, std::vector<std::vector<std::string>>> frames;
    for (const auto& row : tsharkFields(kCapture, "snmp", fields))
        frames[row[0].empty() ? "trap" : row[0]].push_back(row);
    // 18 exchanges: the get, getnext, 11 walk steps, bulkget, v1 get, set, noSuchObject, the
    // unanswered wrong community; and the trap.
    ASSERT_EQ(frames.size(), 19u);
    ASSERT_EQ(events.size(), 19u);
    const std::regex binding(
        "\\{\"oid\":\"([0-9.]+)\"(,\"value\":(\"((?:[^\"\\\\]|\\\\.)*)\"|[0-9]+),\"type\":\"(\\w+)\")?\\}");
    for (const auto& e : events) {
        const auto ids = u32s(*e, "snmp.request-id");
        const std::string key = ids.empty() ? "trap" : std::to_string(ids.at(0));
        SCOPED_TRACE(key);
        ASSERT_TRUE(frames.count(key));
        std::deque<std::string> names, octets, oids, ticks, ints;
        for (const auto& f : frames[key]) {
            for (auto& v : split(f[1])) names.push_back(v);
            for (auto& v : split(f[2])) octets.push_back(unhex(v));
            for (auto& v : split(f[3])) oids.push_back(v);
            for (auto& v : split(f[4])) ticks.push_back(v);
            for (auto& v : split(f[5])) ints.push_back(v);
        }
        const auto json = texts(*e, "snmp.varbind-list");
        ASSERT_EQ(json.size(), 1u);
        size_t count = 0;
        for (auto it = std::sregex_iterator(json[0].begin(), json[0].end(), binding);
             it != std::sregex_iterator(); ++it) {
            const auto& m = *it;
            ASSERT_FALSE(names.empty());
            EXPECT_EQ(m[1].str(), names.front());
            names.pop_front();
            ++count;
            const std::string type = m[5].str(), value = m[4].matched ? m[4].str() : m[3].str();
            std::deque<std::string>* expected = type == "OctetString" ? &octets
                                                : type == "OID"       ? &oids
                                                : type == "Timeticks" ? &ticks
                                                : type == "Integer32" ? &ints
                                                                      : nullptr;
            if (!expected || type.empty()) continue;
            ASSERT_FALSE(expected->empty()) << type;
            if (type == "OctetString" && expected->front().find_first_of("\"\\\n") != std::string::npos) {
                expected->pop_front();  // escaped in JSON: compared through the golden dump
                continue;
            }
            EXPECT_EQ(value, expected->front()) << type;
            expected->pop_front();
        }
        EXPECT_TRUE(names.empty());
        EXPECT_GT(count, 0u);
        const bool noSuch = frames[key].size() == 2 && !frames[key][1][6].empty();
        // An exception value has no bytes: its binding keeps only its name, in request and answer.
        if (noSuch)
            EXPECT_EQ(json[0],
                      "[{\"oid\":\"" + frames[key][0][1] + "\"},{\"oid\":\"" + frames[key][0][1] + "\"}]");
    }
}

}  // namespace snmp_capture_test
